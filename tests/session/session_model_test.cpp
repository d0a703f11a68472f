// SessionModel on fakes: the loop driven tick by tick with a hand clock, the commands, the texts,
// helper setup, quit and uninstall.
#include "session/session_model.h"
#include "fakes/fake_session_parts.h"
#include "harness/await.h"
#include "install/helper_installation_error.h"
#include "power/power_control_error.h"
#include "session/work_preferences_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QLocale>
#include <QTemporaryDir>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <coroutine>
#include <memory>
#include <limits>
#include <vector>

using namespace nocturo;
using namespace std::chrono_literals;
using test::await;
using test::FakeMachine;
using test::FakePowerProcessRunner;
using test::FakeSessionParts;
using testing::ElementsAre;
using testing::IsEmpty;

namespace {

const QString setupMessage =
    QStringLiteral("Complete one-time setup to run automatic sessions. Use Set Up Helper below.");
const QString stoppedNotice = QStringLiteral("Session stopped. Automatic triggers are paused.");
const QString cleanupWarning = QStringLiteral(
    "An external drive did not respond in time. A hidden .nocturo-\u2026keepawake file may remain on that drive; you "
    "can delete it after the drive reconnects.");

// This rule matches while the fake machine is on mains power, its state unless a test changes it.
// It is therefore the shortest way to make the loop want a lease without a manual session.
AwakeTrigger chargerRule() {
    return AwakeTrigger(TriggerKind::charger, {}, 0, std::nullopt, true);
}
AwakeTrigger displayRule() {
    return AwakeTrigger(TriggerKind::display, {}, 0, std::nullopt, true);
}
// The threshold is a percentage and shows up in the rule's title, as in "CPU above 80%". A
// processor load needs two samples, so a rule of this kind cannot match in a model's first tick.
AwakeTrigger cpuRule(double threshold) {
    return AwakeTrigger(TriggerKind::cpu, {}, threshold, std::nullopt, true);
}

// Download looks answered by the test; the next look (or every look) can be held until release().
struct DownloadGate {
    int looks = 0;
    // Applies to a single look: observe() clears it as it takes the hold. holdAll stays in force
    // until the test turns it off.
    bool holdNext = false;
    bool holdAll = false;
    // Read when a look finishes, not when it starts. A test can therefore hold a look, change this
    // value and release, and the held look returns the new answer.
    DownloadObservation answer = DownloadObservation::file(100, std::nullopt);
    std::vector<std::coroutine_handle<>> waiting;

    // An awaitable that suspends every time and leaves the handle with the gate. Nothing else
    // resumes it, so a look held here stays pending until release(), which is how a hung network
    // folder is imitated without real waiting.
    struct Held {
        DownloadGate *gate;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { gate->waiting.push_back(handle); }
        void await_resume() const noexcept {}
    };

    // The gate is passed as a pointer because the coroutine can outlive the call that started it;
    // it must stay alive as long as a look is held. The look is counted before any hold, so a
    // stuck look shows in the count as well. The URL is ignored, and so the paths used with this
    // gate need not exist.
    static QCoro::Task<DownloadObservation> observe(DownloadGate *gate, QUrl) {
        ++gate->looks;
        if (gate->holdNext || gate->holdAll) {
            gate->holdNext = false;
            co_await Held{gate};
        }
        co_return gate->answer;
    }

    void release() {
        // The handles are moved out before the first one is resumed. A resumed look runs on into
        // the model, which may start another look that is held in turn and pushed onto waiting;
        // looping over waiting itself would then use invalidated iterators.
        auto handles = std::move(waiting);
        waiting.clear();
        for (auto handle : handles) handle.resume();
    }
};

class SessionModelTest : public testing::Test {
public:
    // May be called several times in one test. Each call replaces the model but keeps the same
    // fakes, stored preferences and didChangeCalls, so a table test that reuses the fixture has to
    // reset whatever its rows leave behind.
    void make() {
        fakes.observeDownload = [this](QUrl url) { return DownloadGate::observe(&downloads, std::move(url)); };
        model = fakes.makeModel();
        model->setDidChange([this] { ++didChangeCalls; });
    }
    // Preferences as the last run left them, then the model.
    void makeWith(const WorkPreferences &preferences) {
        // The store is filled first because the model reads its preferences as it is created.
        fakes.storePreferences(preferences);
        make();
    }
    void tick() { await(model->tick()); }
    // Moves the clock in one step and then runs a single tick. Work that fell due several times
    // within the step is done once: 60 seconds passed this way give one renewal, not three. Tests
    // that check a cadence therefore tick in small steps.
    void tickAfter(std::chrono::system_clock::duration step) {
        fakes.clock.advance(step);
        tick();
    }
    void start(SessionMode mode, double minutes = 60) { await(model->startSession(mode, minutes)); }
    void startDuration(double minutes) { start(SessionMode::duration, minutes); }
    // Returns the fake's own list, so a test can clear it after the setup and check just the
    // requests that follow.
    QStringList &helperCalls() { return fakes.helper->calls; }
    // Reads the store rather than the model, to show that a change was saved and would still hold
    // after a restart.
    bool automaticEnabledStored() const { return loadWorkPreferences(*fakes.defaults).automaticEnabled; }
    // Changes the machine alone. The model knows nothing of it until its next monitor sample, so a
    // test has to tick, or start a session that samples, before it looks at the block.
    void onBattery(int percent) {
        fakes.machine.change([percent](FakeMachine::State &s) {
            s.onACPower = false;
            s.batteryPercent = percent;
        });
    }
    // The helper is not installed until the install script runs.
    void helperMissingUntilInstalled() {
        // Two halves that belong together: every request fails as if no helper were there, and the
        // install script removes that failure and exits with 0. A test that wants the installation
        // itself to fail replaces the handler after calling this.
        fakes.helper->failure = PowerControlError::helperUnavailable();
        fakes.installRunner->handler = [this](const FakePowerProcessRunner::Call &) {
            fakes.helper->failure.reset();
            return PowerProcessResult{0, {}};
        };
    }

    // Members are destroyed in reverse order, so the model goes before the gate and the fakes it
    // calls into. Moving the model above them would leave it with dangling pointers while it is
    // torn down.
    FakeSessionParts fakes;
    DownloadGate downloads;
    std::unique_ptr<SessionModel> model;
    int didChangeCalls = 0;
};

// --- Creation and monitoring ---

TEST_F(SessionModelTest, CreationReadsThePreferencesAndTouchesNothingElse) {
    WorkPreferences stored;
    stored.automaticEnabled = true;
    stored.triggers = {chargerRule()};
    stored.batteryCutoffPercent = 80;  // out of range: normalised in memory, not written back
    makeWith(stored);
    const int writes = fakes.defaults->writes;

    // 80 lies above the highest cutoff of 50 and is pulled down to it, the same range that the
    // fuzz target checks for every record read.
    EXPECT_EQ(model->preferences().batteryCutoffPercent, 50);
    EXPECT_EQ(fakes.defaults->writes, writes);
    EXPECT_THAT(helperCalls(), IsEmpty());
    EXPECT_TRUE(fakes.toolRunner->calls.isEmpty());
    EXPECT_EQ(model->timer(), nullptr);
    // Until the setting has been read the state is unknown, which is different from normal sleep.
    // The title says that the computer is being checked and does not claim that it is ready.
    EXPECT_EQ(model->systemState(), std::nullopt);
    EXPECT_EQ(model->notice(), QStringLiteral("One more render. Then we sleep."));
    EXPECT_EQ(model->title(), QStringLiteral("Checking this computer\u2026"));
    EXPECT_EQ(model->now(), fakes.clock.now());
    EXPECT_EQ(
        model->scriptStatus(),
        QStringLiteral("idle; session=none; triggers=; batteryCutoff=false; screen=false; drives=false; error=none"));
}

// Monitoring first reads the sleep setting, then asks the helper whether it is there, arms the
// timer and runs one tick. The ping alone reaches the helper, because no session or rule wants the
// computer awake. The drive paths are compared without their order, since only their presence
// matters here.
TEST_F(SessionModelTest, StartMonitoringReadsTheStateAsksTheHelperStartsTheTimerAndTicks) {
    WorkPreferences stored;
    stored.drivePaths = {QStringLiteral("/media/b"), QStringLiteral("/media/a")};
    makeWith(stored);
    await(model->startMonitoring());

    EXPECT_EQ(model->systemState(), SleepState::normal);
    EXPECT_TRUE(model->helperReady());
    EXPECT_FALSE(model->isBusy());
    ASSERT_NE(model->timer(), nullptr);
    EXPECT_TRUE(model->timer()->isActive());
    EXPECT_THAT(model->drives().selectedVolumePaths(), testing::UnorderedElementsAreArray(stored.drivePaths));
    EXPECT_EQ(didChangeCalls, 2) << "once after the first reading, once for the tick";
    EXPECT_THAT(helperCalls(), ElementsAre("ping")) << "nothing wants a lease";

    model->stopMonitoring();
    EXPECT_EQ(model->timer(), nullptr);
}

// The one place real time is used: a loop timer of one millisecond, to see it start ticks.
TEST_F(SessionModelTest, TheLoopTimerStartsTicksUntilMonitoringStops) {
    // The parts are taken out of the fakes by hand because makeModel() offers no place to shorten
    // the loop interval.
    auto parts = fakes.parts();
    parts.loopInterval = 1ms;
    model = std::make_unique<SessionModel>(std::move(parts));
    await(model->startMonitoring());
    const auto reads = fakes.toolRunner->calls.size();
    // The loop runs on real time but decides by the hand clock. Without this step the ticks would
    // go on and find nothing due, and the wait below would see no read.
    fakes.clock.advance(20s);
    EXPECT_TRUE(test::processEventsUntil([&] { return fakes.toolRunner->calls.size() > reads; }))
        << "a tick started by the timer reads the setting 20 seconds later";
    EXPECT_EQ(model->now(), fakes.clock.now());

    model->stopMonitoring();
    test::processEventsFor(20ms);  // a task the timer started just before stopping may still finish
    // Makes a read due again, so that a loop still running would give itself away in the 50
    // milliseconds of real time that follow. Without it the count would stay the same even if the
    // timer were alive.
    fakes.clock.advance(20s);
    const auto stopped = fakes.toolRunner->calls.size();
    test::processEventsFor(50ms);
    EXPECT_EQ(fakes.toolRunner->calls.size(), stopped);
}

TEST_F(SessionModelTest, AnUnreadableSettingAtStartIsReportedAndStaysUnknown) {
    make();
    // The tool runs and exits with 0, but its output means nothing, so the failure comes from
    // reading the answer and not from launching the tool. At the start such a failure is shown to
    // the user, whereas a failed read in a later idle tick stays silent.
    fakes.toolRunner->handler = [](const FakePowerProcessRunner::Call &) { return PowerProcessResult{0, "garbage"}; };
    await(model->startMonitoring());
    EXPECT_EQ(model->systemState(), std::nullopt);
    EXPECT_EQ(model->message(), PowerControlError::unreadableState().message());
    EXPECT_EQ(model->title(), QStringLiteral("Checking this computer\u2026"));
}

// --- The loop ---

TEST_F(SessionModelTest, ASecondTickWhileTheFirstWaitsForTheMonitorReturnsAtOnce) {
    make();
    fakes.machine.hold();
    // The first tick is now suspended inside its monitor reading. A second one that went on would
    // take another sample and act on half-updated state, so it has to return before doing
    // anything, already finished when the call comes back.
    auto first = model->tick();
    fakes.machine.waitUntilHeld();
    auto second = model->tick();
    EXPECT_TRUE(second.isReady());
    EXPECT_EQ(didChangeCalls, 0) << "a skipped tick does not even announce a change";
    fakes.machine.release();
    await(std::move(first));
    EXPECT_EQ(fakes.machine.samples(), 1);
    EXPECT_EQ(didChangeCalls, 1);
    EXPECT_EQ(model->systemState(), SleepState::normal);
}

// Idle reads follow a cadence of 20 seconds: the first tick reads, the one at 10 seconds does not,
// the one at 20 does. Sleep disabled from outside shows in the title but does not make the model
// active, and no request goes to the helper, because the loop gives back only a lease it took
// itself.
TEST_F(SessionModelTest, IdleTicksSendNothingToTheHelperAndReadTheSettingEveryTwentySeconds) {
    make();
    fakes.helper->sleepDisabled = true;  // by somebody else
    tick();
    EXPECT_THAT(helperCalls(), IsEmpty());
    EXPECT_EQ(fakes.toolRunner->calls.size(), 1);
    EXPECT_EQ(model->systemState(), SleepState::awake);
    EXPECT_FALSE(model->isActive());
    EXPECT_EQ(model->title(), QStringLiteral("Sleep is already disabled"));
    EXPECT_EQ(model->detail(),
              QStringLiteral("A setting outside this session is keeping this computer awake. You can restore sleep below."));
    EXPECT_EQ(model->countdown(), std::nullopt);

    tickAfter(10s);
    EXPECT_EQ(fakes.toolRunner->calls.size(), 1);
    fakes.helper->sleepDisabled = false;
    tickAfter(10s);
    EXPECT_EQ(fakes.toolRunner->calls.size(), 2);
    EXPECT_EQ(model->systemState(), SleepState::normal);
    EXPECT_EQ(model->title(), QStringLiteral("Ready for the long haul."));
    EXPECT_THAT(helperCalls(), IsEmpty()) << "a setting this application did not make is left alone";

    // The tool cannot be launched this time. The state falls back to unknown instead of keeping
    // the last reading, which might no longer be true.
    fakes.toolRunner->launchFailure = PowerControlError::commandFailed(QStringLiteral("gone"));
    tickAfter(20s);
    EXPECT_EQ(model->systemState(), std::nullopt);
    EXPECT_EQ(model->message(), std::nullopt) << "a failed idle read is silent";
}

// Follows a one-minute session from the lease to its end. The start pings twice before it asks for
// the lease. Nineteen ticks of a second stay silent and the twentieth renews, with 0:40 left.
TEST_F(SessionModelTest, ATimedSessionIsRenewedEveryTwentySecondsAndEndsInTheTickThatGivesSleepBack) {
    make();
    tick();
    startDuration(1);
    EXPECT_THAT(helperCalls(), ElementsAre("ping", "ping", "lease"));
    EXPECT_TRUE(model->isActive());
    EXPECT_EQ(model->notice(), QStringLiteral("Session started."));
    EXPECT_EQ(model->title(), QStringLiteral("Timed session"));
    EXPECT_EQ(model->detail(), QStringLiteral("1:00 remaining"));
    helperCalls().clear();

    for (int second = 1; second < 20; ++second) tickAfter(1s);
    EXPECT_THAT(helperCalls(), IsEmpty()) << "no request within 20 seconds of taking the lease";
    tickAfter(1s);
    EXPECT_THAT(helperCalls(), ElementsAre("lease"));
    EXPECT_EQ(model->countdown(), QStringLiteral("0:40"));
    helperCalls().clear();

    // This step goes from 20 to 59 seconds in a single tick, so the overdue renewal is sent once
    // and 0:01 is left. The next tick is at the deadline: the session ends, nothing wants the
    // lease any more, and the same tick gives sleep back. Were that left to a later tick, the
    // computer would stay awake past the end of the session.
    tickAfter(39s);
    EXPECT_TRUE(model->manualSession().has_value());
    EXPECT_EQ(model->countdown(), QStringLiteral("0:01"));
    tickAfter(1s);
    EXPECT_EQ(model->manualSession(), std::nullopt);
    EXPECT_EQ(model->notice(), QStringLiteral("Your timer finished."));
    EXPECT_THAT(helperCalls(), ElementsAre("lease", "ping", "normal"))
        << "renewed at 40 s, then sleep given back in the deadline's own tick";
    EXPECT_FALSE(model->ownsLease());
    EXPECT_EQ(model->systemState(), SleepState::normal);
    EXPECT_FALSE(fakes.helper->sleepDisabled);
    EXPECT_EQ(model->detail(), QStringLiteral("Your timer finished."));
}

// A refused request is followed by a pause of five seconds measured on the clock, not in ticks.
// Nine ticks of 400 milliseconds reach 3.6 seconds and send nothing; another 1.4 seconds make
// exactly 5, and the request goes out again. The rule is listed as active throughout, because
// matching does not depend on the helper.
TEST_F(SessionModelTest, AfterAFailedRequestTheLoopWaitsFiveSecondsHoweverManyTicksPass) {
    WorkPreferences stored;
    stored.automaticEnabled = true;
    stored.triggers = {chargerRule()};
    makeWith(stored);
    fakes.helper->failure = PowerControlError::commandFailed(QStringLiteral("The helper is busy."));
    tick();
    EXPECT_THAT(model->activeTriggers(), ElementsAre("Charger connected"));
    EXPECT_THAT(helperCalls(), ElementsAre("ping"));
    EXPECT_EQ(model->message(), PowerControlError::commandFailed(QStringLiteral("The helper is busy.")).message());
    EXPECT_FALSE(model->ownsLease());

    for (int i = 0; i < 9; ++i) {
        fakes.clock.advance(400ms);
        tick();
    }
    EXPECT_THAT(helperCalls(), ElementsAre("ping")) << "3.6 seconds later";
    fakes.helper->failure.reset();
    tickAfter(1400ms);
    EXPECT_THAT(helperCalls(), ElementsAre("ping", "ping", "lease"));
    EXPECT_TRUE(model->isActive());
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_EQ(model->title(), QStringLiteral("Automatic session"));
    EXPECT_EQ(model->detail(), QStringLiteral("Charger connected"));
}

TEST_F(SessionModelTest, AMissingHelperAsksForSetupAndIsRetriedEveryFiveSeconds) {
    WorkPreferences stored;
    stored.automaticEnabled = true;
    stored.triggers = {chargerRule()};
    makeWith(stored);
    await(model->startMonitoring());
    EXPECT_TRUE(model->helperReady());
    // The lease was taken while monitoring started, so the failure is met by the renewal 20
    // seconds later. A missing helper differs from a refusing one: helperReady turns false and the
    // message leads the user to the setup.
    fakes.helper->failure = PowerControlError::helperUnavailable();
    tickAfter(20s);
    EXPECT_FALSE(model->helperReady());
    EXPECT_EQ(model->message(), setupMessage);
    // The number of requests in one attempt does not matter here. The test compares counts only:
    // unchanged after four seconds, higher after the fifth.
    const auto asked = helperCalls().size();
    tickAfter(4s);
    EXPECT_EQ(helperCalls().size(), asked);
    tickAfter(1s);
    EXPECT_GT(helperCalls().size(), asked);
}

// A clock set back (NTP, by hand) must not stall the cadences until it catches up again: the
// helper would give sleep back in the middle of the session.
TEST_F(SessionModelTest, AClockSetBackDoesNotHoldBackRenewalsOrRetries) {
    make();
    tick();
    start(SessionMode::indefinite);
    helperCalls().clear();
    // The clock now stands an hour before the last renewal. Taken literally, "20 seconds after the
    // last renewal" would be more than an hour away. A renewal dated in the future is therefore
    // treated as due, and the date of the new one becomes the start of the cadence: nothing one
    // second later, the next lease after 20.
    fakes.clock.advance(-1h);
    tickAfter(1s);
    EXPECT_THAT(helperCalls(), ElementsAre("lease")) << "renewed although 'now' is before the last renewal";
    helperCalls().clear();
    tickAfter(1s);
    EXPECT_THAT(helperCalls(), IsEmpty()) << "and the 20-second cadence runs from the new date";
    tickAfter(19s);
    EXPECT_THAT(helperCalls(), ElementsAre("lease"));

    helperCalls().clear();
    fakes.helper->failure = PowerControlError::commandFailed(QStringLiteral("x"));
    tickAfter(20s);
    EXPECT_THAT(helperCalls(), ElementsAre("lease"));
    fakes.helper->failure.reset();
    // The same rule for the pause after a failure. The failed request is now dated in the future,
    // so the pause counts as over and the second request goes out one second after the step.
    fakes.clock.advance(-1h);
    tickAfter(1s);
    EXPECT_THAT(helperCalls(), ElementsAre("lease", "lease")) << "the 5-second pause is over after a step back";
    EXPECT_TRUE(model->isActive());
}

// Owning the lease and having a session are separate things. When a renewal fails, the model reads
// the setting; normal sleep proves that the lease is gone, so ownership and the screen option are
// dropped. The session stays, and five seconds later, once the pause is over, the loop takes a new
// lease for it and switches the option on again.
TEST_F(SessionModelTest, AFailedRenewalWhoseFollowUpReadShowsNormalSleepGivesUpTheLease) {
    WorkPreferences stored;
    stored.keepScreenActive = true;
    makeWith(stored);
    tick();
    start(SessionMode::indefinite);
    ASSERT_TRUE(model->screen().isEnabled());

    // The helper restored sleep by itself (a lost lease) and now refuses.
    fakes.helper->sleepDisabled = false;
    fakes.helper->failure = PowerControlError::commandFailed(QStringLiteral("x"));
    tickAfter(20s);
    EXPECT_FALSE(model->ownsLease());
    EXPECT_EQ(model->systemState(), SleepState::normal);
    EXPECT_FALSE(model->screen().isEnabled());
    EXPECT_TRUE(model->manualSession().has_value()) << "the session still wants the computer awake";

    fakes.helper->failure.reset();
    tickAfter(5s);
    EXPECT_TRUE(model->isActive());
    EXPECT_TRUE(model->screen().isEnabled()) << "options come back with the lease";
}

// Without a reading the model cannot know whether the lease still exists. It keeps ownership, so
// that sleep is still given back later, but it is no longer active and holds no options, since
// those are tied to a confirmed awake state. Forgetting the lease here could leave the computer
// awake with nobody responsible for it.
TEST_F(SessionModelTest, AnUnreadableStateAfterAFailedRenewalKeepsTheLeaseAndItsOptionsOff) {
    WorkPreferences stored;
    stored.keepScreenActive = true;
    makeWith(stored);
    tick();
    start(SessionMode::indefinite);
    fakes.helper->failure = PowerControlError::commandFailed(QStringLiteral("x"));
    fakes.toolRunner->launchFailure = PowerControlError::commandFailed(QStringLiteral("no tool"));
    tickAfter(20s);
    EXPECT_TRUE(model->ownsLease());
    EXPECT_EQ(model->systemState(), std::nullopt);
    EXPECT_FALSE(model->screen().isEnabled());
    EXPECT_FALSE(model->isActive());
}

// --- Cost at rest: work only when it is due ---

TEST_F(SessionModelTest, WithTheSettingWatchedIdleTicksReadOnlyWhenTheWatchOrThePopoverAsks) {
    // With a watch on the setting, the 20-second read of the idle loop is no longer needed. Three
    // such steps read nothing; one report from the watch makes a single read due at the next tick,
    // and the tick 20 seconds after that reads nothing again.
    fakes.watchSetting = true;
    make();
    await(model->startMonitoring());
    const auto reads = fakes.toolRunner->calls.size();
    for (int i = 0; i < 3; ++i) tickAfter(20s);
    EXPECT_EQ(fakes.toolRunner->calls.size(), reads) << "nothing read while the watch says nothing changed";

    fakes.helper->sleepDisabled = true;  // by somebody else
    fakes.settingWatch->report();
    tickAfter(1s);
    EXPECT_EQ(fakes.toolRunner->calls.size(), reads + 1);
    EXPECT_EQ(model->systemState(), SleepState::awake);
    EXPECT_FALSE(model->showsBusy());
    tickAfter(20s);
    EXPECT_EQ(fakes.toolRunner->calls.size(), reads + 1);

    // Opening the popover asks for one fresh read, so that the user does not see an old state even
    // if the watch reported nothing.
    model->setPopoverShown(true);
    tickAfter(1s);
    EXPECT_EQ(fakes.toolRunner->calls.size(), reads + 2) << "read once as the popover opens";
    model->stopMonitoring();
}

// During a renewal the helper's answer is enough. Running the tool as well would start a process
// every 20 seconds for as long as a session lasts.
TEST_F(SessionModelTest, ARenewalRunsNoToolInTheApplication) {
    make();
    tick();
    start(SessionMode::indefinite);
    const auto reads = fakes.toolRunner->calls.size();
    helperCalls().clear();
    tickAfter(20s);
    EXPECT_THAT(helperCalls(), ElementsAre("lease"));
    EXPECT_EQ(fakes.toolRunner->calls.size(), reads);
    EXPECT_TRUE(model->isActive());
}

// A monitor sample costs work, so one is taken only when its result can change something: a
// battery cutoff that can end a running session, rules that may match, or a popover that shows the
// numbers. A session on a machine without a battery needs none of these.
TEST_F(SessionModelTest, TheMonitorRefreshesOnlyWhileSomethingReadsIt) {
    struct Case {
        const char *name;
        std::function<void(SessionModelTest &)> setUp;
        bool refreshed;
    };
    const Case cases[] = {
        {"idle, no rules", [](SessionModelTest &) {}, false},
        {"an indefinite session on a machine with no battery",
         [](SessionModelTest &t) {
             t.fakes.machine.change([](FakeMachine::State &s) { s.batteryPercent.reset(); });
             t.start(SessionMode::indefinite);
         },
         false},
        {"an indefinite session under the battery cutoff", [](SessionModelTest &t) { t.start(SessionMode::indefinite); },
         true},
        {"rules on",
         [](SessionModelTest &t) {
             WorkPreferences rules = t.model->preferences();
             rules.automaticEnabled = true;
             rules.triggers = {cpuRule(99)};
             t.model->setPreferences(rules);
         },
         true},
        {"the popover open", [](SessionModelTest &t) { t.model->setPopoverShown(true); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The second row removes the battery from the shared machine, so each row puts it back
        // before its model is made.
        fakes.machine.change([](FakeMachine::State &s) { s.batteryPercent = 80; });
        make();
        tick();
        c.setUp(*this);
        // Lets whatever the setup made due run before the samples are counted. The 20 seconds that
        // follow then show the steady state alone.
        tick();
        const int samples = fakes.machine.samples();
        for (int i = 0; i < 4; ++i) tickAfter(5s);
        EXPECT_EQ(fakes.machine.samples() > samples, c.refreshed);
        // Ends the row's session and also saves automatic sessions as off. The next model reads
        // the same store, so without this the rules switched on in one row would still be on in
        // the next and force samples there.
        await(model->stopAll());
    }
}

// nextDue() is the earliest moment at which a tick would have work; the loop timer sleeps until
// then. Each check below removes or adds one reason to wake and names the one that is left as the
// nearest.
TEST_F(SessionModelTest, TheLoopIsDueAtTheNextRenewalDeadlineOrShownChange) {
    const auto in = [this](std::chrono::milliseconds wait) { return fakes.clock.now() + wait; };
    fakes.watchSetting = true;
    make();
    tick();
    EXPECT_EQ(model->nextDue(), std::nullopt) << "idle with the setting watched: nothing at all";

    start(SessionMode::indefinite);
    EXPECT_EQ(model->nextDue(), in(5s)) << "the cutoff's refresh (the machine has a battery)";
    fakes.machine.change([](FakeMachine::State &s) { s.batteryPercent.reset(); });
    tickAfter(5s);
    EXPECT_EQ(model->nextDue(), in(15s)) << "the renewal, 20 s after the lease";

    await(model->stopAll());
    // The panel rounds minutes down, so 30:00 shows 30m and 29:59 shows 29m: the first visible
    // change comes after one second. The next one is at 28:59 left, 61 seconds after the start,
    // which is why the renewal at 20 seconds is nearer.
    startDuration(30);
    EXPECT_EQ(model->nextDue(), in(1s)) << "29:59 is left a second after the start: the panel's 30m turns 29m";
    tickAfter(1s);
    EXPECT_EQ(model->nextDue(), in(19s)) << "then the renewal, 20 s after the lease";
    tickAfter(19s);
    // The clock stands at 34.5 seconds after the start and the last renewal was at 20, so the next
    // one, at 40, is 5.5 seconds away.
    tickAfter(14500ms);
    EXPECT_EQ(model->nextDue(), in(5500ms)) << "the next renewal comes before the minute step at 28:59";
    model->setPopoverShown(true);
    EXPECT_EQ(model->nextDue(), fakes.clock.now()) << "the popover opens: a refresh and a read at once";
    // This tick uses up the refresh and the read that the opening asked for. What remains is the
    // countdown, shown to the second in the popover: it next changes at 35 seconds, half a second
    // on.
    tick();
    EXPECT_EQ(model->nextDue(), in(500ms)) << "then each second of the countdown";
    model->setPopoverShown(false);

    // From 34.5 seconds this leads to 1740.5, which leaves 59.5 of the 1800 seconds. The popover
    // is closed by now, so it is the last minute itself that calls for a wake each second.
    fakes.clock.advance(29min - 35s + 1s);
    tick();
    EXPECT_EQ(model->nextDue(), in(500ms)) << "in the last minute (0:59.5 left), each second";
    fakes.clock.advance(-1h);
    EXPECT_EQ(model->nextDue(), fakes.clock.now()) << "a clock set back makes the renewal due";
}

// The loop as the timer drives it, on a machine whose timer fires a millisecond late and whose
// helper takes two milliseconds to answer: the renewals and the countdown's minute steps in the
// panel share their wakes, and every minute step is shown in the wake at its moment.
TEST_F(SessionModelTest, ATimedSessionWakesOnlyForItsRenewalsWhichMeetTheCountdownsMinuteSteps) {
    make();
    // Stands in for the helper's own behaviour: every answer costs two milliseconds on the hand
    // clock, and "lease" and "normal" really switch the setting. Without these small delays the
    // wakes would fall on exact seconds, and a schedule that drifts a little with each renewal
    // would pass unnoticed.
    fakes.helper->handler = [this](const QString &command) -> test::FakePowerHelper::Answer {
        fakes.clock.advance(2ms);
        if (command == QLatin1String("lease")) fakes.helper->sleepDisabled = true;
        if (command == QLatin1String("normal")) fakes.helper->sleepDisabled = false;
        return command == QLatin1String("ping")     ? QStringLiteral("OK 2")
               : command == QLatin1String("normal") ? QStringLiteral("OK normal")
                                                    : QStringLiteral("OK awake");
    };
    // A machine without a battery: the cutoff has nothing to read, so no refreshes either.
    fakes.machine.change([](FakeMachine::State &state) { state.batteryPercent.reset(); });
    tick();
    startDuration(90);
    // Taken after the start, because the helper's answers have moved the clock. The list of
    // renewals begins with this moment, so the first gap is measured from the lease itself.
    const WallTime started = fakes.clock.now();
    const WallTime deadline = *model->manualSession()->deadline();
    std::vector<WallTime> renewals{started};
    std::vector<WallTime> wakes;
    // Stops two minutes before the deadline. In the last minute the countdown wakes the loop every
    // second, which would break the limit on wakes checked below.
    while (deadline - fakes.clock.now() > 2min) {
        const std::optional<WallTime> next = model->nextDue();
        ASSERT_TRUE(next.has_value());
        // Jumps to the moment the model asked for, plus a millisecond for a late timer. The loop
        // thus visits exactly the wakes that a real timer would produce.
        fakes.clock.set(*next + 1ms);
        // Noted before the tick, because the helper's answers move the clock while the tick runs.
        wakes.push_back(fakes.clock.now());
        const auto asked = helperCalls().size();
        tick();
        if (helperCalls().size() > asked) renewals.push_back(wakes.back());
    }
    const double minutes = std::chrono::duration<double>(wakes.back() - started).count() / 60;
    // A renewal every 20 seconds makes three wakes a minute. If the minute steps needed wakes of
    // their own there would be about four, and this limit would fail.
    EXPECT_LE(wakes.size(), std::ceil(minutes * 3) + 1) << "three wakes a minute, one more for the first step";
    // A renewal may shift by up to a second to meet a minute step, but no further: a longer gap
    // would use up the time the helper allows, a shorter one would add requests.
    for (std::size_t i = 1; i < renewals.size(); ++i) {
        const auto gap = renewals[i] - renewals[i - 1];
        EXPECT_GE(gap, 19s) << "renewal " << i;
        EXPECT_LE(gap, 21s) << "renewal " << i;
    }
    // "89:00" turns into "88:59" (and 89m into 88m) with 88:59 left: a wake is there each time.
    for (WallTime step = deadline - 5339s; step < wakes.back(); step += 1min) {
        const bool woken = std::any_of(wakes.begin(), wakes.end(),
                                       [&](WallTime wake) { return wake >= step && wake < step + 10ms; });
        EXPECT_TRUE(woken) << std::chrono::duration_cast<std::chrono::seconds>(deadline - step).count()
                           << " s before the end";
    }
}

// The loop timer waits on the monotonic clock: a wall clock set forward past the end of a
// session is looked at as soon as the kernel tells of the step, not at the timer's next moment.
TEST_F(SessionModelTest, AClockSetForwardArmsTheLoopTimerForAtOnce) {
    make();
    fakes.machine.change([](FakeMachine::State &state) { state.batteryPercent.reset(); });
    await(model->startMonitoring());
    startDuration(30);
    tickAfter(1s);
    ASSERT_NE(model->timer(), nullptr);
    // The fakes' loop second lasts a day: 86,400,000 ms, and its least wait, a millisecond, 86,400.
    EXPECT_EQ(model->timer()->interval(), 19 * 86'400'000) << "the renewal, 19 s away";

    fakes.clock.advance(31min);
    EXPECT_EQ(model->timer()->interval(), 19 * 86'400'000) << "nothing knows of the step yet";
    // Imitates the notice of a clock step. It makes the model work out nextDue() again and arm the
    // timer anew; the deadline has passed, so the wait shrinks to the least one. The tick is then
    // run by hand, since the stretched timer would take over a minute to fire.
    emit fakes.clockSteps->stepped();
    EXPECT_EQ(model->timer()->interval(), 86'400) << "the least wait: the deadline has passed";
    tick();
    EXPECT_EQ(model->manualSession(), std::nullopt);
    EXPECT_EQ(model->notice(), QStringLiteral("Your timer finished."));
    model->stopMonitoring();
}

// --- Battery safeguard and automatic rules ---

TEST_F(SessionModelTest, BatteryCutoffAtFifteenPercent) {
    // Walks the charge down and up again through the block. At 15 % the block starts, ends the
    // manual session and gives up the lease. At 20 % it still holds, because it lifts only above
    // the cutoff plus five. At 21 % it is gone.
    WorkPreferences stored;
    stored.automaticEnabled = true;
    stored.triggers = {displayRule()};
    stored.batteryCutoffPercent = 15;
    makeWith(stored);
    onBattery(16);
    tick();
    start(SessionMode::indefinite);
    ASSERT_TRUE(model->isActive());

    struct Step {
        int percent;
        bool blocked;
        bool sessionLeft;
        bool leaseHeld;
    };
    // At 20 % an external display is plugged in: its rule matches but the block holds.
    const Step steps[] = {
        {16, false, true, true}, {15, true, false, false}, {20, true, false, false}, {21, false, false, true}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.percent);
        onBattery(step.percent);
        // The display stays connected for the step at 21 %, where its rule takes the lease as soon
        // as the block lifts. The manual session does not come back: the cutoff ended it, it was
        // not merely suspended.
        if (step.percent == 20) fakes.machine.change([](FakeMachine::State &s) { s.externalDisplays = 1; });
        tickAfter(5s);
        EXPECT_EQ(model->batteryBlocked(), step.blocked);
        EXPECT_EQ(model->manualSession().has_value(), step.sessionLeft);
        EXPECT_EQ(model->ownsLease(), step.leaseHeld);
        if (step.percent == 15) {
            EXPECT_EQ(model->notice(), QStringLiteral("Session ended at the battery cutoff."));
            EXPECT_EQ(model->systemState(), SleepState::normal) << "normal sleep in the same tick";
            EXPECT_EQ(model->title(), QStringLiteral("Battery cutoff reached"));
            EXPECT_EQ(model->detail(), QStringLiteral("Sessions are stopped below 15% on battery. Plug in or "
                                                      "recharge to resume triggers."));
        }
        if (step.percent == 20) {
            EXPECT_THAT(model->activeTriggers(), ElementsAre("External display")) << "listed while blocked";
            EXPECT_EQ(model->scriptStatus(), QStringLiteral("idle; session=none; triggers=External display; "
                                                            "batteryCutoff=true; screen=false; drives=false; "
                                                            "error=none"));
        }
    }
    EXPECT_EQ(model->title(), QStringLiteral("Automatic session")) << "the rule keeps the computer awake again";
}

// A charge of 10 % lies below the default cutoff. Each row gets its own set of fakes, because the
// block and the stored preferences would otherwise carry over to the next row.
TEST_F(SessionModelTest, BatteryBlockEdges) {
    struct Case {
        const char *name;
        bool cutoffEnabled;
        int firstPercent;
        // An empty value stands for a power source that cannot be read. The block then stays as it
        // was, since lifting it on missing data could drain the battery.
        std::optional<bool> thenAC;  // the power source at the second sample
        int thenPercent;
        bool blockedFirst;
        bool blockedThen;
    };
    const Case cases[] = {
        {"cutoff off never blocks at 1 %", false, 1, false, 1, false, false},
        {"the charger lifts the block at the next sample", true, 10, true, 10, true, false},
        {"an unknown power source keeps the block", true, 10, std::nullopt, 10, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSessionParts local;
        WorkPreferences stored;
        stored.batteryCutoffEnabled = c.cutoffEnabled;
        local.storePreferences(stored);
        local.machine.change([&](FakeMachine::State &s) {
            s.onACPower = false;
            s.batteryPercent = c.firstPercent;
        });
        auto subject = local.makeModel();
        await(subject->tick());
        EXPECT_EQ(subject->batteryBlocked(), c.blockedFirst);
        if (c.blockedFirst) {
            EXPECT_EQ(subject->notice(), QStringLiteral("Session ended at the battery cutoff."))
                << "also when nothing was running";
        }
        // Five seconds later the cutoff's next sample is due. A shorter step might leave the model
        // with its first reading.
        local.machine.change([&](FakeMachine::State &s) {
            s.onACPower = c.thenAC;
            s.batteryPercent = c.thenPercent;
        });
        local.clock.advance(5s);
        await(subject->tick());
        EXPECT_EQ(subject->batteryBlocked(), c.blockedThen);
    }
}

// The refusal comes before any contact with the helper, so a blocked start can neither install it
// nor take a lease. The notice that explains the block stays, and only the message tells what to
// do.
TEST_F(SessionModelTest, AStartWhileBlockedChangesOnlyTheMessageAndAsksNoHelper) {
    make();
    onBattery(10);
    tick();
    const QString notice = model->notice();
    helperCalls().clear();
    startDuration(30);
    EXPECT_EQ(model->message(), QStringLiteral("Recharge or plug in before starting another session."));
    EXPECT_THAT(helperCalls(), IsEmpty());
    EXPECT_EQ(model->manualSession(), std::nullopt);
    EXPECT_EQ(model->notice(), notice);
    EXPECT_FALSE(model->isBusy());
}

// The charger rule would match on this machine but is disabled, so it never appears. The list
// follows the order of the rules in the preferences, not the order in which they began to match:
// the processor rule matches later than the display and is still listed first.
TEST_F(SessionModelTest, MatchingRulesAreListedInRuleOrderOnlyWhileAutomaticSessionsAreOn) {
    WorkPreferences stored;
    stored.automaticEnabled = true;
    stored.triggers = {cpuRule(80), chargerRule(), displayRule()};
    stored.triggers[1].isEnabled = false;
    makeWith(stored);
    fakes.machine.change([](FakeMachine::State &s) {
        s.cpuPercent = 90;
        s.externalDisplays = 1;
    });
    tick();
    EXPECT_THAT(model->activeTriggers(), ElementsAre("External display")) << "no processor load yet, charger off";
    tickAfter(5s);
    EXPECT_THAT(model->activeTriggers(), ElementsAre("CPU above 80%", "External display"));
    EXPECT_EQ(model->title(), QStringLiteral("Automatic session"));
    EXPECT_EQ(model->detail(), QStringLiteral("CPU above 80% \u2022 External display"));
    EXPECT_EQ(model->scriptStatus(), QStringLiteral("active; session=none; triggers=CPU above 80%,External display; "
                                                    "batteryCutoff=false; screen=false; drives=false; error=none"));

    // An indefinite session without a deadline: the rules stay on the second line.
    start(SessionMode::indefinite);
    EXPECT_EQ(model->title(), QStringLiteral("Until you say stop"));
    EXPECT_EQ(model->detail(), QStringLiteral("CPU above 80% \u2022 External display"));

    WorkPreferences off = model->preferences();
    off.automaticEnabled = false;
    model->setPreferences(off);
    tickAfter(5s);
    EXPECT_THAT(model->activeTriggers(), IsEmpty());
}

// The stored rule and the first one added differ in their fourth argument and in being enabled,
// and still count as the same rule. The existing one is kept, so adding it again does not enable
// it. A different network name or a threshold of 51 instead of 50 makes a new rule.
TEST_F(SessionModelTest, AddTriggerIgnoresARuleEqualInKindValueAndThreshold) {
    WorkPreferences stored;
    stored.triggers = {AwakeTrigger(TriggerKind::wifi, QStringLiteral("Office"), 50, std::nullopt, false)};
    makeWith(stored);

    model->addTrigger(AwakeTrigger(TriggerKind::wifi, QStringLiteral("Office"), 50, QStringLiteral("name"), true));
    EXPECT_EQ(model->preferences().triggers.size(), 1);
    model->addTrigger(AwakeTrigger(TriggerKind::wifi, QStringLiteral("Home"), 50, std::nullopt, true));
    model->addTrigger(AwakeTrigger(TriggerKind::wifi, QStringLiteral("Office"), 51, std::nullopt, true));
    ASSERT_EQ(model->preferences().triggers.size(), 3);
    EXPECT_EQ(model->preferences().triggers[1].value, QStringLiteral("Home"));
    EXPECT_EQ(loadWorkPreferences(*fakes.defaults).triggers, model->preferences().triggers) << "saved";
}

TEST_F(SessionModelTest, SetAutomatic) {
    WorkPreferences stored;
    stored.triggers = {chargerRule()};
    makeWith(stored);
    tick();

    // The helper cannot be set up: the switch stays off.
    helperMissingUntilInstalled();
    // Replaces the handler that would have installed the helper. Exit code 126 is reported as a
    // cancelled request, and the helper stays missing. The switch is not saved as on, because
    // automatic sessions could not work without the helper.
    fakes.installRunner->handler = [](const FakePowerProcessRunner::Call &) { return PowerProcessResult{126, {}}; };
    await(model->setAutomatic(true));
    EXPECT_FALSE(model->preferences().automaticEnabled);
    EXPECT_EQ(model->message(), PowerControlError::cancelled().message());
    EXPECT_FALSE(model->ownsLease());

    // With a helper the lease is taken at once, without waiting for a tick.
    fakes.helper->failure.reset();
    await(model->setAutomatic(true));
    EXPECT_TRUE(model->preferences().automaticEnabled);
    EXPECT_TRUE(automaticEnabledStored());
    EXPECT_EQ(model->notice(), QStringLiteral("Setup complete. Your switches are ready."));
    EXPECT_TRUE(model->isActive());
    EXPECT_THAT(model->activeTriggers(), ElementsAre("Charger connected"));

    // Off never needs the helper to change the setting, and gives sleep back at once.
    fakes.helper->failure = PowerControlError::helperUnavailable();
    // Turning the rules off is saved even though the helper cannot be reached. The lease stays
    // owned until a request succeeds, so the loop knows that it still has to give sleep back, and
    // does so once the five seconds of pause are over.
    await(model->setAutomatic(false));
    EXPECT_FALSE(model->preferences().automaticEnabled);
    EXPECT_FALSE(automaticEnabledStored());
    EXPECT_THAT(model->activeTriggers(), IsEmpty());
    EXPECT_EQ(model->message(), setupMessage) << "giving sleep back failed and is retried by the loop";
    EXPECT_TRUE(model->ownsLease());
    fakes.helper->failure.reset();
    tickAfter(5s);
    EXPECT_FALSE(model->ownsLease());
    EXPECT_FALSE(fakes.helper->sleepDisabled);
}

// --- Starting sessions ---

TEST_F(SessionModelTest, EveryRefusalOfAStart) {
    // The request is checked in full before the helper is asked, so a refused start sends nothing,
    // creates no session and leaves the model ready for the next one. All rows pass the same list
    // of arguments, of which each mode uses its own.
    QTemporaryDir folder;
    const QUrl missing = QUrl::fromLocalFile(folder.filePath(QStringLiteral("none.part")));
    struct Case {
        const char *name;
        SessionMode mode;
        double minutes;
        std::chrono::seconds untilFromNow;
        QString appID;
        std::optional<QUrl> download;
        bool unreadableDownload;
        QString message;
    };
    const QString duration = QStringLiteral("Choose between 1 minute and 7 days.");
    // Seven days are 10,080 minutes, so 10,080.5 is just outside. Not-a-number deserves its row
    // because every ordered comparison with it is false: a check that asks only for "too small" or
    // "too large" would let it through.
    const Case cases[] = {
        {"half a minute", SessionMode::duration, 0.5, 3600s, {}, {}, false, duration},
        {"a week and half a minute", SessionMode::duration, 10080.5, 3600s, {}, {}, false, duration},
        {"not a number", SessionMode::duration, std::nan(""), 3600s, {}, {}, false, duration},
        {"infinite", SessionMode::duration, std::numeric_limits<double>::infinity(), 3600s, {}, {}, false, duration},
        {"until now", SessionMode::until, 60, 0s, {}, {}, false, QStringLiteral("Choose a time in the future.")},
        {"app not running",
         SessionMode::application,
         60,
         3600s,
         QStringLiteral("org.example.Gone"),
         {},
         false,
         QStringLiteral("Choose an app that is currently running.")},
        {"no download chosen",
         SessionMode::download,
         60,
         3600s,
         {},
         std::nullopt,
         false,
         QStringLiteral("Choose the file that is being downloaded.")},
        {"download unreadable",
         SessionMode::download,
         60,
         3600s,
         {},
         missing,
         true,
         QStringLiteral("The download file cannot be read. Choose an existing, growing file.")},
    };
    make();
    tick();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        helperCalls().clear();
        // The gate answers in place of the disk, so this line and not the missing path decides
        // whether the download can be read.
        downloads.answer =
            c.unreadableDownload ? DownloadObservation::missing() : DownloadObservation::file(1, std::nullopt);
        await(model->startSession(c.mode, c.minutes, fakes.clock.now() + c.untilFromNow, c.appID, c.download, 2));
        EXPECT_EQ(model->message(), c.message);
        EXPECT_THAT(helperCalls(), IsEmpty());
        EXPECT_EQ(model->manualSession(), std::nullopt);
        EXPECT_FALSE(model->isBusy());
    }
}

TEST_F(SessionModelTest, TheLimitsOfAStartAreAccepted) {
    struct Case {
        const char *name;
        SessionMode mode;
        double minutes;
        std::chrono::seconds untilFromNow;
        QString title;
    };
    // The expected title is built from a fresh hand clock, which has to start at the same moment
    // as the clock of each row's fakes. The system locale is used on purpose: the title shows the
    // time in the user's own short format, so a fixed text would fail on another machine.
    const QDateTime inOneSecond = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>((test::ManualClock().now() + 1s).time_since_epoch())
            .count());
    const Case cases[] = {
        {"one minute", SessionMode::duration, 1, 3600s, QStringLiteral("Timed session")},
        {"seven days", SessionMode::duration, 10080, 3600s, QStringLiteral("Timed session")},
        {"a second from now", SessionMode::until, 60, 1s,
         QStringLiteral("Until ") + QLocale::system().toString(inOneSecond.time(), QLocale::ShortFormat)},
        {"indefinite", SessionMode::indefinite, 60, 3600s, QStringLiteral("Until you say stop")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSessionParts local;
        auto subject = local.makeModel();
        await(subject->startSession(c.mode, c.minutes, local.clock.now() + c.untilFromNow, {}, {}, 2));
        EXPECT_EQ(subject->message(), std::nullopt);
        ASSERT_TRUE(subject->manualSession().has_value());
        EXPECT_EQ(subject->manualSession()->title, c.title);
        EXPECT_TRUE(subject->isActive());
    }
}

// The session keeps the name it found when it started. That is why the notice can still say
// "Builder" after the application has left the list.
TEST_F(SessionModelTest, AnApplicationSessionEndsWhenTheApplicationQuits) {
    fakes.machine.change([](FakeMachine::State &s) {
        s.apps = {{QStringLiteral("org.gnome.Builder"), QStringLiteral("Builder")}};
    });
    make();
    await(model->startSession(SessionMode::application, 60, fakes.clock.now() + 1h, QStringLiteral("org.gnome.Builder"),
                              std::nullopt, 2));
    ASSERT_TRUE(model->manualSession().has_value());
    EXPECT_EQ(model->manualSession()->title, QStringLiteral("While Builder runs"));
    fakes.machine.change([](FakeMachine::State &s) { s.apps.clear(); });
    tickAfter(5s);
    EXPECT_EQ(model->manualSession(), std::nullopt);
    EXPECT_EQ(model->notice(), QStringLiteral("Builder closed."));
    EXPECT_FALSE(model->ownsLease());
}

// The deadline is worked out when the lease is taken, not when the button is pressed. With 20
// seconds spent on the installation, the session ends at 20 seconds plus 30 minutes, and the
// countdown begins at a full 30:00.
TEST_F(SessionModelTest, FirstUseInstallsTheHelperAndSetupTimeDoesNotCountAgainstTheDuration) {
    make();
    tick();
    helperMissingUntilInstalled();
    // Keeps the handler that makes the helper available. The wrapper below replaces it in the
    // runner, so calling it by way of the runner would recurse without end.
    auto install = fakes.installRunner->handler;
    fakes.installRunner->handler = [this, install](const FakePowerProcessRunner::Call &call) {
        fakes.clock.advance(20s);  // the administrator takes a while
        return install(call);
    };
    const WallTime pressed = fakes.clock.now();
    startDuration(30);
    EXPECT_EQ(fakes.installScriptsRun(), 1);
    ASSERT_TRUE(model->manualSession().has_value());
    EXPECT_EQ(model->manualSession()->deadline(), pressed + 20s + 30min);
    EXPECT_EQ(model->countdown(), QStringLiteral("30:00"));
    EXPECT_TRUE(model->helperReady());

    tickAfter(30min - 1s);
    EXPECT_TRUE(model->manualSession().has_value());
    tickAfter(1s);
    EXPECT_EQ(model->manualSession(), std::nullopt);
}

// Installing can take as long as the user needs for the prompt, so conditions checked before it
// may no longer hold. Each row lets its condition pass the first check and breaks it inside the
// install script. The model has to check again afterwards and stop before the lease request, hence
// the check that no "lease" was sent at all.
TEST_F(SessionModelTest, WhatChangesDuringSetupEndsTheStart) {
    QTemporaryDir folder;
    struct Case {
        const char *name;
        SessionMode mode;
        std::chrono::seconds untilFromNow;
        std::function<void(FakeSessionParts &, DownloadGate &)> duringSetup;
        QString message;
    };
    const Case cases[] = {
        {"the battery reaches the cutoff", SessionMode::indefinite, 3600s,
         [](FakeSessionParts &f, DownloadGate &) {
             f.machine.change([](FakeMachine::State &s) {
                 s.onACPower = false;
                 s.batteryPercent = 5;
             });
         },
         QStringLiteral("Battery cutoff reached during setup. Plug in before starting.")},
        {"the chosen time passes", SessionMode::until, 10s,
         [](FakeSessionParts &f, DownloadGate &) { f.clock.advance(20s); }, QStringLiteral("Your timer finished.")},
        {"the chosen application quits", SessionMode::application, 3600s,
         [](FakeSessionParts &f, DownloadGate &) { f.machine.change([](FakeMachine::State &s) { s.apps.clear(); }); },
         QStringLiteral("Builder closed.")},
        {"the download disappears", SessionMode::download, 3600s,
         [](FakeSessionParts &, DownloadGate &g) { g.answer = DownloadObservation::missing(); },
         QStringLiteral("The download file disappeared or became unreadable during setup.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSessionParts local;
        DownloadGate gate;
        local.observeDownload = [&gate](QUrl url) { return DownloadGate::observe(&gate, std::move(url)); };
        // The application has to run when the start is first checked, or its row would end there.
        // The other rows ignore it.
        local.machine.change([](FakeMachine::State &s) {
            s.apps = {{QStringLiteral("org.gnome.Builder"), QStringLiteral("Builder")}};
        });
        local.helper->failure = PowerControlError::helperUnavailable();
        local.installRunner->handler = [&](const FakePowerProcessRunner::Call &) {
            local.helper->failure.reset();
            c.duringSetup(local, gate);
            return PowerProcessResult{0, {}};
        };
        auto subject = local.makeModel();
        await(subject->startSession(c.mode, 60, local.clock.now() + c.untilFromNow, QStringLiteral("org.gnome.Builder"),
                                    QUrl::fromLocalFile(folder.filePath(QStringLiteral("big.iso"))), 2));
        EXPECT_EQ(subject->message(), c.message);
        EXPECT_EQ(subject->manualSession(), std::nullopt);
        EXPECT_FALSE(subject->ownsLease());
        EXPECT_THAT(local.helper->calls, testing::Not(testing::Contains("lease")));
        EXPECT_FALSE(subject->isBusy());
    }
}

TEST_F(SessionModelTest, AFailedSetupOrLeaseIsReportedAndLeavesTheRunningSessionAlone) {
    make();
    tick();
    start(SessionMode::indefinite);
    const auto running = model->manualSession();

    // The lease request fails; the setting read afterwards is still awake.
    fakes.helper->answers = {QStringLiteral("OK 2"), QStringLiteral("OK 2"), QStringLiteral("ERR The lease failed.")};
    startDuration(60);
    EXPECT_EQ(model->message(), PowerControlError::commandFailed(QStringLiteral("The lease failed.")).message());
    EXPECT_EQ(model->manualSession(), running);
    EXPECT_TRUE(model->ownsLease());
    EXPECT_TRUE(model->isActive());

    // This time the follow-up read shows normal sleep: the lease is gone.
    fakes.helper->sleepDisabled = false;
    fakes.helper->answers = {QStringLiteral("OK 2"), QStringLiteral("OK 2"), QStringLiteral("ERR The lease failed.")};
    startDuration(60);
    EXPECT_EQ(model->manualSession(), running);
    EXPECT_FALSE(model->ownsLease());

    // Setup itself fails: the installer's description.
    fakes.helper->failure = PowerControlError::helperUnavailable();
    // The script exits with 1 and its output becomes the text of the error. The helper has to be
    // missing for the installer to run at all.
    fakes.installRunner->results = {PowerProcessResult{1, QStringLiteral("disk full")}};
    startDuration(60);
    EXPECT_EQ(model->message(), HelperInstallationError::failed(QStringLiteral("disk full")).message());
    EXPECT_EQ(model->manualSession(), running);
}

// The minutes become seconds held between 60 and 3600: half a minute gives 30 and is raised to 60,
// 59.5 gives 3570 and passes, 90 gives 5400 and is lowered to 3600. Not-a-number ends at the upper
// limit, since a needless wait is better than a download cut short. Each start replaces the
// session of the row before.
TEST_F(SessionModelTest, QuietPeriodOfADownloadSession) {
    struct Case {
        double quietMinutes;
        double seconds;
    };
    const Case cases[] = {{0, 60},      {0.5, 60},  {1, 60},    {2, 120},
                          {59.5, 3570}, {60, 3600}, {90, 3600}, {std::nan(""), 3600}};
    make();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.quietMinutes);
        await(model->startSession(SessionMode::download, 60, fakes.clock.now() + 1h, {},
                                  QUrl::fromLocalFile(QStringLiteral("/tmp/Downloads/debian.iso")), c.quietMinutes));
        ASSERT_TRUE(model->manualSession().has_value());
        EXPECT_EQ(model->manualSession()->title, QStringLiteral("debian.iso"));
        const auto *download = model->manualSession()->condition.as<SessionCondition::Download>();
        ASSERT_NE(download, nullptr);
        EXPECT_EQ(download->tracker.quietPeriod, c.seconds);
    }
}

TEST_F(SessionModelTest, ADownloadSessionEndsWhenTheRealFileStopsGrowing) {
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("video.mkv.part"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("first");
    // Without the flush the text would stay in the buffer of QFile, and the inspector, which looks
    // at the file itself, would see no growth.
    file.flush();
    model = fakes.makeModel();  // the real inspector
    await(model->startSession(SessionMode::download, 60, fakes.clock.now() + 1h, {}, QUrl::fromLocalFile(path), 1));
    ASSERT_TRUE(model->manualSession().has_value());
    tickAfter(30s);
    file.write(" and more");
    file.flush();
    // Growth is noticed at this look, 60 seconds after the start, and not when it was written. The
    // quiet minute therefore runs from 60 to 120.
    tickAfter(30s);
    EXPECT_TRUE(model->manualSession().has_value()) << "it grew, so the quiet minute starts over";
    tickAfter(59s);
    EXPECT_TRUE(model->manualSession().has_value());
    // Looks are at least five seconds apart. After the one at 119 seconds the next can come no
    // earlier than 124, so a step of one second to the exact end would not be enough.
    tickAfter(5s);
    EXPECT_EQ(model->manualSession(), std::nullopt);
    EXPECT_EQ(model->notice(), QStringLiteral("The download file stopped changing."));
    EXPECT_FALSE(model->ownsLease());
}

// While a tick waits for its look at the first file, the session is stopped and another one
// started. The late answer belongs to a session that no longer exists; applied without checking,
// it would end the download of the second file with the result of the first.
TEST_F(SessionModelTest, ALateDownloadLookIsDroppedWhenTheSessionWasReplacedMeanwhile) {
    make();
    const QUrl first = QUrl::fromLocalFile(QStringLiteral("/tmp/first.iso"));
    const QUrl second = QUrl::fromLocalFile(QStringLiteral("/tmp/second.iso"));
    await(model->startSession(SessionMode::download, 60, fakes.clock.now() + 1h, {}, first, 2));
    fakes.clock.advance(1s);

    downloads.holdNext = true;
    auto late = model->tick();
    ASSERT_TRUE(test::processEventsUntil([&] { return downloads.waiting.size() == 1; }))
        << "the tick waits for its look";

    await(model->stopAll());
    fakes.clock.advance(1s);
    await(model->startSession(SessionMode::download, 60, fakes.clock.now() + 1h, {}, second, 2));
    const auto replaced = model->manualSession();
    ASSERT_TRUE(replaced.has_value());

    // Set only after the second start, because that start makes its own look and would be refused
    // if the gate already said "missing".
    downloads.answer = DownloadObservation::missing();  // would end the session if applied
    downloads.release();
    await(std::move(late));
    EXPECT_EQ(model->manualSession(), replaced) << "the new session's tracker is untouched";
    EXPECT_EQ(model->notice(), QStringLiteral("Session started."));
}

// A slow or hung network folder: the look is given up on after its limit, counted as unreadable,
// and the lease keeps its cadence whatever the look does.
TEST_F(SessionModelTest, ALookHeldByHandNeverHoldsBackRenewals) {
    make();
    tick();
    const QUrl target = QUrl::fromLocalFile(QStringLiteral("/mnt/share/debian.iso"));
    await(model->startSession(SessionMode::download, 60, fakes.clock.now() + 1h, {}, target, 2));
    ASSERT_TRUE(model->isActive());
    const WallTime started = fakes.clock.now();
    helperCalls().clear();

    // Looks every 5 seconds from 1 second on; the one at 16 seconds never returns.
    std::vector<int> leases;
    // Keeps every tick's task so that the stuck one can be examined later. The tick of second n is
    // at index n - 1, so ticks[15] belongs to second 16. Awaiting each tick in turn would hang the
    // test at the held look.
    std::vector<QCoro::Task<void>> ticks;
    for (int second = 1; second <= 90; ++second) {
        fakes.clock.advance(1s);
        if (second == 16) downloads.holdAll = true;
        const auto before = helperCalls().count(QStringLiteral("lease"));
        const auto held = downloads.waiting.size();
        QCoro::Task<void> ticking = model->tick();
        // A tick may wait for the monitor's reading; the one that starts the look stays with it.
        ASSERT_TRUE(test::processEventsUntil([&] { return ticking.isReady() || downloads.waiting.size() > held; }));
        ticks.push_back(std::move(ticking));
        if (helperCalls().count(QStringLiteral("lease")) > before) leases.push_back(second);
        if (second == 20) {
            EXPECT_FALSE(ticks[15].isReady()) << "the tick of 16 seconds still waits for its look";
        }
        // The limit is five seconds, so the look begun at 16 is given up at 21. It counts as
        // unreadable, which restarts the quiet period but neither ends the session nor replaces
        // the last observation.
        if (second == 21) {
            EXPECT_TRUE(ticks[15].isReady()) << "the tick that waited goes on once the look is given up on";
            const auto *download = model->manualSession()->condition.as<SessionCondition::Download>();
            ASSERT_NE(download, nullptr);
            EXPECT_EQ(download->tracker.lastChange, started + 21s) << "an unreadable look restarts the quiet period";
        }
    }
    // Renewals stay at multiples of 20 seconds, before, during and after the stuck look. A tick
    // that waited for the look before renewing would lose the one at 20.
    EXPECT_THAT(leases, ElementsAre(20, 40, 60, 80));
    // The start looks twice, before and after it asks for the helper; the loop looks at 1, 6, 11
    // and 16 seconds. After that none is added, so a dead network folder does not collect more and
    // more waiting looks.
    EXPECT_EQ(downloads.looks, 2 + 4) << "the start's two, four up to the hold; a stuck one is not joined by more";
    EXPECT_TRUE(model->isActive());
    EXPECT_FALSE(model->isBusy());

    // The stuck look returns at last: its result is stale and dropped, and looks go on as before.
    downloads.holdAll = false;
    downloads.answer = DownloadObservation::missing();
    // The late answer is "missing", which would end the session at once if it were applied. Only
    // the fresh look five seconds later, the seventh, may do so.
    downloads.release();
    EXPECT_TRUE(model->manualSession().has_value());
    tickAfter(5s);
    EXPECT_EQ(downloads.looks, 7);
    EXPECT_EQ(model->manualSession(), std::nullopt);
    EXPECT_EQ(model->notice(), QStringLiteral("The download file was renamed or removed."));
    EXPECT_FALSE(model->ownsLease());
    for (auto &pending : ticks) EXPECT_TRUE(pending.isReady());
}

// A start is bound by the same limit of five seconds. The hand clock moves on only with the test's
// steps, and the ticks run during the start are what make it notice that the limit has passed.
TEST_F(SessionModelTest, AStartWhoseLookDoesNotReturnIsRefusedAtTheLimit) {
    make();
    tick();
    start(SessionMode::indefinite);
    helperCalls().clear();
    downloads.holdAll = true;
    auto starting = model->startSession(SessionMode::download, 60, fakes.clock.now() + 1h, {},
                                        QUrl::fromLocalFile(QStringLiteral("/mnt/share/debian.iso")), 2);
    ASSERT_TRUE(test::processEventsUntil([&] { return downloads.waiting.size() == 1; }));
    ASSERT_TRUE(model->isBusy());
    tickAfter(4s);
    EXPECT_FALSE(starting.isReady());
    tickAfter(1s);
    ASSERT_TRUE(starting.isReady());
    EXPECT_FALSE(model->isBusy());
    EXPECT_EQ(model->message(), QStringLiteral("The download file cannot be read. Choose an existing, growing file."));
    EXPECT_EQ(model->manualSession()->title, QStringLiteral("Until you say stop")) << "the running session goes on";
    // The look comes before any request of the start, and the renewal is not due yet, so the
    // helper hears nothing up to this point.
    EXPECT_THAT(helperCalls(), IsEmpty());
    tickAfter(15s);
    EXPECT_THAT(helperCalls(), ElementsAre("lease")) << "renewed on its cadence after the start gave up";
    downloads.holdAll = false;
    // Lets the suspended look finish. Left as it is, it would still point to the gate when the
    // test is torn down.
    downloads.release();
}

// The same rule as the loop's cadences: a clock set back makes the quiet period run from the new
// date instead of waiting for the old one to come round again.
TEST_F(SessionModelTest, AClockSetBackDoesNotStretchTheQuietPeriod) {
    make();
    await(model->startSession(SessionMode::download, 60, fakes.clock.now() + 1h, {},
                              QUrl::fromLocalFile(QStringLiteral("/tmp/debian.iso")), 2));
    // Twelve looks without a change put 60 of the 120 seconds behind the session. After the step
    // back that progress is discarded.
    for (int i = 0; i < 12; ++i) tickAfter(5s);
    ASSERT_TRUE(model->manualSession().has_value());
    fakes.clock.advance(-1h);
    // The first look after the step (5 seconds on) is where the two quiet minutes start again.
    for (int i = 0; i < 24; ++i) tickAfter(5s);
    EXPECT_TRUE(model->manualSession().has_value()) << "115 seconds after that look";
    tickAfter(5s);
    EXPECT_EQ(model->manualSession(), std::nullopt);
    EXPECT_EQ(model->notice(), QStringLiteral("The download file stopped changing."));
    EXPECT_FALSE(model->ownsLease());
}

TEST_F(SessionModelTest, AStartDuringTheLoopsRefreshDecidesOnThatRefreshsSample) {
    WorkPreferences stored;
    stored.batteryCutoffEnabled = true;
    stored.batteryCutoffPercent = 15;
    makeWith(stored);
    tick();
    ASSERT_FALSE(model->batteryBlocked());
    // Someone reads the monitor, so the idle loop refreshes it.
    model->setPopoverShown(true);
    // The charge falls after the model's first sample, so its last known state still allows a
    // start. Only the sample now in progress can tell that the cutoff has been reached.
    onBattery(5);
    fakes.clock.advance(5s);
    fakes.machine.hold();
    auto ticking = model->tick();
    fakes.machine.waitUntilHeld();
    // The start joins the refresh instead of taking a sample of its own or using the old one. With
    // the old reading it would take a lease at 5 % and have to end it in the next tick.
    auto starting = model->startSession(SessionMode::indefinite, 60);
    EXPECT_FALSE(starting.isReady()) << "the start waits for the refresh in progress";
    fakes.machine.release();
    await(std::move(starting));
    await(std::move(ticking));
    EXPECT_EQ(fakes.machine.samples(), 2) << "no second sample of its own";
    EXPECT_TRUE(model->batteryBlocked());
    EXPECT_EQ(model->message(), QStringLiteral("Recharge or plug in before starting another session."));
    EXPECT_THAT(helperCalls(), IsEmpty());
    EXPECT_FALSE(model->ownsLease());
    EXPECT_FALSE(fakes.helper->sleepDisabled);
}

// The pause after a failed request is cleared by a start: a session that ends within it still
// gives sleep back at once.
TEST_F(SessionModelTest, AStartClearsThePauseOfAnEarlierFailure) {
    make();
    tick();
    start(SessionMode::indefinite);
    fakes.helper->failure = PowerControlError::commandFailed(QStringLiteral("x"));
    // The renewal fails here and starts a pause of five seconds. The setting still reads awake, so
    // the lease is kept and there is something to give back later.
    tickAfter(20s);
    ASSERT_TRUE(model->ownsLease()) << "the follow-up read still shows sleep disabled";
    fakes.helper->failure.reset();

    fakes.clock.advance(1s);
    // This start asks the helper successfully, which proves the earlier failure outdated. If the
    // pause outlived it, the ending one second later would have to wait another three seconds for
    // normal sleep.
    await(model->startSession(SessionMode::download, 60, fakes.clock.now() + 1h, {},
                              QUrl::fromLocalFile(QStringLiteral("/tmp/debian.iso")), 2));
    ASSERT_EQ(model->notice(), QStringLiteral("Session started."));
    helperCalls().clear();
    downloads.answer = DownloadObservation::missing();
    tickAfter(1s);
    EXPECT_EQ(model->manualSession(), std::nullopt);
    EXPECT_THAT(helperCalls(), ElementsAre("ping", "normal")) << "2 seconds after the failure, not 5";
    EXPECT_FALSE(fakes.helper->sleepDisabled);
    EXPECT_FALSE(model->ownsLease());
}

// --- Stopping ---

TEST_F(SessionModelTest, StopAllEndsEverythingAndPausesAutomaticSessions) {
    WorkPreferences stored;
    stored.automaticEnabled = true;
    stored.triggers = {chargerRule()};
    stored.keepScreenActive = true;
    makeWith(stored);
    tick();
    start(SessionMode::indefinite);
    ASSERT_TRUE(model->screen().isEnabled());
    helperCalls().clear();

    await(model->stopAll());
    EXPECT_EQ(model->manualSession(), std::nullopt);
    EXPECT_THAT(model->activeTriggers(), IsEmpty());
    EXPECT_FALSE(model->preferences().automaticEnabled);
    EXPECT_FALSE(automaticEnabledStored()) << "still paused after a restart";
    ASSERT_EQ(model->preferences().triggers.size(), 1);
    EXPECT_EQ(model->preferences().triggers[0].id, stored.triggers[0].id) << "the rules stay";
    EXPECT_FALSE(model->screen().isEnabled());
    EXPECT_THAT(helperCalls(), ElementsAre("ping", "normal"));
    EXPECT_FALSE(model->ownsLease());
    EXPECT_EQ(model->notice(), stoppedNotice);

    tickAfter(5s);
    EXPECT_THAT(model->activeTriggers(), IsEmpty()) << "the charger still matches, but the rules are off";
    EXPECT_FALSE(model->ownsLease());
}

// A stop is an explicit wish for normal sleep and is sent without a lease of its own. This is
// where it differs from an idle tick, which leaves a setting from outside alone.
TEST_F(SessionModelTest, StopAllWithNothingRunningStillAsksForNormalSleep) {
    make();
    tick();
    await(model->stopAll());
    EXPECT_THAT(helperCalls(), ElementsAre("ping", "normal"));
    EXPECT_EQ(model->notice(), stoppedNotice);
    EXPECT_EQ(model->message(), std::nullopt);
}

// The rules are paused and the change saved before the result of the request matters, so a failure
// cannot leave them on. The lease remains owned as a reminder that sleep is still to be given
// back, and the old notice stays because "stopped" would not be true yet.
TEST_F(SessionModelTest, StopAllThatCannotRestoreSleepReportsItAndStillPausesTheRules) {
    WorkPreferences stored;
    stored.automaticEnabled = true;
    makeWith(stored);
    tick();
    start(SessionMode::indefinite);
    const QString notice = model->notice();
    fakes.helper->failure = PowerControlError::commandFailed(QStringLiteral("no"));
    await(model->stopAll());
    EXPECT_EQ(model->message(), QStringLiteral("Could not restore sleep: ") +
                                    PowerControlError::commandFailed(QStringLiteral("no")).message());
    EXPECT_FALSE(model->preferences().automaticEnabled);
    EXPECT_TRUE(model->ownsLease()) << "the loop keeps trying to give it back";
    EXPECT_EQ(model->notice(), notice);

    fakes.helper->failure.reset();
    // One second is enough: a failed stop does not put the loop into its five-second pause.
    tickAfter(1s);
    EXPECT_FALSE(model->ownsLease());
    EXPECT_FALSE(fakes.helper->sleepDisabled);
}

TEST_F(SessionModelTest, StopAllWhoseRequestFailsWhileSleepIsNormalAnywayReportsSuccess) {
    make();
    tick();
    start(SessionMode::indefinite);
    fakes.helper->answers = {QStringLiteral("OK 2"), PowerControlError::commandFailed(QStringLiteral("late"))};
    fakes.helper->handler = nullptr;
    // With the ping answered and the request failing, the reading of the setting decides. It shows
    // normal sleep, which is what the stop was for, so an error would only mislead the user.
    fakes.helper->sleepDisabled = false;  // the helper restored it before failing
    await(model->stopAll());
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_EQ(model->notice(), stoppedNotice);
    EXPECT_FALSE(model->ownsLease());
}

// The tick finds sleep disabled from outside but sends nothing to the helper, so the model does
// not count it as ready. A stop needs it to change the setting and therefore installs it first,
// which otherwise happens only when a session or the automatic switch is turned on or the setup is
// asked for.
TEST_F(SessionModelTest, StopAllSetsUpTheHelperWhenSleepIsDisabledAndTheHelperWasNotReady) {
    make();
    fakes.helper->sleepDisabled = true;
    helperMissingUntilInstalled();
    tick();
    ASSERT_EQ(model->systemState(), SleepState::awake);
    ASSERT_FALSE(model->helperReady());
    await(model->stopAll());
    EXPECT_EQ(fakes.installScriptsRun(), 1);
    EXPECT_FALSE(fakes.helper->sleepDisabled);
    EXPECT_EQ(model->systemState(), SleepState::normal);
    EXPECT_EQ(model->notice(), stoppedNotice);
}

// The toggle has three cases: idle starts an indefinite session, a running session is stopped, and
// sleep disabled from outside is restored without starting anything. In the last case the user
// sees a computer that is kept awake, so the same control has to end that state.
TEST_F(SessionModelTest, ToggleStartsWhenIdleAndRestoresSleepDisabledFromOutside) {
    make();
    tick();
    await(model->toggleSession());
    ASSERT_TRUE(model->manualSession().has_value());
    EXPECT_EQ(model->manualSession()->title, QStringLiteral("Until you say stop"));
    await(model->toggleSession());
    EXPECT_EQ(model->manualSession(), std::nullopt);
    EXPECT_FALSE(fakes.helper->sleepDisabled);

    fakes.helper->sleepDisabled = true;  // somebody else
    // The 20 seconds make the idle read due; the model learns of the outside setting only through
    // it.
    tickAfter(20s);
    ASSERT_EQ(model->systemState(), SleepState::awake);
    await(model->toggleSession());
    EXPECT_EQ(model->manualSession(), std::nullopt) << "no session is started";
    EXPECT_FALSE(fakes.helper->sleepDisabled);
    EXPECT_EQ(model->systemState(), SleepState::normal);
}

// The start is held at its first request, and this change is visible to the user. Commands given
// meanwhile are dropped and not queued: the two that report a result return false, no request is
// added, and the session that comes out is the one first asked for.
TEST_F(SessionModelTest, CommandsDoNothingWhileBusy) {
    make();
    tick();
    fakes.helper->hold();
    auto taking = model->startSession(SessionMode::indefinite, 60);
    ASSERT_TRUE(test::processEventsUntil([&] { return fakes.helper->pending() > 0; }));
    ASSERT_TRUE(model->isBusy());
    EXPECT_TRUE(model->showsBusy()) << "taking the lease is a change the user sees";
    EXPECT_EQ(model->title(), QStringLiteral("Updating your session\u2026"));

    const auto calls = helperCalls().size();
    await(model->stopAll());
    await(model->startSession(SessionMode::duration, 5));
    await(model->setUpHelper());
    await(model->setAutomatic(true));
    EXPECT_FALSE(await(model->prepareToQuit()));
    EXPECT_FALSE(await(model->uninstall()));
    EXPECT_EQ(helperCalls().size(), calls);
    EXPECT_FALSE(model->preferences().automaticEnabled);

    fakes.helper->release();
    await(std::move(taking));
    EXPECT_FALSE(model->isBusy());
    EXPECT_TRUE(model->isActive());
    EXPECT_EQ(model->manualSession()->title, QStringLiteral("Until you say stop"));
}

// The loop's renewal is not shown, so every control looks ready while it runs: a command that
// meets it must wait for it and then act, not be dropped.
TEST_F(SessionModelTest, ACommandDuringABackgroundRenewalWaitsForItAndThenRuns) {
    make();
    tick();
    start(SessionMode::indefinite);
    fakes.helper->hold();
    // Makes the renewal due, so that the held request is one of the loop's own. The model is busy
    // but does not show it, and the title stays that of the session.
    fakes.clock.advance(20s);
    auto renewal = model->tick();
    ASSERT_TRUE(test::processEventsUntil([&] { return fakes.helper->pending() > 0; }));
    ASSERT_TRUE(model->isBusy());
    EXPECT_FALSE(model->showsBusy());
    EXPECT_EQ(model->title(), QStringLiteral("Until you say stop"));
    EXPECT_EQ(model->detail(), QStringLiteral("Your work can continue with the lid closed."));
    EXPECT_TRUE(model->scriptStatus().startsWith(QStringLiteral("updating; session=Until you say stop;")));

    auto stop = model->stopAll();
    // The condition is never true, so this simply runs the event loop for 50 milliseconds. It
    // gives a stop that does not wait the chance to go through and be caught.
    test::processEventsUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(stop.isReady()) << "the stop waits for the renewal";
    EXPECT_TRUE(model->manualSession().has_value());

    fakes.helper->release();
    await(std::move(renewal));
    await(std::move(stop));
    EXPECT_FALSE(model->isActive());
    EXPECT_FALSE(model->ownsLease());
    EXPECT_FALSE(model->isBusy());
}

// --- Preferences ---

TEST_F(SessionModelTest, PreferenceChangesApplyTheOptionsOnlyWhileActive) {
    make();
    tick();
    // Options only mean something while the computer is kept awake. Changed when idle they are
    // just saved, and the next lease switches them on; changed during a session they take effect
    // at once, each without touching the other.
    WorkPreferences p = model->preferences();
    p.keepScreenActive = true;
    p.keepDrivesActive = true;
    model->setPreferences(p);
    EXPECT_FALSE(model->screen().isEnabled()) << "idle: waits for the next activation";
    EXPECT_FALSE(model->drives().isEnabled());
    EXPECT_EQ(loadWorkPreferences(*fakes.defaults), p);

    start(SessionMode::indefinite);
    EXPECT_TRUE(model->screen().isEnabled());
    EXPECT_TRUE(model->drives().isEnabled());
    EXPECT_EQ(model->scriptStatus(), QStringLiteral("active; session=Until you say stop; triggers=; "
                                                    "batteryCutoff=false; screen=true; drives=true; error=none"));

    p.keepScreenActive = false;
    model->setPreferences(p);
    EXPECT_FALSE(model->screen().isEnabled()) << "active: at once";
    EXPECT_TRUE(model->drives().isEnabled());
}

// Handing a selection to the drive controller reconfigures its worker, so it is done only for a
// real change. The order counts as one, and so do the identifiers by which a volume at a path is
// recognised.
TEST_F(SessionModelTest, OnlyAChangedDriveSelectionIsHandedToTheDriveController) {
    WorkPreferences stored;
    stored.drivePaths = {QStringLiteral("/media/a"), QStringLiteral("/media/b")};
    makeWith(stored);
    const auto configured = fakes.driveWorker->configurations.size();

    model->setPreferences(model->preferences());
    EXPECT_EQ(fakes.driveWorker->configurations.size(), configured) << "identical preferences re-select nothing";

    WorkPreferences reordered = model->preferences();
    reordered.drivePaths = {QStringLiteral("/media/b"), QStringLiteral("/media/a")};
    model->setPreferences(reordered);
    EXPECT_EQ(fakes.driveWorker->configurations.size(), configured + 1) << "the order alone re-selects";

    WorkPreferences identified = reordered;
    identified.driveIdentifiers.insert(QStringLiteral("/media/a"), QStringLiteral("UUID-A"));
    model->setPreferences(identified);
    EXPECT_EQ(model->drives().expectedVolumeIdentifiers().at(QStringLiteral("/media/a")), QStringLiteral("UUID-A"));
}

// The preferences in memory are the ones in force; the store only carries them to the next run. A
// failed write therefore neither undoes the change nor shows a message, and the views are still
// told to refresh.
TEST_F(SessionModelTest, AFailedSaveIsSilentAndTheNewPreferencesStillApply) {
    make();
    fakes.defaults->failWrites = true;
    int changed = 0;
    QObject::connect(model.get(), &SessionModel::changed, [&changed] { ++changed; });
    WorkPreferences p = model->preferences();
    p.showCountdown = false;
    model->setPreferences(p);
    EXPECT_FALSE(model->preferences().showCountdown);
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_GE(changed, 1);
    // The fake refuses the write before it stores anything, so the key must be absent. Its
    // presence would mean that the value got there some other way.
    EXPECT_FALSE(fakes.defaults->values.contains(QString::fromLatin1(workPreferencesKey)));
}

// --- Texts ---

TEST_F(SessionModelTest, CountdownRounding) {
    struct Case {
        double minutes;
        std::chrono::milliseconds elapsed;
        const char *shown;
    };
    // Seconds are rounded up: 3599.2 still shows a full hour and 7.2 shows 8, so zero does not
    // appear while time is left. 70 minutes less 291 seconds are 3909, shown as 1:05:09. Hours are
    // left off below one hour, and minutes have no leading zero then.
    const Case cases[] = {
        {60, 800ms, "1:00:00"},                           // 3599.2 s left
        {60, 1000ms, "59:59"},                            // 3599.0 s left
        {1, 52800ms, "0:08"},                             // 7.2 s left
        {70, 291s, "1:05:09"},  {1500, 0ms, "25:00:00"},  // hours are not capped at 24
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.shown);
        FakeSessionParts local;
        auto subject = local.makeModel();
        await(subject->startSession(SessionMode::duration, c.minutes));
        local.clock.advance(c.elapsed);
        await(subject->tick());
        EXPECT_EQ(subject->countdown(), QString::fromLatin1(c.shown));
        EXPECT_EQ(subject->detail(), QString::fromLatin1(c.shown) + QStringLiteral(" remaining"));
    }
}

// Catches the model between two steps of a tick: the time has moved on, but the session is not yet
// ended because the monitor is held. One second past the deadline the remaining time is negative,
// and the text has to stop at zero instead of showing a minus sign.
TEST_F(SessionModelTest, APassedDeadlineNotYetProcessedShowsZero) {
    make();
    startDuration(1);
    fakes.machine.hold();
    fakes.clock.advance(61s);
    auto pending = model->tick();  // `now` is set, then the tick waits for the monitor
    fakes.machine.waitUntilHeld();
    EXPECT_EQ(model->countdown(), QStringLiteral("0:00"));
    fakes.machine.release();
    await(std::move(pending));
    EXPECT_EQ(model->countdown(), std::nullopt);
}

// Each row arranges a state and reads both lines of text. The rows share the fixture, so the
// helper's setting, the machine and the store are reset before every new model; otherwise the
// cutoff of 50 saved by one row and the sleep disabled by the sessions would reach the next.
TEST_F(SessionModelTest, TitleAndDetailRows) {
    struct Case {
        const char *name;
        std::function<void(SessionModelTest &)> arrange;
        QString title;
        QString detail;
    };
    const Case cases[] = {
        {"not read yet", [](SessionModelTest &) {}, QStringLiteral("Checking this computer\u2026"),
         QStringLiteral("One more render. Then we sleep.")},
        {"normal", [](SessionModelTest &t) { t.tick(); }, QStringLiteral("Ready for the long haul."),
         QStringLiteral("One more render. Then we sleep.")},
        {"timed", [](SessionModelTest &t) { t.startDuration(90); }, QStringLiteral("Timed session"),
         QStringLiteral("1:30:00 remaining")},
        {"indefinite, no rules", [](SessionModelTest &t) { t.start(SessionMode::indefinite); },
         QStringLiteral("Until you say stop"), QStringLiteral("Your work can continue with the lid closed.")},
        {"blocked at 50",
         [](SessionModelTest &t) {
             WorkPreferences p;
             p.batteryCutoffPercent = 50;
             t.model->setPreferences(p);
             t.onBattery(40);
             t.tick();
         },
         QStringLiteral("Battery cutoff reached"),
         QStringLiteral("Sessions are stopped below 50% on battery. Plug in or recharge to resume triggers.")},
        {"disabled from outside",
         [](SessionModelTest &t) {
             t.fakes.helper->sleepDisabled = true;
             t.tick();
         },
         QStringLiteral("Sleep is already disabled"),
         QStringLiteral("A setting outside this session is keeping this computer awake. You can restore sleep below.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakes.helper->sleepDisabled = false;
        fakes.machine.set({});
        // Has to come before make(), which reads the store. Afterwards it would leave the old
        // preferences in the new model.
        fakes.defaults->values.clear();
        make();
        c.arrange(*this);
        EXPECT_EQ(model->title(), c.title);
        EXPECT_EQ(model->detail(), c.detail);
    }
}

TEST_F(SessionModelTest, AMessageWithSemicolonsIsCopiedIntoTheScriptStatusUnchanged) {
    make();
    // Nothing is escaped. The error is the last field of the line, so a reader that takes all that
    // follows "error=" gets the message whole, even if it contains "; " or an equals sign.
    model->setMessage(QStringLiteral("first; second=third"));
    EXPECT_EQ(model->scriptStatus(), QStringLiteral("idle; session=none; triggers=; batteryCutoff=false; "
                                                    "screen=false; drives=false; error=first; second=third"));
}

TEST_F(SessionModelTest, EveryAssignmentOfAPublishedFieldIsAnnounced) {
    make();
    int changed = 0;
    QObject::connect(model.get(), &SessionModel::changed, [&changed] { ++changed; });
    // The same text is set twice and counts twice: the signal reports an assignment, not a
    // difference. Receivers must therefore cope with a signal after which nothing looks different.
    model->setShortcutMessage(QStringLiteral("taken"));
    model->setShortcutMessage(QStringLiteral("taken"));
    EXPECT_EQ(changed, 2);
    EXPECT_EQ(model->shortcutMessage(), QStringLiteral("taken"));
    tick();
    EXPECT_GT(changed, 2);
}

// --- Helper setup ---

TEST_F(SessionModelTest, SetUpHelperWithTheHelperAnsweringInstallsNothing) {
    // The helper is asked first, and since it answers, no administrator prompt is needed. The
    // notice is the same as after a real installation.
    make();
    await(model->setUpHelper());
    EXPECT_EQ(fakes.installScriptsRun(), 0);
    EXPECT_EQ(model->notice(), QStringLiteral("Setup complete. Your switches are ready."));
    EXPECT_TRUE(model->helperReady());
    EXPECT_EQ(didChangeCalls, 1);
}

TEST_F(SessionModelTest, AfterInstallingTheHelperIsAskedUntilItAnswers) {
    struct Case {
        const char *name;
        int silentChecks;  // availability checks after the install that fail
        bool succeeds;
        std::size_t pauses;
    };
    // The model checks, then pauses 100 milliseconds before it checks again. Nine silent checks
    // mean nine pauses, and the tenth check succeeds. After 30 pauses, three seconds in all, it
    // gives up and reports that the helper did not start.
    const Case cases[] = {
        {"answers on the 10th check", 9, true, 9},
        {"answers on the 30th check", 29, true, 29},
        {"never answers", 1000, false, 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSessionParts local;
        int silent = c.silentChecks;
        local.helper->handler = [&](const QString &) -> test::FakePowerHelper::Answer {
            // The order of the two conditions matters. Before the installation the first one is
            // true and the counter is left alone, so only checks made after it use up the silent
            // ones.
            if (local.installRunner->calls.isEmpty() || silent-- > 0) return PowerControlError::helperUnavailable();
            return QStringLiteral("OK 2");
        };
        auto subject = local.makeModel();
        const WallTime before = local.clock.now();
        await(subject->setUpHelper());
        EXPECT_EQ(local.installScriptsRun(), 1);
        EXPECT_EQ(local.pauses.size(), c.pauses);
        // The pauses move the hand clock and not real time, so even the row that never answers
        // runs at once.
        EXPECT_EQ(local.clock.now() - before, static_cast<long>(c.pauses) * 100ms);
        EXPECT_EQ(subject->helperReady(), c.succeeds);
        if (c.succeeds) {
            EXPECT_EQ(subject->message(), std::nullopt);
        } else {
            EXPECT_EQ(subject->message(), HelperInstallationError::failed(
                                              QStringLiteral("The helper did not start. Try Set Up Helper again."))
                                              .message());
        }
    }
}

TEST_F(SessionModelTest, ACancelledSetupIsReported) {
    make();
    helperMissingUntilInstalled();
    // The installer was cancelled, which is a decision and not a fault, so it has a message of its
    // own. The model must be free again afterwards to let the user try once more.
    fakes.installRunner->handler = [](const FakePowerProcessRunner::Call &) { return PowerProcessResult{126, {}}; };
    await(model->setUpHelper());
    EXPECT_EQ(model->message(), PowerControlError::cancelled().message());
    EXPECT_FALSE(model->helperReady());
    EXPECT_FALSE(model->isBusy());
}

// --- Quit and uninstall ---

TEST_F(SessionModelTest, QuitGivesSleepBackAndWaitsForTheDrives) {
    make();
    tick();
    start(SessionMode::indefinite);
    helperCalls().clear();
    // The drive worker does not finish within its two seconds. That does not hold up the quit; it
    // only leaves a warning about the file that may remain on the drive.
    fakes.driveWorker->finishResult = false;
    EXPECT_TRUE(await(model->prepareToQuit()));
    EXPECT_THAT(helperCalls(), ElementsAre("ping", "normal"));
    EXPECT_FALSE(fakes.helper->sleepDisabled);
    EXPECT_EQ(model->manualSession(), std::nullopt);
    EXPECT_THAT(fakes.driveWorker->finishTimeouts, ElementsAre(2.0));
    EXPECT_EQ(model->cleanupWarning(), cleanupWarning);
    // The two calls are those of the tick and of the start before it.
    EXPECT_EQ(didChangeCalls, 2) << "quit itself announces nothing through didChange";

    // Frozen from now on.
    helperCalls().clear();
    // After a successful quit the loop and the commands do nothing more. Otherwise a late tick or
    // start could take a new lease just as the application goes away, and nobody would be there to
    // give it back.
    tickAfter(30s);
    await(model->startSession(SessionMode::indefinite));
    EXPECT_THAT(helperCalls(), IsEmpty());
}

// Here sleep was disabled from outside and the model owns nothing, so it neither asks for normal
// sleep nor warns. A stop in the same situation would restore it, because there the user asks for
// exactly that.
TEST_F(SessionModelTest, QuitWithoutALeaseSendsNothingAndLeavesAnOutsideSettingAlone) {
    make();
    fakes.helper->sleepDisabled = true;
    tick();
    EXPECT_TRUE(await(model->prepareToQuit()));
    EXPECT_THAT(helperCalls(), IsEmpty());
    EXPECT_TRUE(fakes.helper->sleepDisabled);
    EXPECT_THAT(fakes.driveWorker->finishTimeouts, ElementsAre(2.0));
    EXPECT_EQ(model->cleanupWarning(), std::nullopt);
}

// The request fails, but the reading after it shows normal sleep. What a quit has to ensure is
// already the case, so it is allowed and reports nothing.
TEST_F(SessionModelTest, QuitWhoseRequestFailsIsAllowedWhenSleepIsNormalAnyway) {
    make();
    tick();
    start(SessionMode::indefinite);
    // Sleep is normal again by the time the helper fails to answer the request.
    fakes.helper->sleepDisabled = false;
    fakes.helper->answers = {QStringLiteral("OK 2"), PowerControlError::commandFailed(QStringLiteral("late"))};
    EXPECT_TRUE(await(model->prepareToQuit()));
    EXPECT_FALSE(model->ownsLease());
    EXPECT_EQ(model->message(), std::nullopt);
}

// Quitting now could leave the computer awake with no application to end it, so the quit returns
// false. The session, the lease and the screen option are all in force again afterwards, as if it
// had not been tried.
TEST_F(SessionModelTest, AQuitThatCannotGiveSleepBackIsRefusedAndTheSessionGoesOn) {
    WorkPreferences stored;
    stored.keepScreenActive = true;
    makeWith(stored);
    tick();
    start(SessionMode::indefinite);
    fakes.helper->failure = PowerControlError::commandFailed(QStringLiteral("x"));
    EXPECT_FALSE(await(model->prepareToQuit()));
    EXPECT_EQ(model->message(), QStringLiteral("Could not end the session: ") +
                                    PowerControlError::commandFailed(QStringLiteral("x")).message());
    EXPECT_TRUE(model->isActive());
    EXPECT_TRUE(model->manualSession().has_value());
    EXPECT_TRUE(model->screen().isEnabled()) << "the options are switched back on";
    EXPECT_FALSE(model->isBusy());

    fakes.helper->failure.reset();
    helperCalls().clear();
    // A refused quit must also lift the freeze on the loop. The renewal 20 seconds later shows
    // that it did; without it the helper would restore sleep in the middle of the session.
    tickAfter(20s);
    EXPECT_THAT(helperCalls(), ElementsAre("lease")) << "the loop resumed and renews the lease";
}

// Only a reading of normal sleep lets a quit go on after a failed give-back; unknown is not enough.
TEST_F(SessionModelTest, AQuitWhoseGiveBackAndFollowUpReadBothFailIsRefused) {
    make();
    tick();
    start(SessionMode::indefinite);
    // The setting cannot be read at all, so neither the request nor the read after it can succeed.
    fakes.toolRunner->launchFailure = PowerControlError::commandFailed(QStringLiteral("no tool"));
    EXPECT_FALSE(await(model->prepareToQuit()));
    EXPECT_EQ(model->systemState(), std::nullopt);
    EXPECT_EQ(model->message(), QStringLiteral("Could not end the session: ") +
                                    PowerControlError::commandFailed(QStringLiteral("no tool")).message());
    EXPECT_TRUE(model->ownsLease());
    EXPECT_TRUE(model->manualSession().has_value()) << "the session goes on";
    EXPECT_FALSE(model->isBusy());

    fakes.toolRunner->launchFailure.reset();
    helperCalls().clear();
    tickAfter(20s);
    // Once the setting can be read again the loop renews the lease it still owns, and the model is
    // active again without any action by the user.
    EXPECT_THAT(helperCalls(), ElementsAre("lease"));
    EXPECT_TRUE(model->isActive());
}

// The stored record goes with the application, so a later installation starts with the defaults.
// The preferences in memory are left alone, as the model still runs until the application quits.
// The handler plays the part of the script that restores sleep, which is why no lease is owned
// afterwards.
TEST_F(SessionModelTest, UninstallRemovesTheStoredPreferences) {
    WorkPreferences stored;
    stored.triggers = {chargerRule()};
    makeWith(stored);
    tick();
    start(SessionMode::indefinite);
    ASSERT_TRUE(fakes.defaults->values.contains(QString::fromLatin1(workPreferencesKey)));
    fakes.installRunner->handler = [this](const FakePowerProcessRunner::Call &) {
        fakes.helper->sleepDisabled = false;  // the script restores sleep first
        return PowerProcessResult{0, {}};
    };
    EXPECT_TRUE(await(model->uninstall()));
    EXPECT_EQ(model->systemState(), SleepState::normal);
    EXPECT_FALSE(model->ownsLease());
    EXPECT_FALSE(model->helperReady());
    EXPECT_FALSE(fakes.defaults->values.contains(QString::fromLatin1(workPreferencesKey)));
    EXPECT_EQ(model->preferences().triggers.size(), 1) << "the preferences in memory stay";
    EXPECT_THAT(fakes.driveWorker->finishTimeouts, ElementsAre(2.0));
}

// An uninstall that is cancelled at the prompt has to leave no trace: the session is active, the
// option on, the record still stored, and the loop goes on renewing.
TEST_F(SessionModelTest, ACancelledUninstallKeepsEverythingRunning) {
    WorkPreferences stored;
    stored.keepScreenActive = true;
    makeWith(stored);
    tick();
    start(SessionMode::indefinite);
    fakes.installRunner->results = {PowerProcessResult{126, {}}};
    EXPECT_FALSE(await(model->uninstall()));
    EXPECT_EQ(model->message(), PowerControlError::cancelled().message());
    EXPECT_TRUE(model->isActive());
    EXPECT_TRUE(model->screen().isEnabled());
    EXPECT_TRUE(fakes.defaults->values.contains(QString::fromLatin1(workPreferencesKey)));
    helperCalls().clear();
    tickAfter(20s);
    EXPECT_THAT(helperCalls(), ElementsAre("lease"));
}

}  // namespace

// --- Process sessions ---

namespace {

// A real child process of the test, ended and reaped by hand.
struct ChildProcess {
    // The fork happens while the members are initialised, so two processes run the constructor
    // body. In the child the value is 0: it waits for a signal there and never returns into the
    // test, where it would run the remaining tests a second time. It leaves through _exit so that
    // no exit handlers of the parent run in it.
    pid_t pid = ::fork();
    ChildProcess() {
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~ChildProcess() { end(); }
    void end() {
        // Makes end() harmless when called again, as the destructor does after a test has ended
        // the child itself. It also covers a failed fork, which gives -1: a signal sent to 0 or -1
        // would go to the whole process group or to every process the user may signal.
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // Once reaped, the number may be given to another process, so it must not be signalled
        // again.
        pid = 0;
    }
    // Call it while the child is still there, since opening needs a live process. If opening
    // failed, the result would hold the other alternative and std::get would throw, which fails
    // the test at this point.
    std::shared_ptr<ProcessHandle> handle() const {
        auto opened = ProcessHandle::open(pid, ::getuid());
        return std::get<std::shared_ptr<ProcessHandle>>(opened);
    }
};

}  // namespace

// The hour without an ending shows that the session has no hidden time limit. The clock is not
// moved after the child has ended and the test runs no tick, so the ending can come only from the
// watch on the process.
TEST_F(SessionModelTest, AProcessSessionLastsWhileItsProcessRunsAndEndsInTheTickThatGivesSleepBack) {
    make();
    tick();
    ChildProcess make_;
    await(model->startProcessSession(make_.handle(), QStringLiteral("make")));
    ASSERT_TRUE(model->manualSession().has_value());
    EXPECT_TRUE(model->isActive());
    EXPECT_EQ(model->title(), QStringLiteral("While make runs"));
    EXPECT_EQ(model->countdown(), std::nullopt);
    EXPECT_TRUE(model->scriptStatus().startsWith(QStringLiteral("active; session=While make runs; ")));
    helperCalls().clear();

    tickAfter(1h);
    EXPECT_TRUE(model->manualSession().has_value()) << "no time limit was given";
    helperCalls().clear();
    make_.end();  // ended and reaped: its pid is free for anybody now
    // The ending is seen through the process's descriptor: the watch runs a tick by itself.
    ASSERT_TRUE(test::processEventsUntil([&] { return !model->manualSession().has_value(); }, 10s));
    EXPECT_EQ(model->notice(), QStringLiteral("make finished."));
    EXPECT_THAT(helperCalls(), ElementsAre("ping", "normal"));
    EXPECT_FALSE(model->ownsLease());
}

// The child is still running when the two minutes are over, so here the deadline alone ends the
// session and the notice is that of a timer. With both conditions set, the first to be met
// decides.
TEST_F(SessionModelTest, AProcessSessionWithMinutesEndsAtItsDeadlineCountedFromTheLease) {
    make();
    tick();
    ChildProcess sleeper;
    await(model->startProcessSession(sleeper.handle(), QStringLiteral("sleep"), 2));
    ASSERT_TRUE(model->manualSession().has_value());
    EXPECT_EQ(model->countdown(), QStringLiteral("2:00"));
    EXPECT_EQ(model->detail(), QStringLiteral("2:00 remaining"));
    tickAfter(2min - 1s);
    EXPECT_TRUE(model->manualSession().has_value());
    tickAfter(1s);
    EXPECT_EQ(model->manualSession(), std::nullopt);
    EXPECT_EQ(model->notice(), QStringLiteral("Your timer finished."));
    EXPECT_FALSE(model->ownsLease());
}

TEST_F(SessionModelTest, AProcessThatEndedBeforeTheLeaseStartsNoSession) {
    make();
    tick();
    ChildProcess gone;
    // The handle is opened while the child is alive and kept past its end. The model can then tell
    // that this very process is gone, although the start received a handle that looked valid when
    // it was made.
    const std::shared_ptr<ProcessHandle> handle = gone.handle();
    gone.end();
    await(model->startProcessSession(handle, QStringLiteral("make")));
    EXPECT_EQ(model->manualSession(), std::nullopt);
    EXPECT_EQ(model->message(), QStringLiteral("make finished."));
    EXPECT_FALSE(model->ownsLease());

    ChildProcess running;
    // The optional time limit obeys the same bounds as a timed session, so half a minute is
    // refused even though the process is running.
    await(model->startProcessSession(running.handle(), QStringLiteral("make"), 0.5));
    EXPECT_EQ(model->manualSession(), std::nullopt);
    EXPECT_EQ(model->message(), QStringLiteral("Choose between 1 minute and 7 days."));
}
