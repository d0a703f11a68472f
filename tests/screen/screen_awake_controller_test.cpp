/*
 * Tests the controller that keeps the screen active, with fakes in place of the system's
 * assertions and timers, so a timer pass happens only when a test fires it. The rule behind most
 * checks is that the controller is on exactly while it holds one assertion and one timer. The
 * fixture scripts the answers about the session and counts the changed signals. One table goes
 * through the ways in which switching on can fail, another through what an observer sees at the
 * single signal of each operation. The remaining tests cover late timers, destruction and a
 * scheduler that throws.
 */
#include "fakes/fake_screen_awake_assertions.h"
#include "fakes/fake_screen_awake_scheduler.h"
#include "screen/screen_awake_controller.h"
#include "screen/screen_awake_error.h"
#include "screen_test_printers.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace nocturo {
namespace {

using test::FakeScreenAwakeAssertions;
using test::FakeScreenAwakeScheduler;

// The expected sentences are written out here, not taken from the controller, so a change of
// wording fails a test. They must stay above announcementRows, which copies them during static
// initialisation.
const QString lockedText = QStringLiteral("Unlock this computer and return to this session before keeping the screen active.");
const QString unavailableText = QStringLiteral(
    "This desktop does not provide the screen inactivity control. Screen active mode is off.");
// Shown when a mode that was on is lost; lockedText is for a refusal to switch on.
const QString explanation = QStringLiteral(
    "Screen active mode turned off because this computer locked, changed session, or its display went to sleep.");

class ScreenAwakeControllerTest : public ::testing::Test {
protected:
    // Shared with the controller, so tests can still look at the fakes after controller.reset().
    std::shared_ptr<FakeScreenAwakeAssertions> assertions = std::make_shared<FakeScreenAwakeAssertions>();
    std::shared_ptr<FakeScreenAwakeScheduler> scheduler = std::make_shared<FakeScreenAwakeScheduler>();
    // Answers of isSessionActive() in order; the last one repeats.
    std::deque<bool> sessionAnswers{true};
    int sessionQueries = 0;
    int changes = 0;
    // Declared after the fields that its callbacks touch, so it is destroyed before them.
    std::unique_ptr<ScreenAwakeController> controller;

    void SetUp() override {
        controller = std::make_unique<ScreenAwakeController>(
            assertions, scheduler,
            [this] {
                ++sessionQueries;
                const bool answer = sessionAnswers.front();
                // The last answer is never removed, so front() stays valid as long as a test does
                // not assign an empty list. With {true, false} the first query gives true, and the
                // second and later ones give false.
                if (sessionAnswers.size() > 1) sessionAnswers.pop_front();
                return answer;
            },
            false);
        // Connected after construction, so changes counts only what happens from then on.
        QObject::connect(controller.get(), &ScreenAwakeController::changed, [this] { ++changes; });
    }

    void enable() {
        controller->setEnabled(true);
        // A failing ASSERT leaves only this helper, not the calling test, but the failure is
        // recorded together with the controller's message.
        ASSERT_TRUE(controller->isEnabled()) << controller->message().value_or(QString()).toStdString();
    }

    // isEnabled exactly while one assertion and one timer are held, and nothing else is held.
    void expectHolds(bool on) {
        // These are current holdings. scheduler->timers, assertions->created and
        // assertions->released also tell of the past, which is why other tests read those.
        EXPECT_EQ(controller->isEnabled(), on);
        EXPECT_EQ(assertions->live.size(), on ? 1u : 0u);
        EXPECT_EQ(scheduler->liveTimers(), on ? 1 : 0);
    }
};

TEST_F(ScreenAwakeControllerTest, EnablingHoldsOneAssertionReportsOnceAndSchedulesTwentySeconds) {
    enable();
    expectHolds(true);
    // The first report belongs to switching on itself; the timer adds further ones.
    EXPECT_EQ(assertions->activityReports, 1);
    ASSERT_EQ(scheduler->timers.size(), 1u);
    EXPECT_DOUBLE_EQ(scheduler->timers[0]->seconds, 20.0);
    EXPECT_FALSE(controller->message().has_value());
    EXPECT_EQ(sessionQueries, 2);  // before and after creating the assertion
    EXPECT_GT(changes, 0);
}

TEST_F(ScreenAwakeControllerTest, LockedSessionRefusesWithoutCreatingAnAssertion) {
    sessionAnswers = {false};
    controller->setEnabled(true);
    expectHolds(false);
    // The session is asked before the assertion is created, so a refusal leaves nothing to
    // release.
    EXPECT_EQ(assertions->created, 0);
    EXPECT_EQ(controller->message(), lockedText);
}

TEST_F(ScreenAwakeControllerTest, EnablingTwiceKeepsOneAssertionAndOneTimer) {
    enable();
    controller->setEnabled(true);
    expectHolds(true);
    EXPECT_EQ(assertions->created, 1);
    EXPECT_EQ(scheduler->timers.size(), 1u);
    // The second call is no extra activity report either.
    EXPECT_EQ(assertions->activityReports, 1);
}

TEST_F(ScreenAwakeControllerTest, EnablingAgainWhileOnKeepsItsMessageUntouched) {
    // A message can only exist while off; enabling while on must not even clear an absent one
    // through a needless change.
    enable();
    const int before = changes;
    controller->setEnabled(true);
    EXPECT_EQ(changes, before);
}

struct EnableFailureRow {
    const char *name;
    // An empty failure lets the fake's call succeed.
    std::optional<ScreenAwakeError> createFailure;
    std::optional<ScreenAwakeError> activityFailure;
    std::deque<bool> sessionAnswers;
    const char *message;
    // How many assertions exist by the time of the failure. The same number must have been
    // released afterwards.
    int assertionsCreated;
};

void PrintTo(const EnableFailureRow &row, std::ostream *out) { *out << row.name; }

class ScreenAwakeEnableFailure : public ScreenAwakeControllerTest,
                                 public ::testing::WithParamInterface<EnableFailureRow> {};

TEST_P(ScreenAwakeEnableFailure, SwitchesOffReleasesTheAssertionAndShowsOneMessage) {
    const EnableFailureRow &row = GetParam();
    assertions->createFailure = row.createFailure;
    assertions->activityFailure = row.activityFailure;
    sessionAnswers = row.sessionAnswers;

    controller->setEnabled(true);

    expectHolds(false);
    EXPECT_EQ(assertions->created, row.assertionsCreated);
    EXPECT_EQ(assertions->released.size(), static_cast<size_t>(row.assertionsCreated));
    // timers also keeps cancelled entries, so 0 means that none was made: scheduling comes after
    // the assertion, the second look at the session and the first activity report.
    EXPECT_EQ(scheduler->timers.size(), 0u);
    EXPECT_EQ(controller->message(), QString::fromUtf8(row.message));
}

// When creating fails there is nothing to release, hence 0. The other rows fail one step later,
// with 1 assertion to give back. In LockedWhileCreating the first query passes, the assertion is
// made, and the second query finds the session locked.
INSTANTIATE_TEST_SUITE_P(
    Rows, ScreenAwakeEnableFailure,
    ::testing::Values(
        EnableFailureRow{"NegativeKernelStatus", ScreenAwakeError::assertionFailed(-536870199), std::nullopt, {true},
                         "The system could not keep the display awake (error -536870199).", 0},
        EnableFailureRow{"PositiveStatus", ScreenAwakeError::assertionFailed(5), std::nullopt, {true},
                         "The system could not keep the display awake (error 5).", 0},
        EnableFailureRow{"NoActivityCall", std::nullopt, ScreenAwakeError::activityUnavailable(), {true},
                         "This desktop does not provide the screen inactivity control. Screen active mode "
                         "is off.",
                         1},
        EnableFailureRow{"ActivityFailed", std::nullopt, ScreenAwakeError::activityFailed(-13), {true},
                         "The system could not postpone screen inactivity (error -13). Screen active mode is off.", 1},
        EnableFailureRow{"LockedWhileCreating", std::nullopt, std::nullopt, {true, false},
                         "Unlock this computer and return to this session before keeping the screen active.", 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScreenAwakeControllerTest, DisablingClearsAPreviousMessage) {
    assertions->activityFailure = ScreenAwakeError::activityUnavailable();
    controller->setEnabled(true);
    ASSERT_EQ(controller->message(), unavailableText);

    // The failure has already switched the mode off, yet this call still has to clear the message.
    controller->setEnabled(false);
    expectHolds(false);
    EXPECT_FALSE(controller->message().has_value());
}

TEST_F(ScreenAwakeControllerTest, EnablingAfterAFailureClearsTheOldMessage) {
    sessionAnswers = {false};
    controller->setEnabled(true);
    ASSERT_EQ(controller->message(), lockedText);

    sessionAnswers = {true};
    enable();
    EXPECT_FALSE(controller->message().has_value());
}

TEST_F(ScreenAwakeControllerTest, LockNotificationWhileOnReleasesStopsTheTimerAndExplains) {
    enable();
    controller->sessionBecameInactive();
    expectHolds(false);
    // The fake numbers its assertions from 1, so this names the one that enable() created.
    EXPECT_EQ(assertions->released, std::vector<std::uint32_t>{1});
    EXPECT_EQ(controller->message(), explanation);
}

TEST_F(ScreenAwakeControllerTest, LockNotificationWhileOffChangesNothing) {
    sessionAnswers = {false};
    controller->setEnabled(true);  // leaves a message to be kept
    const int before = changes;

    controller->sessionBecameInactive();

    expectHolds(false);
    EXPECT_EQ(changes, before);
    // The refusal's message must not be replaced by the explanation, since no running mode was
    // lost.
    EXPECT_EQ(controller->message(), lockedText);
    EXPECT_TRUE(assertions->released.empty());
}

TEST_F(ScreenAwakeControllerTest, TimerPassReportsActivityWhileTheSessionIsActive) {
    enable();
    scheduler->fireLive();
    scheduler->fireLive();
    expectHolds(true);
    // One report from switching on and one from each of the two passes.
    EXPECT_EQ(assertions->activityReports, 3);
}

TEST_F(ScreenAwakeControllerTest, TimerPassFindingTheSessionInactiveSwitchesOffWithTheExplanation) {
    enable();
    sessionAnswers = {false};
    scheduler->fireLive();
    expectHolds(false);
    EXPECT_EQ(controller->message(), explanation);
    // Still the one from switching on: a pass asks about the session first and reports nothing
    // once it is inactive.
    EXPECT_EQ(assertions->activityReports, 1);
}

TEST_F(ScreenAwakeControllerTest, FailingActivityReportOnATimerPassSwitchesOff) {
    enable();
    // Set only after enable(), which makes a report of its own and would fail otherwise.
    assertions->activityFailure = ScreenAwakeError::activityFailed(-110);
    scheduler->fireLive();
    expectHolds(false);
    EXPECT_EQ(controller->message(),
              QStringLiteral("The system could not postpone screen inactivity (error -110). Screen active mode is off."));
}

TEST_F(ScreenAwakeControllerTest, LateTimerFiringAfterStopOrDestructionDoesNothing) {
    enable();
    controller->stop();
    // The fake keeps cancelled timers in its list, so their actions can still be run by hand.
    const auto timer = scheduler->timers.at(0);
    timer->action();  // a firing already queued when the timer was cancelled
    expectHolds(false);
    EXPECT_EQ(assertions->activityReports, 1);
    // Both queries come from enable(); the late firing must return before it even asks about the
    // session.
    EXPECT_EQ(sessionQueries, 2);

    enable();
    const auto second = scheduler->timers.at(1);
    controller.reset();
    second->action();  // the action holds the controller weakly
    // Two times switching on give two reports. A third would mean that the action still ran its
    // pass after the controller was destroyed.
    EXPECT_EQ(assertions->activityReports, 2);
}

TEST_F(ScreenAwakeControllerTest, StopAndTerminationSwitchOffWithoutAMessage) {
    controller->stop();  // safe while off
    expectHolds(false);

    enable();
    controller->stop();
    expectHolds(false);
    EXPECT_FALSE(controller->message().has_value());

    enable();
    controller->applicationWillTerminate();
    expectHolds(false);
    EXPECT_FALSE(controller->message().has_value());
    // One release for each time the mode was on, in order; the first stop, made while off,
    // released nothing.
    EXPECT_EQ(assertions->released, (std::vector<std::uint32_t>{1, 2}));
}

// What an observer sees at one announcement.
struct Seen {
    // Values are copied at the moment of the signal, because the controller's state may have
    // changed by the time the test checks them.
    bool enabled;
    std::optional<QString> message;
    std::size_t assertions;
    int timers;
};

// Declared ahead because the types form a circle: Step takes the fixture, the row holds Steps, and
// the fixture is parameterised by the row.
class ScreenAwakeAnnouncements;
using Step = std::function<void(ScreenAwakeAnnouncements &)>;

struct AnnouncementRow {
    const char *name;
    // Brings the controller into its starting state, unobserved; may be empty.
    Step before;
    // The one operation that must announce exactly once.
    Step act;
    bool enabled;
    std::optional<QString> message;
};

void PrintTo(const AnnouncementRow &row, std::ostream *out) {
    *out << row.name;
}

// The fixture's members are protected, while the steps are lambdas outside the class, so these
// public methods give them access.
class ScreenAwakeAnnouncements : public ScreenAwakeControllerTest,
                                 public ::testing::WithParamInterface<AnnouncementRow> {
public:
    void switchOn() { enable(); }
    void answerSession(std::deque<bool> answers) { sessionAnswers = std::move(answers); }
    FakeScreenAwakeAssertions &fakeAssertions() { return *assertions; }
    FakeScreenAwakeScheduler &fakeScheduler() { return *scheduler; }
    ScreenAwakeController &screen() { return *controller; }
};

TEST_P(ScreenAwakeAnnouncements, EachOperationAnnouncesOneFinishedState) {
    const AnnouncementRow &row = GetParam();
    // Runs before the observer is connected, so its own signals are not counted. Calling an empty
    // std::function would throw, hence the check.
    if (row.before) row.before(*this);
    std::vector<Seen> seen;
    QObject::connect(controller.get(), &ScreenAwakeController::changed, [&] {
        seen.push_back(
            {controller->isEnabled(), controller->message(), assertions->live.size(), scheduler->liveTimers()});
    });

    row.act(*this);

    // Fails on silence as well as on a signal for a half-finished state. It must be an ASSERT,
    // since seen[0] is read next.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].enabled, row.enabled);
    EXPECT_EQ(seen[0].message, row.message);
    // The invariant holds at the announcement itself: on exactly while one assertion and one
    // timer are held.
    EXPECT_EQ(seen[0].assertions, row.enabled ? 1u : 0u);
    EXPECT_EQ(seen[0].timers, row.enabled ? 1 : 0);
}

const Step switchOn = [](ScreenAwakeAnnouncements &t) { t.switchOn(); };
const Step setOn = [](ScreenAwakeAnnouncements &t) { t.screen().setEnabled(true); };
const Step timerPass = [](ScreenAwakeAnnouncements &t) { t.fakeScheduler().fireLive(); };

// A row reads as: starting step, observed step, then the state and message expected at the signal.
// In SwitchingOffClearsAMessage the starting step is a refused attempt that leaves lockedText, so
// the observed signal comes from a message going away while the mode was off all along.
const AnnouncementRow announcementRows[] = {
    {"SwitchingOn", {}, setOn, true, std::nullopt},
    {"SwitchingOnWhileLocked", [](ScreenAwakeAnnouncements &t) { t.answerSession({false}); }, setOn, false, lockedText},
    {"SwitchingOnWithoutActivity",
     [](ScreenAwakeAnnouncements &t) { t.fakeAssertions().activityFailure = ScreenAwakeError::activityUnavailable(); },
     setOn, false, unavailableText},
    {"StopWhileOn", switchOn, [](ScreenAwakeAnnouncements &t) { t.screen().stop(); }, false, std::nullopt},
    {"SwitchingOffClearsAMessage",
     [](ScreenAwakeAnnouncements &t) {
         t.answerSession({false});
         t.screen().setEnabled(true);
     },
     [](ScreenAwakeAnnouncements &t) { t.screen().setEnabled(false); }, false, std::nullopt},
    {"LockNotification", switchOn, [](ScreenAwakeAnnouncements &t) { t.screen().sessionBecameInactive(); }, false,
     explanation},
    {"TimerFindsTheSessionGone",
     [](ScreenAwakeAnnouncements &t) {
         t.switchOn();
         t.answerSession({false});
     },
     timerPass, false, explanation},
    {"TimerReportFails",
     [](ScreenAwakeAnnouncements &t) {
         // Switching on has to come first, because its own report would meet the failure and the
         // timer would never exist.
         t.switchOn();
         t.fakeAssertions().activityFailure = ScreenAwakeError::activityFailed(-5);
     },
     timerPass, false,
     QStringLiteral("The system could not postpone screen inactivity (error -5). Screen active mode is off.")},
};

INSTANTIATE_TEST_SUITE_P(Rows, ScreenAwakeAnnouncements, ::testing::ValuesIn(announcementRows),
                         [](const auto &info) { return std::string(info.param.name); });

// A scheduler that cannot make its timer.
class ThrowingScheduler final : public ScreenAwakeTimerScheduling {
public:
    std::unique_ptr<ScreenAwakeTimerCancelling> schedule(double, std::function<void()>) override {
        throw std::runtime_error("no timer");
    }
};

// Builds its own controller, as the fixture's always gets the working scheduler. Unlike a
// ScreenAwakeError, which ends up as a message, this exception reaches the caller, and assertion
// 1, already made by then, must be released on the way out.
TEST(ScreenAwakeControllerScheduling, ATimerThatCannotBeMadeLeavesNoAssertionBehind) {
    auto assertions = std::make_shared<FakeScreenAwakeAssertions>();
    ScreenAwakeController controller(
        assertions, std::make_shared<ThrowingScheduler>(), [] { return true; }, false);
    EXPECT_THROW(controller.setEnabled(true), std::runtime_error);
    EXPECT_FALSE(controller.isEnabled());
    EXPECT_TRUE(assertions->live.empty());
    EXPECT_EQ(assertions->released, std::vector<std::uint32_t>{1});
}

TEST_F(ScreenAwakeControllerTest, DestructionReleasesTheAssertionAndCancelsTheTimer) {
    enable();
    // No stop() comes first: the destructor alone has to give everything back.
    controller.reset();
    EXPECT_TRUE(assertions->live.empty());
    EXPECT_EQ(scheduler->liveTimers(), 0);
}

TEST(ScreenAwakeErrorTest, MessagesAreTheFixedSentences) {
    EXPECT_EQ(ScreenAwakeError::assertionFailed(-1).message(),
              QStringLiteral("The system could not keep the display awake (error -1)."));
    // The largest signed 32-bit value must appear in full, just as the negative one above keeps
    // its sign.
    EXPECT_EQ(ScreenAwakeError::activityFailed(2147483647).message(),
              QStringLiteral("The system could not postpone screen inactivity (error 2147483647). Screen active mode is off."));
    EXPECT_EQ(ScreenAwakeError::inactiveSession().message(), lockedText);
    EXPECT_EQ(ScreenAwakeError::activityUnavailable().message(), unavailableText);
    // what() must carry the same sentence as message(), as UTF-8 bytes.
    EXPECT_STREQ(ScreenAwakeError::inactiveSession().what(), lockedText.toUtf8().constData());
    EXPECT_EQ(ScreenAwakeController::inactiveSessionExplanation(), explanation);
}

}  // namespace
}  // namespace nocturo
