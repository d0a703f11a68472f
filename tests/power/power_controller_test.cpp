/*
 * Drives PowerController with a scripted tool runner and a scripted helper, so no process is
 * started and no real setting changes. A Machine holds both fakes and the controller built on
 * them; a test queues answers, awaits the controller's task and compares the result and the calls
 * the fakes recorded. Results and thrown errors are folded into one Outcome, so a table row can
 * expect either. A change runs in a fixed order: read with the tool, ping the helper, send the
 * request, read again. A renewal starts with the request and runs no tool.
 */
#include "power/power_controller.h"
#include "fakes/fake_power_helper.h"
#include "fakes/fake_power_process_runner.h"
#include "harness/await.h"
#include "power/power_control_error.h"
#include "support/install_layout.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <variant>

using namespace nocturo;
using test::FakePowerHelper;
using test::FakePowerProcessRunner;

namespace {

// Handed to the controller explicitly and expected back as the executable of the recorded call.
// The runner is a fake, so nothing needs to exist at this path.
const QString tool = QStringLiteral("/opt/nocturo/libexec/nocturo/pmset");

PowerProcessResult reading(bool disabled) {
    return FakePowerHelper::toolOutput(disabled);
}

// The order of the members matters: the controller is initialised last because it is built from
// the two fakes. They are shared, so a test can still queue answers and inspect calls after the
// controller has received them.
struct Machine {
    std::shared_ptr<FakePowerProcessRunner> runner = std::make_shared<FakePowerProcessRunner>();
    std::shared_ptr<FakePowerHelper> helper = std::make_shared<FakePowerHelper>();
    PowerController controller{runner, helper, tool};
};

// Either the state a call yields or the error it fails with.
using Outcome = std::variant<SleepState, PowerControlError>;

// A task that fails keeps its exception until it is awaited, so the await has to stand inside the
// try. Any exception other than PowerControlError passes through and fails the test.
Outcome outcomeOf(QCoro::Task<SleepState> task) {
    try {
        return test::await(std::move(task));
    } catch (const PowerControlError &error) {
        return error;
    }
}

// Gives failed comparisons a readable text. It is not enough alone, since two different errors
// could carry the same message; that is why the tests compare the outcomes themselves as well.
std::string describe(const Outcome &outcome) {
    if (const auto *state = std::get_if<SleepState>(&outcome)) return *state == SleepState::awake ? "awake" : "normal";
    return std::get<PowerControlError>(outcome).message().toStdString();
}

}  // namespace

// ---- Reading the setting --------------------------------------------------------------------

struct ReadCase {
    const char *name;
    PowerProcessResult result;
    // Takes a SleepState or a PowerControlError directly, so a row names just the one it expects.
    Outcome expected;
};

void PrintTo(const ReadCase &c, std::ostream *os) {
    *os << c.name;
}

class ReadState : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadState, ReadsTheToolOutput) {
    Machine m;
    m.runner->results.push_back(GetParam().result);
    const Outcome outcome = outcomeOf(m.controller.readState());
    EXPECT_EQ(describe(outcome), describe(GetParam().expected));
    EXPECT_EQ(outcome, GetParam().expected);
    // Fatal, because the lines below index the first call. It also shows that one reading takes
    // one run of the tool, with no second try after a failure.
    ASSERT_EQ(m.runner->calls.size(), 1);
    EXPECT_EQ(m.runner->calls[0].executable, tool);
    EXPECT_EQ(m.runner->calls[0].arguments, QStringList{QStringLiteral("-g")});
}

// One hundred characters more than the part of a failed command's output that is kept.
const QString longOutput = QString(700, QLatin1Char('x'));

// With status 0, a line counts when its first word is exactly SleepDisabled, and it must then hold
// one more word, 0 or 1. " SleepDisabled 1 0" has three words and is unreadable even below a valid
// header. Two such lines are unreadable even when they agree. Without such a line the answer is
// normal if a header stands on a line of its own, blanks around it allowed, and unreadable
// otherwise. With another status the trimmed output becomes the message, or the status itself when
// only blanks were printed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadState,
    testing::Values(
        ReadCase{
            "DisabledAmongOtherLines",
            {0, "System-wide power settings:\n standby 1\n SleepDisabled\t\t1\nCurrently in use:\n hibernatemode 3\n"},
            SleepState::awake},
        ReadCase{"DisabledZero", {0, "System-wide power settings:\n SleepDisabled 0\n"}, SleepState::normal},
        ReadCase{"OnlyTheHeader", {0, "System-wide power settings:\n"}, SleepState::normal},
        ReadCase{"OnlyCurrentlyInUseIndented", {0, "   Currently in use:  \n lidwake 1\n"}, SleepState::normal},
        ReadCase{
            "CarriageReturnLineEnds", {0, "System-wide power settings:\r\nSleepDisabled 1\r\n"}, SleepState::awake},
        ReadCase{"ValueWithoutHeader", {0, "SleepDisabled 1"}, SleepState::awake},
        ReadCase{"ThirdWord",
                 {0, "System-wide power settings:\n SleepDisabled 1 0\n"},
                 PowerControlError::unreadableState()},
        ReadCase{"TwoLines", {0, "SleepDisabled 1\nSleepDisabled 1\n"}, PowerControlError::unreadableState()},
        ReadCase{"NoValue", {0, "System-wide power settings:\nSleepDisabled\n"}, PowerControlError::unreadableState()},
        ReadCase{"ValueNotABit", {0, "SleepDisabled 2\n"}, PowerControlError::unreadableState()},
        ReadCase{"OtherCase", {0, "sleepdisabled 1\n"}, PowerControlError::unreadableState()},
        ReadCase{
            "HeaderInsideALine", {0, "Not System-wide power settings: here\n"}, PowerControlError::unreadableState()},
        ReadCase{"EmptyOutput", {0, ""}, PowerControlError::unreadableState()},
        ReadCase{"FailedWithoutOutput",
                 {1, ""},
                 PowerControlError::commandFailed(QStringLiteral("The command exited with status 1."))},
        ReadCase{"FailedWithOnlyBlanks",
                 {2, " \n\t\n"},
                 PowerControlError::commandFailed(QStringLiteral("The command exited with status 2."))},
        ReadCase{"FailedOutputIsTrimmed",
                 {1, "\n  pmset: Could not read the setting.  \n"},
                 PowerControlError::commandFailed(QStringLiteral("pmset: Could not read the setting."))},
        ReadCase{
            "FailedOutputCutTo600", {1, longOutput}, PowerControlError::commandFailed(QString(600, QLatin1Char('x')))},
        // A failure is never read as a setting, even when the output would parse.
        ReadCase{"FailedDespiteReadableOutput",
                 {1, "SleepDisabled 0"},
                 PowerControlError::commandFailed(QStringLiteral("SleepDisabled 0"))}),
    [](const testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

TEST(ReadState, CutKeepsWholeCharacters) {
    // 599 letters, then an accented letter of two code points and an emoji of two UTF-16 units:
    // the cut at 600 characters keeps the accent whole and leaves the emoji out entirely.
    const QString accented = QStringLiteral("e\u0301");
    // One code point, four bytes in UTF-8 and two units in a QString, so a cut by units could
    // split it.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    Machine m;
    // Character 600 is the accented letter, so 601 units are kept. Cutting at 600 units would
    // leave a bare "e".
    m.runner->results.push_back({1, QString(599, QLatin1Char('a')) + accented + emoji + QStringLiteral("tail")});
    const Outcome outcome = outcomeOf(m.controller.readState());
    EXPECT_EQ(outcome, Outcome(PowerControlError::commandFailed(QString(599, QLatin1Char('a')) + accented)));

    Machine second;
    // Now the emoji is character 600 and both its units stay, again 601 in all. A cut at 600 units
    // would leave half a surrogate pair.
    second.runner->results.push_back({1, QString(599, QLatin1Char('a')) + emoji + QStringLiteral("tail")});
    EXPECT_EQ(outcomeOf(second.controller.readState()),
              Outcome(PowerControlError::commandFailed(QString(599, QLatin1Char('a')) + emoji)));
}

TEST(ReadState, LaunchFailureIsPassedOn) {
    Machine m;
    // The runner fails before there is any status or output. The error must arrive with its own
    // text, neither reworded nor turned into a setting.
    m.runner->launchFailure = PowerControlError::commandFailed(QStringLiteral("Could not start it."));
    EXPECT_EQ(outcomeOf(m.controller.readState()),
              Outcome(PowerControlError::commandFailed(QStringLiteral("Could not start it."))));
}

// ---- Changing the setting -------------------------------------------------------------------

struct ChangeCase {
    const char *name;
    bool awake;                                    // the argument of setAwake
    std::vector<PowerProcessResult> readings;      // the tool's answers, in order
    std::vector<FakePowerHelper::Answer> answers;  // the helper's answers, in order
    Outcome expected;
    QStringList sent;  // what the helper must have been asked
};

void PrintTo(const ChangeCase &c, std::ostream *os) {
    *os << c.name;
}

class SetAwake : public testing::TestWithParam<ChangeCase> {};

// The number of readings is checked as well as the outcome, because a controller that skipped the
// second reading and trusted the helper's answer could still return the expected state.
TEST_P(SetAwake, FollowsTheSixSteps) {
    const ChangeCase &c = GetParam();
    Machine m;
    m.runner->results.assign(c.readings.begin(), c.readings.end());
    m.helper->answers.assign(c.answers.begin(), c.answers.end());
    // Anything beyond the script is a fault of the controller.
    m.helper->handler = [](const QString &) -> FakePowerHelper::Answer { return QStringLiteral("unscripted"); };
    // Status 99 makes a surplus reading fail, and a surplus helper request gets an answer that no
    // row expects. The recorded calls would show either one too.
    m.runner->handler = [](const FakePowerProcessRunner::Call &) { return PowerProcessResult{99, "unscripted"}; };

    const Outcome outcome = outcomeOf(m.controller.setAwake(c.awake));
    EXPECT_EQ(describe(outcome), describe(c.expected));
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(m.helper->calls, c.sent);
    EXPECT_EQ(m.runner->calls.size(), c.readings.size()) << "every scripted reading and no more";
}

// The ping can fail in two ways: the helper is not there, or it is there and does not answer. They
// stay separate errors, and the rows expect whichever one occurred to reach the caller unchanged.
const auto unavailable = PowerControlError::helperUnavailable();
const auto noAnswer = PowerControlError::commandFailed(QStringLiteral("The Nocturo helper did not respond in time."));

// "AwakeTakesTheLease" is the full path: the tool reads 0, ping gets "OK 2", lease gets "OK
// awake", the tool reads 1, and the result is awake. An unavailable helper or one answering "OK 1"
// ends in the unavailable error, except when normal is asked for and the first reading is already
// normal: there is nothing to undo, so that succeeds with one reading. The reply must fit the
// request, so "OK normal" to a lease is unexpected. A matching reply is still not proof: if the
// second reading disagrees, the change counts as not applied.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetAwake,
    testing::Values(
        ChangeCase{"AwakeTakesTheLease",
                   true,
                   {reading(false), reading(true)},
                   {"OK 2", "OK awake"},
                   SleepState::awake,
                   {"ping", "lease"}},
        ChangeCase{"AwakeWhenAlreadyAwakeRenews",
                   true,
                   {reading(true), reading(true)},
                   {"OK 2", "OK awake"},
                   SleepState::awake,
                   {"ping", "lease"}},
        ChangeCase{"NormalGivesSleepBack",
                   false,
                   {reading(true), reading(false)},
                   {"OK 2", "OK normal"},
                   SleepState::normal,
                   {"ping", "normal"}},
        ChangeCase{"NormalWhenNormalStillTellsAWorkingHelper",
                   false,
                   {reading(false), reading(false)},
                   {"OK 2", "OK normal"},
                   SleepState::normal,
                   {"ping", "normal"}},
        ChangeCase{
            "NormalWhenNormalWithoutHelper", false, {reading(false)}, {unavailable}, SleepState::normal, {"ping"}},
        ChangeCase{"NormalWhenNormalWithAnOldHelper", false, {reading(false)}, {"OK 1"}, SleepState::normal, {"ping"}},
        ChangeCase{"NormalWhenAwakeWithoutHelper", false, {reading(true)}, {unavailable}, unavailable, {"ping"}},
        ChangeCase{"NormalWhenAwakeWithAnOldHelper", false, {reading(true)}, {"OK 1"}, unavailable, {"ping"}},
        ChangeCase{"AwakeWithoutHelper", true, {reading(false)}, {unavailable}, unavailable, {"ping"}},
        ChangeCase{"AwakePingFailurePassedOn", true, {reading(false)}, {noAnswer}, noAnswer, {"ping"}},
        ChangeCase{"AwakeWithAnOldHelper", true, {reading(false)}, {"OK 1"}, unavailable, {"ping"}},
        ChangeCase{"AwakeHelperErrorLine",
                   true,
                   {reading(false)},
                   {"OK 2", "ERR The system did not apply the sleep setting."},
                   PowerControlError::commandFailed(QStringLiteral("The system did not apply the sleep setting.")),
                   {"ping", "lease"}},
        ChangeCase{"NormalHelperErrorLine",
                   false,
                   {reading(true)},
                   {"OK 2", "ERR Power control is unavailable."},
                   PowerControlError::commandFailed(QStringLiteral("Power control is unavailable.")),
                   {"ping", "normal"}},
        ChangeCase{"AwakeAnsweredNormal",
                   true,
                   {reading(false)},
                   {"OK 2", "OK normal"},
                   PowerControlError::commandFailed(QStringLiteral("The helper returned an unexpected response.")),
                   {"ping", "lease"}},
        ChangeCase{"ErrorWordWithoutItsSpace",
                   true,
                   {reading(false)},
                   {"OK 2", "ERR:failed"},
                   PowerControlError::commandFailed(QStringLiteral("The helper returned an unexpected response.")),
                   {"ping", "lease"}},
        ChangeCase{
            "LeaseRequestFailurePassedOn", true, {reading(false)}, {"OK 2", noAnswer}, noAnswer, {"ping", "lease"}},
        ChangeCase{"AwakeNotApplied",
                   true,
                   {reading(false), reading(false)},
                   {"OK 2", "OK awake"},
                   PowerControlError::changeNotApplied(),
                   {"ping", "lease"}},
        ChangeCase{"NormalNotApplied",
                   false,
                   {reading(true), reading(true)},
                   {"OK 2", "OK normal"},
                   PowerControlError::changeNotApplied(),
                   {"ping", "normal"}},
        ChangeCase{"ReadBeforeFails",
                   true,
                   {{1, ""}},
                   {},
                   PowerControlError::commandFailed(QStringLiteral("The command exited with status 1.")),
                   {}},
        ChangeCase{"ReadAfterUnreadable",
                   true,
                   {reading(false), {0, "garbage"}},
                   {"OK 2", "OK awake"},
                   PowerControlError::unreadableState(),
                   {"ping", "lease"}}),
    [](const testing::TestParamInfo<ChangeCase> &info) { return std::string(info.param.name); });

TEST(SetAwake, RenewalAsksForTheLeaseAgainAndLeavesSleepDisabled) {
    Machine m;
    // No answers are queued in this test, so the readings have to follow the helper's setting: 1
    // after the lease and 0 after it is given back.
    m.helper->readThrough(*m.runner);
    EXPECT_EQ(outcomeOf(m.controller.setAwake(true)), Outcome(SleepState::awake));
    // Taken after setAwake, so its own readings are left out and any growth comes from the
    // renewal.
    const auto reads = m.runner->calls.size();
    EXPECT_EQ(outcomeOf(m.controller.renewLease()), Outcome(SleepState::awake));
    EXPECT_EQ(m.runner->calls.size(), reads) << "the helper proves a renewal; the application runs no tool";
    EXPECT_EQ(m.helper->calls, (QStringList{"ping", "lease", "lease"})) << "a renewal is one exchange";
    EXPECT_TRUE(m.helper->sleepDisabled);
    // A renewed lease must be as easy to give back as a fresh one.
    EXPECT_EQ(outcomeOf(m.controller.setAwake(false)), Outcome(SleepState::normal));
    EXPECT_FALSE(m.helper->sleepDisabled);
}

TEST(SetAwake, AFailedRenewalIsTheHelpersAnswer) {
    // Only an answer other than "OK awake" is followed by the ping, which tells an older helper
    // (the setup message) from this one's own failure.
    const struct {
        // In "oldHelper" the lease is refused and the ping then gets "OK 1", so the caller sees
        // the unavailable error rather than the refusal. In "errorLine" the ping gets "OK 2", so
        // the refusal itself is kept. In "pingFails" the ping's own error replaces the unexpected
        // reply. "helperGone" has no ping, because the lease request already failed without any
        // answer.
        const char *name;
        std::vector<FakePowerHelper::Answer> answers;
        Outcome expected;
        QStringList calls;
    } rows[] = {
        {"oldHelper", {QStringLiteral("ERR Invalid request."), QStringLiteral("OK 1")},
         PowerControlError::helperUnavailable(), {"lease", "ping"}},
        {"errorLine", {QStringLiteral("ERR The system did not apply the sleep setting."), QStringLiteral("OK 2")},
         PowerControlError::commandFailed(QStringLiteral("The system did not apply the sleep setting.")),
         {"lease", "ping"}},
        {"normal", {QStringLiteral("OK normal"), QStringLiteral("OK 2")},
         PowerControlError::commandFailed(QStringLiteral("The helper returned an unexpected response.")),
         {"lease", "ping"}},
        {"helperGone", {PowerControlError::helperUnavailable()}, PowerControlError::helperUnavailable(), {"lease"}},
        {"pingFails",
         {QStringLiteral("OK normal"), PowerControlError::commandFailed(QStringLiteral("The helper closed its connection before responding."))},
         PowerControlError::commandFailed(QStringLiteral("The helper closed its connection before responding.")),
         {"lease", "ping"}},
    };
    for (const auto &row : rows) {
        // A new Machine for each row, so answers left unused or calls recorded by one row cannot
        // reach the next.
        Machine m;
        m.helper->answers.assign(row.answers.begin(), row.answers.end());
        EXPECT_EQ(outcomeOf(m.controller.renewLease()), row.expected) << row.name;
        EXPECT_EQ(m.helper->calls, row.calls) << row.name;
        // The tool is not run after a failed renewal either; the setting is not read to work out
        // what happened.
        EXPECT_TRUE(m.runner->calls.isEmpty()) << row.name;
    }
}

// ---- Is the helper there? -------------------------------------------------------------------

struct PingCase {
    const char *name;
    // Holds either the line the helper sends or the error with which the exchange fails.
    FakePowerHelper::Answer answer;
    bool available;
};

void PrintTo(const PingCase &c, std::ostream *os) {
    *os << c.name;
}

class HelperIsAvailable : public testing::TestWithParam<PingCase> {};

TEST_P(HelperIsAvailable, OnlyTheExactAnswerCounts) {
    Machine m;
    m.helper->answers.push_back(GetParam().answer);
    // The await stands outside any try, so a helper error that escaped instead of becoming false
    // would fail the test.
    EXPECT_EQ(test::await(m.controller.helperIsAvailable()), GetParam().available);
    EXPECT_EQ(m.helper->calls, QStringList{"ping"});
    EXPECT_TRUE(m.runner->calls.isEmpty());
}

// The answer is compared as a whole: "OK 2 " with one blank too many is as wrong as "OK 1". A
// missing helper and a silent one both count as not available.
INSTANTIATE_TEST_SUITE_P(Cases, HelperIsAvailable,
                         testing::Values(PingCase{"CurrentHelper", QStringLiteral("OK 2"), true},
                                         PingCase{"OlderHelper", QStringLiteral("OK 1"), false},
                                         PingCase{"TrailingBlank", QStringLiteral("OK 2 "), false},
                                         PingCase{"ErrorLine", QStringLiteral("ERR Invalid request."), false},
                                         PingCase{"NotInstalled", PowerControlError::helperUnavailable(), false},
                                         PingCase{"NoAnswerInTime", noAnswer, false}),
                         [](const testing::TestParamInfo<PingCase> &info) { return std::string(info.param.name); });

TEST(PowerControllerParts, ReadsWithTheToolOfItsOwnInstallFolder) {
    // The application reads with its own copy of the tool, never one found on PATH.
    PowerController controller(std::make_shared<FakePowerProcessRunner>(), std::make_shared<FakePowerHelper>());
    // One side is a QString and the other a filesystem path, so both are turned into std::string
    // for the comparison.
    EXPECT_EQ(controller.powerTool().toStdString(), InstallLayout::ofRunningProgram().powerTool().string());
}

TEST(PowerControllerParts, ACallWaitingForTheHelperDoesNotBlockTheCaller) {
    Machine m;
    m.helper->hold();
    // The task starts running when it is created, so the ping is already pending before anything
    // awaits it. The release has to come before the await, which would otherwise wait for an
    // answer that is being held back.
    auto task = m.controller.helperIsAvailable();
    EXPECT_EQ(m.helper->pending(), 1u);
    EXPECT_EQ(m.helper->calls, QStringList{"ping"});
    m.helper->release();
    EXPECT_TRUE(test::await(std::move(task)));
}
