// LeaseController against a fake power tool, an in-memory marker and a hand-moved clock.
#include "helper_failure.h"
#include "lease_controller.h"
#include "helper_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

namespace nocturo {
namespace {

// The fake clock counts nanoseconds, so a span is written as a count times this: 60 * second is
// 60'000'000'000.
constexpr std::uint64_t second = 1'000'000'000ULL;

// The system's setting as the tool would report and change it; records every run.
struct FakePowerTool {
    State state = State::normal;
    // When false, a change command succeeds but leaves the state alone, so the failure can only
    // show in the controller's read after the change.
    bool changesTake = true;
    std::optional<HelperFailure> readFailure;
    std::optional<HelperFailure> changeFailure;
    std::vector<std::string> runs;

    // Joins the arguments with single blanks, so {"-a", "disablesleep", "1"} is recorded as "-a
    // disablesleep 1". The run is recorded before a set failure is thrown, so failed runs show up
    // in the list too. A set failure stays in force until the test resets it.
    std::string run(const std::vector<std::string> &arguments) {
        std::string joined;
        for (const auto &argument : arguments) joined += (joined.empty() ? "" : " ") + argument;
        runs.push_back(joined);
        if (joined == "-g") {
            if (readFailure) throw *readFailure;
            return std::string("System-wide power settings:\n SleepDisabled\t\t") +
                   (state == State::awake ? "1" : "0") + "\n";
        }
        if (changeFailure) throw *changeFailure;
        // Any change command other than the exact disabling one ends in normal, so the state alone
        // does not prove the right command was sent; the tests compare the recorded runs for that.
        if (changesTake) state = joined == "-a disablesleep 1" ? State::awake : State::normal;
        return {};
    }
};

struct FakeRecoveryStore final : LeaseRecoveryStoring {
    bool present = false;
    // While true, all three calls throw and leave the presence flag as it was.
    bool failing = false;
    bool isPresent() override {
        if (failing) throw HelperFailure::unavailable();
        return present;
    }
    void mark() override {
        if (failing) throw HelperFailure::unavailable();
        present = true;
    }
    void clear() override {
        if (failing) throw HelperFailure::unavailable();
        present = false;
    }
};

class LeaseControllerTest : public testing::Test {
protected:
    // The controller gets the store itself and reads the tool and the clock through this fixture,
    // so a test steers it later by assigning to those members. No evidence source is passed, and
    // in these tests a renewal reads the setting twice.
    LeaseControllerTest()
        : controller(
              store, [this](const std::vector<std::string> &arguments) { return tool.run(arguments); },
              [this] { return now; }) {}

    // The response line, or "ERR " and the failure's text as the server would send it.
    std::string respond(Request request) {
        // Only HelperFailure becomes a line; any other exception escapes and fails the test.
        try {
            return controller.response(request);
        } catch (const HelperFailure &failure) {
            return std::string("ERR ") + failure.message() + "\n";
        }
    }
    // True means that nothing was thrown, which covers both a finished restore and a check with
    // nothing due. Tests tell the two apart by the recorded runs.
    bool expire() {
        try {
            controller.expireIfNeeded();
            return true;
        } catch (const HelperFailure &) {
            return false;
        }
    }
    // Looks at the controller's bookkeeping and the marker, not at the sleep setting: after an
    // awake request this holds while sleep is still disabled.
    bool idle() const { return !controller.deadline() && !controller.nextRestoreAttempt() && !store.present; }
    // Hands over the runs recorded so far and leaves the list empty, so the next call shows just
    // what happened in between.
    std::vector<std::string> takeRuns() { return std::exchange(tool.runs, {}); }

    std::uint64_t now = 1000 * second;
    FakePowerTool tool;
    FakeRecoveryStore store;
    // Declared last because members are built in order and destroyed in reverse: the clock, tool
    // and store exist before the controller and outlive it.
    LeaseController controller;
};

// A controller whose journal lines the test reads.
struct LoggedController {
    std::uint64_t now = 1000 * second;
    FakePowerTool tool;
    FakeRecoveryStore store;
    std::vector<std::string> lines;
    // The callbacks hold this object's address, so a rig has to stay where it was made; a copy's
    // controller would still drive the first rig. It also has to follow the members it uses.
    LeaseController controller{store, [this](const std::vector<std::string> &arguments) { return tool.run(arguments); },
                               [this] { return now; }, SettingEvidence{},
                               [this](JournalPriority priority, std::string_view line) {
                                   // The priority's number goes in front in angle brackets, so the
                                   // expected lines below check the level as well as the text: 6
                                   // for sleep given back, 3 for a failed tool run.
                                   lines.push_back("<" + std::to_string(static_cast<int>(priority)) + ">" +
                                                   std::string(line));
                               }};
};

TEST(LeaseControllerJournal, EveryGiveBackAndFailedToolRunIsOneLine) {
    LoggedController rig;
    rig.controller.response(Request::lease);
    rig.controller.response(Request::lease);
    EXPECT_TRUE(rig.lines.empty()) << "taking and renewing a lease is the normal course";
    rig.now += 60 * second;
    rig.controller.expireIfNeeded();
    rig.controller.response(Request::normal);
    // The normal request has already removed the marker, so this pair shows that the marker
    // wording follows from treatLeaseAsExpired and not from what the store holds.
    rig.controller.treatLeaseAsExpired();
    rig.controller.expireIfNeeded();
    // Set only now, because the three restores above need their reads to succeed.
    rig.tool.readFailure = HelperFailure::unreadableState();
    EXPECT_THROW(rig.controller.response(Request::status), HelperFailure);
    EXPECT_EQ(rig.lines, (std::vector<std::string>{
                             "<6>The lease ran out without a renewal: normal sleep given back.",
                             "<6>Normal sleep given back, as the application asked.",
                             "<6>Normal sleep given back from the marker of an earlier lease.",
                             std::string("<3>The power tool failed (pmset -g): ") +
                                 HelperFailure::unreadableState().message(),
                         }));
}

// The runs of a change that is proved: read, change, read again. With "1" that is "-g", "-a
// disablesleep 1", "-g"; "1" disables sleep and "0" gives it back.
const std::vector<std::string> readChangeRead(const char *value) {
    return {"-g", std::string("-a disablesleep ") + value, "-g"};
}
// The runs when the first read already shows the wanted setting: the change is left out, but the
// second read still takes place.
const std::vector<std::string> twoReads = {"-g", "-g"};

TEST_F(LeaseControllerTest, LeaseOnANormalMachineDisablesSleepUnderAMarker) {
    EXPECT_EQ(respond(Request::lease), "OK awake\n");
    EXPECT_EQ(takeRuns(), readChangeRead("1"));
    EXPECT_EQ(tool.state, State::awake);
    EXPECT_TRUE(store.present);
    EXPECT_EQ(controller.deadline(), now + 60 * second);
    // While a lease runs untroubled, the first restore is due exactly when the lease ends.
    EXPECT_EQ(controller.nextRestoreAttempt(), controller.deadline());
}

TEST_F(LeaseControllerTest, LeaseOnAnAwakeMachineOnlyReadsTwice) {
    tool.state = State::awake;
    EXPECT_EQ(respond(Request::lease), "OK awake\n");
    EXPECT_EQ(takeRuns(), twoReads);
}

TEST_F(LeaseControllerTest, TheDeadlineIsTakenAfterTheChange) {
    // The tool itself takes time; the lease runs from when the change was proved.
    FakePowerTool *fake = &tool;
    std::uint64_t *clock = &now;
    // A second controller whose every tool run costs one second of clock time. The lease needs
    // three runs, so from 1000 seconds the proof comes at 1003 and the deadline is 1063, not 1060.
    LeaseController slow(
        store,
        [fake, clock](const std::vector<std::string> &arguments) {
            *clock += second;
            return fake->run(arguments);
        },
        [clock] { return *clock; });
    const std::uint64_t started = now;
    slow.response(Request::lease);
    EXPECT_EQ(slow.deadline(), started + 3 * second + 60 * second);
}

TEST_F(LeaseControllerTest, AnUnrenewedLeaseIsGivenBackAtSixtySeconds) {
    respond(Request::lease);
    takeRuns();
    // One nanosecond short of the deadline nothing may run; the single nanosecond added below
    // reaches it. The lease therefore ends at exactly 60 seconds, not just after.
    now += 60 * second - 1;
    EXPECT_TRUE(expire());
    EXPECT_TRUE(takeRuns().empty());
    EXPECT_EQ(tool.state, State::awake);
    now += 1;
    EXPECT_TRUE(expire());
    EXPECT_EQ(takeRuns(), readChangeRead("0"));
    EXPECT_EQ(tool.state, State::normal);
    EXPECT_TRUE(idle());
    // A check after the restore finds nothing due and must not start the tool again.
    EXPECT_TRUE(expire());
    EXPECT_TRUE(takeRuns().empty());
}

TEST_F(LeaseControllerTest, RenewalEveryThirtySecondsNeverExpires) {
    for (int renewal = 0; renewal < 5; ++renewal) {
        EXPECT_EQ(respond(Request::lease), "OK awake\n");
        EXPECT_EQ(controller.deadline(), now + 60 * second);
        // Five rounds move the clock 150 seconds in all, well past the first deadline, so sleep
        // stays disabled only because each renewal moves the deadline on.
        now += 30 * second;
        EXPECT_TRUE(expire());
        EXPECT_EQ(tool.state, State::awake);
    }
    // Only the first lease changed anything; renewals read twice.
    EXPECT_EQ(std::count(tool.runs.begin(), tool.runs.end(), "-a disablesleep 1"), 1);
    EXPECT_EQ(std::count(tool.runs.begin(), tool.runs.end(), "-a disablesleep 0"), 0);
}

TEST_F(LeaseControllerTest, AFailedRestoreIsRetriedEveryFiveSecondsAndKeepsTheMarker) {
    respond(Request::lease);
    now += 60 * second;
    tool.changeFailure = HelperFailure::commandFailed();
    EXPECT_FALSE(expire());
    // The wait counts from the failed attempt: the lease ends at 1060 seconds and the next try is
    // due at 1065. The marker stays, so a helper that starts anew could still undo the change.
    EXPECT_EQ(controller.nextRestoreAttempt(), now + 5 * second);
    EXPECT_TRUE(store.present);
    takeRuns();
    now += 5 * second - 1;
    EXPECT_TRUE(expire());
    EXPECT_TRUE(takeRuns().empty()) << "retried before the 5 seconds were up";
    now += 1;
    EXPECT_FALSE(expire());
    // A change that throws ends the attempt there, so there is no closing read.
    EXPECT_EQ(takeRuns(), (std::vector<std::string>{"-g", "-a disablesleep 0"}));
    tool.changeFailure.reset();
    now += 5 * second;
    EXPECT_TRUE(expire());
    EXPECT_TRUE(idle());
    EXPECT_EQ(tool.state, State::normal);
}

TEST_F(LeaseControllerTest, ALeaseWhoseChangeDoesNotTakeIsRestoredAtTheNextCheck) {
    // The tool reports success but the second read still shows normal, which the controller has to
    // treat as a failure.
    tool.changesTake = false;
    EXPECT_EQ(respond(Request::lease), "ERR The system did not apply the sleep setting.\n");
    // The deadline falls back to the present moment, so the next check restores without the clock
    // moving. The marker stays until that restore has proved the setting.
    EXPECT_EQ(controller.deadline(), now);
    EXPECT_EQ(controller.nextRestoreAttempt(), now);
    EXPECT_TRUE(store.present);
    takeRuns();
    tool.changesTake = true;
    EXPECT_TRUE(expire());
    EXPECT_EQ(takeRuns(), twoReads) << "sleep was never disabled, so the restore only proves it";
    EXPECT_TRUE(idle());
}

TEST_F(LeaseControllerTest, ToolFailuresKeepTheirKinds) {
    struct Row {
        const char *name;
        std::optional<HelperFailure> readFailure, changeFailure;
        const char *line;
    };
    // The first two rows fail at the first read. The last one lets the read succeed, and as the
    // setting is still normal, the change is tried and throws.
    const Row rows[] = {
        {"launch", HelperFailure::unavailable(), std::nullopt, "ERR Power control is unavailable.\n"},
        {"unreadable", HelperFailure::unreadableState(), std::nullopt, "ERR Could not read the sleep setting.\n"},
        {"nonZeroStatus", std::nullopt, HelperFailure::commandFailed(), "ERR The system could not change the sleep setting.\n"},
    };
    for (const Row &row : rows) {
        // Both failures are assigned for each row, so an empty one also clears what the row before
        // had set.
        tool.readFailure = row.readFailure;
        tool.changeFailure = row.changeFailure;
        EXPECT_EQ(respond(Request::lease), row.line) << row.name;
    }
}

TEST_F(LeaseControllerTest, NormalWithoutALeaseMarksThenClears) {
    tool.state = State::awake;
    EXPECT_EQ(respond(Request::normal), "OK normal\n");
    EXPECT_EQ(takeRuns(), readChangeRead("0"));
    // Only the final state of the marker shows here. That the store is used before the tool runs
    // is shown by AFailingMarkerChangesNothing.
    EXPECT_TRUE(idle());
}

TEST_F(LeaseControllerTest, NormalThatFailsKeepsRetryingThroughExpiry) {
    respond(Request::lease);
    tool.changeFailure = HelperFailure::commandFailed();
    EXPECT_EQ(respond(Request::normal), "ERR The system could not change the sleep setting.\n");
    // The failed request ends the lease at once instead of leaving it its 60 seconds. As a restore
    // has just been tried, the next one waits 5 seconds, unlike after a lease that did not take,
    // where it is due immediately.
    EXPECT_EQ(controller.deadline(), now);
    EXPECT_EQ(controller.nextRestoreAttempt(), now + 5 * second);
    EXPECT_TRUE(store.present);
    tool.changeFailure.reset();
    now += 5 * second;
    EXPECT_TRUE(expire());
    EXPECT_TRUE(idle());
    EXPECT_EQ(tool.state, State::normal);
}

TEST_F(LeaseControllerTest, AwakeEndsTheLeaseAndRemovesTheMarker) {
    respond(Request::lease);
    EXPECT_EQ(respond(Request::awake), "OK awake\n");
    EXPECT_TRUE(idle());
    // An hour is far beyond any lease, so a deadline left over from before the awake request would
    // show up as a restore.
    now += 3600 * second;
    EXPECT_TRUE(expire());
    EXPECT_EQ(tool.state, State::awake) << "sleep stays disabled until a normal request";
    EXPECT_EQ(respond(Request::normal), "OK normal\n");
    EXPECT_EQ(tool.state, State::normal);
}

TEST_F(LeaseControllerTest, AFailedAwakeLeavesTheLeaseAsItWas) {
    respond(Request::lease);
    const auto deadline = controller.deadline();
    // Sleep is put back to normal behind the controller's back, so awake has a change to make.
    // Without this the read would already show awake and the request would succeed.
    tool.state = State::normal;
    tool.changesTake = false;
    EXPECT_EQ(respond(Request::awake), "ERR The system did not apply the sleep setting.\n");
    // An awake request may drop the deadline and the marker only once its change is proved; until
    // then the lease must still be able to restore normal sleep.
    EXPECT_EQ(controller.deadline(), deadline);
    EXPECT_TRUE(store.present);
}

TEST_F(LeaseControllerTest, StatusReadsWithoutTouchingTheLease) {
    respond(Request::lease);
    const auto deadline = controller.deadline();
    takeRuns();
    EXPECT_EQ(respond(Request::status), "OK awake\n");
    // A status answer takes one read, since there is no change to prove.
    EXPECT_EQ(takeRuns(), std::vector<std::string>{"-g"});
    EXPECT_EQ(controller.deadline(), deadline);
    // A failed read must leave the lease alone too: it says nothing about the setting, which still
    // has to be given back.
    tool.readFailure = HelperFailure::unreadableState();
    EXPECT_EQ(respond(Request::status), "ERR Could not read the sleep setting.\n");
    EXPECT_EQ(controller.deadline(), deadline);
    EXPECT_TRUE(store.present);
}

TEST_F(LeaseControllerTest, PingAnswersWithoutRunningTheTool) {
    EXPECT_EQ(respond(Request::ping), "OK 2\n");
    EXPECT_TRUE(tool.runs.empty());
}

TEST_F(LeaseControllerTest, AFailingMarkerChangesNothing) {
    store.failing = true;
    // Both requests come to the store before the tool, and its failure stops them there. Sleep is
    // thus not disabled without a marker that a later start could restore from.
    for (Request request : {Request::lease, Request::normal}) {
        EXPECT_EQ(respond(request), "ERR Power control is unavailable.\n");
        EXPECT_FALSE(controller.deadline());
        EXPECT_TRUE(tool.runs.empty());
    }
}

TEST_F(LeaseControllerTest, AMarkerFoundAtStartUpIsRestoredAtOnce) {
    store.present = true;
    tool.state = State::awake;
    // The clock is not moved between this and the check, so the restore has to be due at once.
    controller.treatLeaseAsExpired();
    EXPECT_TRUE(expire());
    EXPECT_EQ(takeRuns(), readChangeRead("0"));
    EXPECT_TRUE(idle());
}

// Renewals of a running lease against the tool's evidence: nothing changed means no run at all.
TEST_F(LeaseControllerTest, ARenewalStartsNoToolWhileTheEvidenceStandsUnchanged) {
    struct Row {
        const char *name;
        std::optional<std::string> atProof;                     // the evidence as the tool proved it
        // Plays what happens between the first lease and its renewal. It can change the tool's
        // state, the clock and the evidence the controller will see next.
        std::function<void(FakePowerTool &, std::uint64_t &now, std::optional<std::string> &)> between;
        std::vector<std::string> runs;                          // the tool's runs for the renewal
    };
    const auto nothing = [](FakePowerTool &, std::uint64_t &, std::optional<std::string> &) {};
    const Row rows[] = {
        {"unchanged", "holder 42 started 7", nothing, {}},
        {"recordChanged", "holder 42 started 7",
         [](FakePowerTool &, std::uint64_t &, std::optional<std::string> &e) { e = "holder 43 started 9"; }, twoReads},
        {"holderEnded", "holder 42 started 7",
         [](FakePowerTool &t, std::uint64_t &, std::optional<std::string> &e) {
             // The evidence goes and the setting falls back with it, so the renewal has to read,
             // change and read again.
             e.reset();
             t.state = State::normal;
         },
         readChangeRead("1")},
        {"nothingToGoOnAtProof", std::nullopt, nothing, twoReads},
        {"leaseRanOut", "holder 42 started 7",
         [](FakePowerTool &, std::uint64_t &t, std::optional<std::string> &) { t += 41 * second; }, twoReads},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<std::string> evidence = row.atProof;
        FakePowerTool *fake = &tool;
        std::uint64_t *clock = &now;
        // The evidence is captured by reference, so what a row changes later is what the
        // controller sees at the renewal. The store, tool and clock are shared by all rows.
        LeaseController watched(
            store, [fake](const std::vector<std::string> &arguments) { return fake->run(arguments); },
            [clock] { return *clock; }, [&evidence] { return evidence; });
        tool.state = State::normal;
        ASSERT_EQ(watched.response(Request::lease), "OK awake\n");
        takeRuns();
        // After 20 seconds the lease has 40 left. The leaseRanOut row adds 41 more, 61 in all, so
        // even unchanged evidence no longer spares the two reads.
        now += 20 * second;
        row.between(tool, now, evidence);
        EXPECT_EQ(watched.response(Request::lease), "OK awake\n");
        EXPECT_EQ(takeRuns(), row.runs);
        EXPECT_EQ(tool.state, State::awake);
        EXPECT_EQ(watched.deadline(), now + 60 * second) << "renewed from now";
        EXPECT_EQ(watched.nextCheck(), watched.deadline());
        // Given back, the next lease proves the setting again whatever the evidence says.
        EXPECT_EQ(watched.response(Request::normal), "OK normal\n");
        EXPECT_EQ(watched.nextCheck(), std::nullopt);
        takeRuns();
        // In the unchanged row the evidence still equals what was proved earlier, yet the setting
        // is normal by now. Trusting it here would answer awake without disabling sleep.
        EXPECT_EQ(watched.response(Request::lease), "OK awake\n");
        EXPECT_EQ(takeRuns(), readChangeRead("1"));
        // Gives the setting back and removes the marker, so the next row starts from a normal
        // machine.
        watched.response(Request::normal);
        takeRuns();
    }
}

TEST_F(LeaseControllerTest, TheNextCheckIsTheDeadlineThenEachRetry) {
    EXPECT_EQ(controller.nextCheck(), std::nullopt) << "no lease, nothing to wake for";
    respond(Request::lease);
    EXPECT_EQ(controller.nextCheck(), now + 60 * second);
    now += 60 * second;
    tool.changeFailure = HelperFailure::commandFailed();
    EXPECT_FALSE(expire());
    // After a failed restore the next check moves from the deadline, now past, to the retry;
    // staying at the deadline would make a caller that sleeps until then wake at once, again and
    // again.
    EXPECT_EQ(controller.nextCheck(), now + 5 * second);
    tool.changeFailure.reset();
    now += 5 * second;
    EXPECT_TRUE(expire());
    EXPECT_EQ(controller.nextCheck(), std::nullopt);
}

}  // namespace
}  // namespace nocturo
