// The application shell on a model over fakes: the tray item's texts, the menu, refusals, the quit
// and uninstall conversations, a second instance.
#include "automation/automation_bridge.h"
#include "automation/automation_command_request.h"
#include "automation/automation_interface_error.h"
#include "automation/automation_log.h"
#include "drives/drives_log.h"
#include "install/install_log.h"
#include "monitor/monitor_log.h"
#include "notify/dbus_notifications.h"
#include "notify/notification_preferences.h"
#include "notify/notify_log.h"
#include "power/power_log.h"
#include "screen/screen_log.h"
#include "session/session_log.h"
#include "ui/ui_log.h"
#include "support/install_layout.h"
#include "ui/popover_window.h"
#include "ui/status_icon.h"
#include "ui/status_item.h"
#include "ui/status_notifier_item.h"
#include "ui/ui_fixture.h"
#include "ui/work_popover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QMenu>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

using namespace nocturo;
using namespace nocturo::test;
using namespace std::chrono_literals;

namespace {

struct MenuLine {
    QString title;
    bool enabled;
    bool operator==(const MenuLine &) const = default;
};

// GoogleTest finds this by the type of its argument, so it must stay in MenuLine's namespace.
// Without it a failed menu comparison would print raw bytes instead of titles.
void PrintTo(const MenuLine &line, std::ostream *out) {
    *out << '"' << line.title.toStdString() << "\" " << (line.enabled ? "enabled" : "disabled");
}

// Emits aboutToShow by hand, so that titles and enabled states are brought up to date without the
// menu appearing. A separator has no title worth comparing and is listed as "-".
std::vector<MenuLine> menuLines(AppDelegate &delegate) {
    emit delegate.menu()->aboutToShow();
    std::vector<MenuLine> lines;
    for (QAction *action : delegate.menu()->actions())
        lines.push_back({action->isSeparator() ? QStringLiteral("-") : action->text(), action->isEnabled()});
    return lines;
}

// Keeps the model busy: the next helper request stays open until release().
struct BusyModel {
    FakeSessionParts &fakes;
    SessionModel &model;

    // The order matters. The helper is held first, so that the request of the session started next
    // stays unanswered. The wait asks for a pending request as well as for isBusy(), because the
    // model may be busy before its request has reached the helper.
    explicit BusyModel(FakeSessionParts &f, SessionModel &m) : fakes(f), model(m) {
        fakes.helper->hold();
        startDetached([&m]() -> QCoro::Task<void> { co_await m.startSession(SessionMode::indefinite, 60); });
        EXPECT_TRUE(processEventsUntil([&] { return model.isBusy() && fakes.helper->pending() > 0; }));
    }
    // Lets the held request through and waits for the model to settle. Code after the scope meets
    // an idle model, on which the change started in the constructor has taken effect.
    ~BusyModel() {
        fakes.helper->release();
        settled(model);
    }
};

class AppDelegateTest : public DelegateFixture {};

}  // namespace

// Checks what a plain launch leaves behind without any further event: tray item, popover, a helper
// that is ready and three registered shortcuts. "pill" is the symbol at rest; with a session
// running it becomes "pill.fill".
TEST_F(AppDelegateTest, LaunchShowsTheReadyStateAndOpensThePopover) {
    auto delegate = makeDelegate();
    EXPECT_TRUE(delegate->isPopoverShown());
    ASSERT_NE(delegate->statusItem(), nullptr);
    EXPECT_EQ(delegate->statusLabel(), QStringLiteral("Nocturo: ") + delegate->model().title());
    EXPECT_EQ(delegate->statusItem()->toolTip(), delegate->statusLabel());
    EXPECT_EQ(delegate->statusSymbol(), "pill");
    EXPECT_EQ(delegate->popoverWindow()->width(), 430);
    EXPECT_TRUE(delegate->model().helperReady());
    EXPECT_EQ(hotKeys->registered.size(), 3u);
    EXPECT_EQ(delegate->model().shortcutMessage(), std::nullopt);

    // A left click toggles the popover.
    delegate->statusClicked();
    EXPECT_FALSE(delegate->isPopoverShown());
    delegate->statusClicked();
    EXPECT_TRUE(delegate->isPopoverShown());
}

// The same list is read at rest and during a change with a session running. The titles follow the
// session and the screen preference; the enabled flags follow the busy state, so the second list
// shows both changes at once.
TEST_F(AppDelegateTest, MenuTitlesFollowTheStateAndAllButAboutWaitWhileBusy) {
    auto delegate = makeDelegate();
    EXPECT_THAT(menuLines(*delegate),
                testing::ElementsAre(MenuLine{"Start Indefinitely", true}, MenuLine{"Stay Awake for 1 Hour", true},
                                     MenuLine{"Turn Screen Option On", true}, MenuLine{"-", true},
                                     MenuLine{"About Nocturo", true}, MenuLine{"Uninstall Nocturo…", true},
                                     MenuLine{"Quit Nocturo", true}));
    // Bringing the menu up to date is not showing it: GNOME's extension asks for that once, as it
    // first reads the menu, and the popover that opened by itself at launch must stay.
    EXPECT_TRUE(delegate->isPopoverShown()) << "the menu brought up to date, not shown";
    delegate->menu()->popup(QPoint(0, 0));
    EXPECT_FALSE(delegate->isPopoverShown()) << "showing the menu closes the popover";
    delegate->menu()->hide();

    // The session must be running before BusyModel is made: the first title then reads "Stop All
    // Sessions", and the screen preference set below turns the third title to "Off".
    test::await(delegate->model().startSession(SessionMode::indefinite, 60));
    WorkPreferences preferences = delegate->model().preferences();
    preferences.keepScreenActive = true;
    delegate->model().setPreferences(preferences);
    ASSERT_TRUE(delegate->model().isActive());
    {
        BusyModel busy(fakes, delegate->model());
        EXPECT_THAT(menuLines(*delegate),
                    testing::ElementsAre(MenuLine{"Stop All Sessions", false}, MenuLine{"Stay Awake for 1 Hour", false},
                                         MenuLine{"Turn Screen Option Off", false}, MenuLine{"-", true},
                                         MenuLine{"About Nocturo", true}, MenuLine{"Uninstall Nocturo…", false},
                                         MenuLine{"Quit Nocturo", false}));
    }
}

TEST_F(AppDelegateTest, CountdownInTitleAndTooltipOnlyWhenShownAndTimed) {
    auto delegate = makeDelegate();
    SessionModel &model = delegate->model();
    test::await(model.startSession(SessionMode::duration, 1));
    ASSERT_TRUE(model.isActive());
    // 18 s into a session of one minute leaves 60 - 18 = 42 s: " 0:42" in the title, whose leading
    // blank is part of it, and "42 s left" in the tooltip.
    fakes.clock.advance(18s);
    test::await(model.tick());
    // Called directly, so the checks do not depend on when the delegate would refresh the item by
    // itself.
    delegate->updateStatus();
    EXPECT_EQ(delegate->statusTitle(), " 0:42");
    EXPECT_EQ(delegate->statusSymbol(), "pill.fill");
    EXPECT_EQ(delegate->statusItem()->toolTip(), delegate->statusLabel() + ", 42 s left");

    WorkPreferences preferences = model.preferences();
    preferences.showCountdown = false;
    model.setPreferences(preferences);
    delegate->updateStatus();
    EXPECT_EQ(delegate->statusTitle(), "");
    EXPECT_EQ(delegate->statusItem()->toolTip(), delegate->statusLabel());

    // The countdown is switched on again before the indefinite session starts, so the empty title
    // below can come only from a session that has no end.
    preferences.showCountdown = true;
    model.setPreferences(preferences);
    test::await(model.stopAll());
    test::await(model.startSession(SessionMode::indefinite, 60));
    delegate->updateStatus();
    EXPECT_EQ(delegate->statusTitle(), "") << "no countdown without a timed session";
}

// What the panel is sent while a timed session runs with the popover closed: the loop woken only
// when something is due, a new picture and a new tooltip only when what they show changes, which
// above the last minute is once a minute ("29m", "29 min left").
TEST_F(AppDelegateTest, ATimedSessionChangesTheTraysPictureAndTooltipOnceAMinute) {
    fakes.machine.change([](FakeMachine::State &state) { state.batteryPercent.reset(); });
    auto delegate = makeDelegate();
    delegate->statusClicked();  // the popover that opened at launch closes
    ASSERT_FALSE(delegate->isPopoverShown());
    SessionModel &model = delegate->model();
    test::await(model.startSession(SessionMode::duration, 30));
    ASSERT_TRUE(model.isActive());
    // An icon's cacheKey changes when the icon is replaced or altered, so comparing keys shows
    // whether a new picture was set without comparing pixels.
    const auto icon = [&] { return delegate->statusItem()->icon().cacheKey(); };
    const auto toolTip = [&] { return delegate->statusItem()->toolTip(); };
    qint64 shownIcon = icon();
    QString shownToolTip = toolTip();
    int pictures = 0;
    int toolTips = 0;
    int wakes = 0;
    // The loop covers the first ten of the thirty minutes, well before the last one, where the
    // countdown moves by the second.
    const WallTime end = fakes.clock.now() + 10min;
    for (;;) {
        // Jumps from one due time to the next, as the application's timer would, instead of
        // stepping through each second. The loop ends because a tick moves nextDue() forward; if
        // it stayed in place, the loop would go on for ever.
        const std::optional<WallTime> next = model.nextDue();
        ASSERT_TRUE(next.has_value());
        if (*next >= end) break;
        fakes.clock.set(*next + 1ms);  // a timer fires a little late
        test::await(model.tick());
        ++wakes;
        if (icon() != shownIcon) ++pictures;
        if (toolTip() != shownToolTip) ++toolTips;
        shownIcon = icon();
        shownToolTip = toolTip();
    }
    // From "30m" down to "20m" is ten steps, one new picture for each. The tooltip takes the same
    // ten steps, and its last text below confirms the 20.
    EXPECT_EQ(pictures, 10) << "30m, then 29m a second later, then each minute";
    EXPECT_EQ(toolTips, 10);
    EXPECT_EQ(toolTip(), delegate->statusLabel() + QStringLiteral(", 20 min left"));
    // Ten minutes hold thirty renewals at 20 s each, and the first minute step, a second after the
    // start, adds one: 31. The later minute steps fall together with renewals.
    EXPECT_LE(wakes, 31) << "the renewals' wakes, and the first minute step";
}

// The session's desktop, for one test.
struct CurrentDesktop {
    // The old value is saved by the member initialiser, which runs before the body sets the new
    // one.
    explicit CurrentDesktop(const char *desktops) : saved(qgetenv("XDG_CURRENT_DESKTOP")) {
        qputenv("XDG_CURRENT_DESKTOP", desktops);
    }
    ~CurrentDesktop() { qputenv("XDG_CURRENT_DESKTOP", saved); }
    QByteArray saved;
};

// The two rows are opposites. Where the desktop writes labels, the label is "0:42" and the picture
// equals the bare symbol; elsewhere the label is empty and the countdown is drawn into the
// picture.
TEST_F(AppDelegateTest, WhereTheHostWritesALabelTheCountdownIsTheLabelBesideTheBareSymbol) {
    const struct {
        const char *desktops;
        const char *label;
        bool drawn;  // the countdown is in the picture
    } rows[] = {{"ubuntu:GNOME", "0:42", false}, {"XFCE", "", true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.desktops);
        // Declared before the delegate, so the variable is set when the delegate is made and, as
        // locals go in reverse order, still set while the delegate is destroyed.
        CurrentDesktop desktop(row.desktops);
        auto delegate = makeDelegate();
        SessionModel &model = delegate->model();
        test::await(model.startSession(SessionMode::duration, 1));
        fakes.clock.advance(18s);
        test::await(model.tick());
        delegate->updateStatus();
        EXPECT_EQ(delegate->statusCountdownLabel(), row.label);
        EXPECT_EQ(delegate->statusItem()->label(), row.label);
        EXPECT_EQ(delegate->statusItem()->statusNotifierItem().labelGuide(), labelGuideText(row.label));
        EXPECT_EQ(delegate->statusItem()->toolTip(), delegate->statusLabel() + ", 42 s left") << "the tooltip either way";
        // Brought to a fixed format before the comparison, because QImage treats two images of
        // different formats as unequal even when they look the same.
        const QImage picture = delegate->statusItem()->icon().pixmap(22).toImage().convertToFormat(
            QImage::Format_ARGB32_Premultiplied);
        EXPECT_EQ(picture == statusIconImage("pill.fill", std::nullopt, 22), !row.drawn);

        // The delegate is refreshed once more without a session: the label has to disappear, not
        // stay at its last countdown.
        test::await(model.stopAll());
        delegate->updateStatus();
        EXPECT_EQ(delegate->statusItem()->label(), "") << "no countdown, no label";
        delegate->applicationWillTerminate();  // gives the bus name back for the next row
    }
}

// Each new icon, tooltip or label is a signal to the panel, which redraws the item: a timed
// session far from its end sends at most two a minute wherever it runs.
TEST_F(AppDelegateTest, ATimedSessionTellsThePanelAtMostTwiceAMinute) {
    for (const char *desktops : {"GNOME", "KDE"}) {
        SCOPED_TRACE(desktops);
        CurrentDesktop desktop(desktops);
        auto delegate = makeDelegate();
        SessionModel &model = delegate->model();
        test::await(model.startSession(SessionMode::duration, 30));
        // What the start of the session sends is let through before the connections below are
        // made, so it is not counted.
        settled(model);
        processEventsFor(5ms);
        int sent = 0;
        StatusNotifierItem &item = delegate->statusItem()->statusNotifierItem();
        QObject::connect(&item, &StatusNotifierItem::iconChanged, [&] { ++sent; });
        QObject::connect(&item, &StatusNotifierItem::toolTipChanged, [&] { ++sent; });
        QObject::connect(&item, &StatusNotifierItem::labelChanged, [&] { ++sent; });
        // The model is ticked each second, far more often than its timer would. Ticks that change
        // nothing on show must therefore send nothing.
        for (int second = 0; second < 180; ++second) {
            fakes.clock.advance(1s);
            test::await(model.tick());
            processEventsFor(0ms);
        }
        // Two signals a minute for three minutes make six at most. The lower bound of three, one a
        // minute, catches a tray item that has stopped moving altogether.
        EXPECT_LE(sent, 6) << "three minutes";
        EXPECT_GE(sent, 3) << "the countdown still moves";
        test::await(model.stopAll());
        delegate->applicationWillTerminate();
    }
}

TEST_F(AppDelegateTest, EveryActionIsRefusedWhileAChangeIsInProgress) {
    auto delegate = makeDelegate();
    AutomationBridge &bridge = AutomationBridge::shared();
    // One row for each way to ask for a change: the tray and shortcut actions first, then those
    // that scripts use. The beeps column holds which of them also sound when refused; the text is
    // the same for all.
    const struct {
        const char *name;
        std::function<void()> act;
        bool beeps;
    } rows[] = {
        {"toggle", [&] { delegate->toggle(); }, true},
        {"quickHour", [&] { delegate->quickHour(); }, false},
        {"toggleScreen", [&] { delegate->toggleScreen(); }, true},
        {"stopAll", [&] { delegate->stopAll(); }, true},
        {"script start", [&] { bridge.perform(AutomationCommandRequest::start(5)); }, false},
        {"script stop", [&] { bridge.stopSession(); }, true},
        {"script screen", [&] { bridge.setScreen(true); }, false},
        {"script drives", [&] { bridge.setDrives(true); }, false},
        {"script automatic", [&] { bridge.setAutomatic(true); }, false},
    };
    // Made after the rows and kept to the end of the test, so the model is busy for each action
    // and for the uninstall and quit checks that follow.
    BusyModel busy(fakes, delegate->model());
    const WorkPreferences before = delegate->model().preferences();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so that the refusal left by the row before cannot pass for this
        // one's.
        delegate->model().setMessage(std::nullopt);
        const int beeps = recorder->beeps;
        const int requests = static_cast<int>(fakes.helper->calls.size());
        row.act();
        // Gives an action that was wrongly let through time to reach the helper before the calls
        // are counted.
        processEventsFor(5ms);
        EXPECT_EQ(delegate->model().message(), AppDelegate::busyRefusalText());
        EXPECT_EQ(recorder->beeps - beeps, row.beeps ? 1 : 0);
        // Counted against the number before the action, because starting the session has already
        // made calls. A refusal adds none.
        EXPECT_EQ(static_cast<int>(fakes.helper->calls.size()), requests);
    }
    // The rows that switch the screen, the drives and the automatic mode would show up here if
    // they had changed a preference before being refused.
    EXPECT_EQ(delegate->model().preferences(), before);

    // The uninstall item does nothing; a terminate request beeps and is cancelled.
    delegate->model().setMessage(std::nullopt);
    delegate->uninstall();
    // Uninstall is turned away without a sound, a question or a message, unlike the actions above,
    // which leave the refusal text.
    EXPECT_FALSE(delegate->isUninstalling());
    EXPECT_TRUE(recorder->alerts.empty());
    EXPECT_EQ(delegate->model().message(), std::nullopt);
    const int beeps = recorder->beeps;
    EXPECT_EQ(delegate->applicationShouldTerminate(), AppDelegate::TerminateReply::cancel);
    EXPECT_EQ(recorder->beeps, beeps + 1);
    EXPECT_FALSE(delegate->isQuitting());
    // The status is never refused.
    EXPECT_EQ(bridge.status(), delegate->model().scriptStatus());
}

TEST_F(AppDelegateTest, QuitUnderALeaseGivesSleepBackFirst) {
    auto delegate = makeDelegate();
    // quickHour() returns before the session has started, so the test waits until the model is
    // both active and no longer busy. Quitting earlier would be refused.
    delegate->quickHour();
    ASSERT_TRUE(processEventsUntil([&] { return delegate->model().isActive() && !delegate->model().isBusy(); }));
    ASSERT_TRUE(fakes.helper->sleepDisabled);

    delegate->quit();
    EXPECT_TRUE(delegate->isQuitting());
    // The quit has to wait for the helper's answer, which needs the event loop; until that has
    // run, nothing is terminated.
    EXPECT_FALSE(delegate->terminated()) << "the answer is later";
    // The exit is recorded by the fixture and does not end the test program, so the state after it
    // can still be examined.
    ASSERT_TRUE(processEventsUntil([&] { return recorder->exitStatus.has_value(); }));
    EXPECT_EQ(recorder->exitStatus, 0);
    EXPECT_FALSE(fakes.helper->sleepDisabled);
    // The last command to reach the helper gives sleep back, so nothing took a new lease on the
    // way out.
    EXPECT_EQ(fakes.helper->calls.back(), "normal");
    EXPECT_EQ(hotKeys->registered.size(), 0u) << "shortcuts stopped on termination";
}

TEST_F(AppDelegateTest, RefusedQuitKeepsTheApplicationWithTheReason) {
    auto delegate = makeDelegate();
    test::await(delegate->model().startSession(SessionMode::indefinite, 60));
    ASSERT_TRUE(delegate->model().isActive());
    // Only the request to restore sleep fails. The ping still succeeds, so the refusal comes from
    // the restore itself and not from a helper that seems to be missing.
    fakes.helper->handler = [](const QString &command) -> FakePowerHelper::Answer {
        if (command == "normal") return QStringLiteral("ERR Could not restore sleep.");
        if (command == "ping") return QStringLiteral("OK 2");
        return QStringLiteral("OK awake");
    };
    delegate->requestTermination();
    // isQuitting() turns true at once and falls back when the preparation has failed, so its end
    // is the sign that the refusal is complete.
    ASSERT_TRUE(processEventsUntil([&] { return !delegate->isQuitting(); }));
    EXPECT_FALSE(recorder->exitStatus.has_value());
    EXPECT_FALSE(delegate->terminated());
    EXPECT_TRUE(delegate->isPopoverShown());
    ASSERT_TRUE(delegate->model().message().has_value());
    // Only the lead is compared here; the helper's own reason follows it.
    EXPECT_TRUE(delegate->model().message()->startsWith("Could not end the session: "))
        << delegate->model().message()->toStdString();
    // Still running: actions work again.
    EXPECT_EQ(hotKeys->registered.size(), 3u);
}

TEST_F(AppDelegateTest, CancelledUninstallReopensThePopoverAndChangesNothing) {
    auto delegate = makeDelegate();
    // An answer is the index of a button in the alert's list: 0 is "Uninstall" and 1 is "Cancel".
    recorder->answers = {1};
    delegate->uninstall();
    ASSERT_EQ(recorder->alerts.size(), 1u);
    EXPECT_EQ(recorder->alerts[0].message, "Uninstall Nocturo?");
    EXPECT_EQ(recorder->alerts[0].buttons, (QStringList{"Uninstall", "Cancel"}));
    EXPECT_FALSE(delegate->isUninstalling());
    EXPECT_TRUE(delegate->isPopoverShown());
    EXPECT_EQ(fakes.installScriptsRun(), 0);
    EXPECT_EQ(trashMoves, 0);
    EXPECT_FALSE(recorder->exitStatus.has_value());
}

TEST_F(AppDelegateTest, ConfirmedUninstallMovesTheBundleOrExplainsAndQuits) {
    // The explanation for a program that does not run from a bundle, given as the result of the
    // move. The uninstall then takes the path that asks the user to remove the folder by hand.
    trashFailure = AppDelegate::noBundleExplanation("/usr");
    auto delegate = makeDelegate();
    // Two alerts are expected, and each takes one answer: 0 confirms "Uninstall", and the second 0
    // presses "Quit" in the closing alert.
    recorder->answers = {0, 0};
    delegate->uninstall();
    ASSERT_TRUE(processEventsUntil([&] { return recorder->exitStatus.has_value(); }))
        << delegate->model().message().value_or("").toStdString();
    EXPECT_EQ(fakes.installScriptsRun(), 1);
    // The move is tried once even though it fails, and its failure does not stop the quit: by then
    // the helper has already been removed.
    EXPECT_EQ(trashMoves, 1);
    ASSERT_EQ(recorder->alerts.size(), 2u);
    EXPECT_EQ(recorder->alerts[1].message, "Helper removed; normal sleep restored");
    EXPECT_EQ(recorder->alerts[1].informative, "Move the Nocturo folder to the Trash manually.\n\n" + *trashFailure);
    EXPECT_EQ(recorder->alerts[1].buttons, QStringList{"Quit"});
    EXPECT_TRUE(delegate->removalComplete());
}

TEST_F(AppDelegateTest, UninstallFromAPackageInstallPointsToThePackageManagerAndChangesNothing) {
    // Set before the delegate is made, so the launch already sees a package install.
    packageInstall = true;
    auto delegate = makeDelegate();
    test::await(delegate->model().startSession(SessionMode::indefinite, 60));
    ASSERT_TRUE(delegate->model().isActive());
    delegate->uninstall();
    ASSERT_EQ(recorder->alerts.size(), 1u);
    EXPECT_EQ(recorder->alerts[0].message, "Nocturo was installed as a package");
    EXPECT_EQ(recorder->alerts[0].informative,
              "Remove it with your package manager, for example: sudo apt remove nocturo\n\n"
              "Removing the package also removes the helper and restores normal sleep; nothing was changed now.");
    EXPECT_EQ(recorder->alerts[0].buttons, QStringList{"OK"});
    EXPECT_FALSE(delegate->isUninstalling());
    EXPECT_TRUE(delegate->isPopoverShown());
    // No script run and nothing moved, although the same menu item does both in an install from a
    // bundle. The running session and its lease also have to stay as they were.
    EXPECT_EQ(fakes.installScriptsRun(), 0);
    EXPECT_EQ(trashMoves, 0);
    EXPECT_TRUE(delegate->model().isActive()) << "the session goes on";
    EXPECT_TRUE(fakes.helper->sleepDisabled);
    EXPECT_FALSE(recorder->exitStatus.has_value());
}

TEST_F(AppDelegateTest, OnlySessionsThatEndByThemselvesAreNotified) {
    auto delegate = makeDelegate();
    SessionModel &model = delegate->model();
    test::await(model.startSession(SessionMode::duration, 1));
    // Stopped by hand before its minute is over, so nothing may be told.
    test::await(model.stopAll());
    EXPECT_TRUE(recorder->notifications.empty()) << "what the user just did is not notified";

    test::await(model.startSession(SessionMode::duration, 1));
    // One second past the end of a session of one minute, so the next tick finds it over and ends
    // it.
    fakes.clock.advance(61s);
    test::await(model.tick());
    ASSERT_EQ(recorder->notifications.size(), 1u);
    EXPECT_EQ(recorder->notifications[0].summary, "Session ended");
    EXPECT_EQ(recorder->notifications[0].body, "Your timer finished.");

    // The setting is changed while the delegate runs, so it has to be looked up when a session
    // ends and not just at launch.
    setNotifiesSessionEnds(model.defaults(), false);
    test::await(model.startSession(SessionMode::duration, 1));
    fakes.clock.advance(61s);
    test::await(model.tick());
    EXPECT_EQ(recorder->notifications.size(), 1u) << "switched off";
    // The session ended all the same; only the notification was left out.
    EXPECT_FALSE(model.isActive());
}

TEST_F(AppDelegateTest, SleepGivenBackAfterTheApplicationWasGoneIsNotifiedOnce) {
    // The last run held the lease and never gave it back; the helper has restored sleep since.
    fakes.state->setData(SessionModel::leaseHeldKey, "1");
    // The delegate is made after the record is in place, because the launch is what finds it and
    // compares it with the helper's state.
    auto delegate = makeDelegate();
    ASSERT_TRUE(processEventsUntil([&] { return !recorder->notifications.empty(); }));
    EXPECT_EQ(recorder->notifications[0].summary, "Normal sleep restored");
    EXPECT_EQ(recorder->notifications[0].body,
              "Nocturo stopped while it kept this computer awake; the helper has given normal sleep back.");
    // Telling the user also removes the record, so the next launch does not tell the same thing
    // again.
    EXPECT_FALSE(fakes.state->data(SessionModel::leaseHeldKey).has_value());

    // This run's own lease is recorded while held and forgotten when given back.
    test::await(delegate->model().startSession(SessionMode::indefinite, 60));
    EXPECT_TRUE(fakes.state->data(SessionModel::leaseHeldKey).has_value());
    test::await(delegate->model().stopAll());
    EXPECT_FALSE(fakes.state->data(SessionModel::leaseHeldKey).has_value());
    EXPECT_EQ(recorder->notifications.size(), 1u);
}

TEST_F(AppDelegateTest, ShortcutsThatCouldNotBeRegisteredAreNotified) {
    // Has to be set before the launch, since that is when the shortcuts are registered. The 10 is
    // passed through and appears in the text as the X11 error number.
    hotKeyInstallFailure = AutomationInterfaceError::hotKey(10);
    auto delegate = makeDelegate();
    // No wait is needed: the notification is already there when the launch returns.
    ASSERT_EQ(recorder->notifications.size(), 1u);
    EXPECT_EQ(recorder->notifications[0].summary, "Keyboard shortcuts unavailable");
    EXPECT_EQ(recorder->notifications[0].body,
              "The keyboard shortcuts could not be registered (X11 error 10). Another app may already use them.");
}

// A menu item or shortcut that fails says so where the user is: in a notification, or in the
// popover where the desktop shows none; someone looking at the popover reads it there.
TEST_F(AppDelegateTest, AFailedMenuActionIsToldWhereTheUserLooks) {
    auto delegate = makeDelegate();
    SessionModel &model = delegate->model();
    delegate->statusClicked();  // closes the popover that opened at launch
    ASSERT_FALSE(delegate->isPopoverShown());
    delegate->quickHour();  // works: nothing to tell
    ASSERT_TRUE(processEventsUntil([&] { return model.isActive() && !model.isBusy(); }));
    delegate->stopAll();
    ASSERT_TRUE(processEventsUntil([&] { return !model.isActive() && !model.isBusy(); }));
    EXPECT_TRUE(recorder->notifications.empty());

    // From here on the helper cannot be reached, so the same actions that worked above fail.
    fakes.helper->failure = PowerControlError::helperUnavailable();
    delegate->quickHour();
    ASSERT_TRUE(processEventsUntil([&] { return !recorder->notifications.empty(); }));
    ASSERT_TRUE(model.message().has_value());
    EXPECT_EQ(recorder->notifications[0].summary, "Not done: Stay Awake for 1 Hour");
    // The body is the model's own message, so the notification and the popover give the same
    // reason; the summary adds which action it was.
    EXPECT_EQ(recorder->notifications[0].body, *model.message());
    EXPECT_FALSE(delegate->isPopoverShown());

    // The same failure again is told again.
    delegate->toggle();
    ASSERT_TRUE(processEventsUntil([&] { return recorder->notifications.size() == 2; }));
    EXPECT_EQ(recorder->notifications[1].summary, "Not done: Start Indefinitely");

    // Notifications off: the popover opens on the message.
    recorder->notificationsOff = true;
    delegate->quickHour();
    ASSERT_TRUE(processEventsUntil([&] { return delegate->isPopoverShown(); }));
    // The third notification was still handed over. The popover opened because that one was not
    // shown, not because the delegate skipped it.
    EXPECT_EQ(recorder->notifications.size(), 3u);

    // With the popover open, the message is already in sight.
    recorder->notificationsOff = false;
    delegate->quickHour();
    ASSERT_TRUE(processEventsUntil([&] { return !model.isBusy() && model.message().has_value(); }));
    // Leaves time for a late notification, so that the unchanged count below means none was sent.
    processEventsFor(20ms);
    EXPECT_EQ(recorder->notifications.size(), 3u);
}

// The desktop's notification service as the delegate meets it: a notification that nothing shows
// (no service on the bus) is said to be not shown; one the service takes is not.
TEST(DBusNotificationsTest, ANotificationNothingShowsIsSaidToBeNotShown) {
    // A bus of its own, so that a notification service running on this machine cannot answer.
    // start() returns an error text, and an empty one means success.
    PrivateBus bus(PrivateBusOptions{.kind = BusKind::session});
    ASSERT_EQ(bus.start(), "");
    const QDBusConnection connection =
        QDBusConnection::connectToBus(QString::fromStdString(bus.address()), QStringLiteral("notifications"));
    DBusNotifications notifications(connection);
    int notShown = 0;
    // Each call sends the same notification, with a callback that counts the times it was reported
    // as not shown.
    const auto tell = [&] {
        notifications.notify({"Not done: Stay Awake for 1 Hour", "reason", Notification::Urgency::normal,
                              [&] { ++notShown; }});
    };
    // Nothing owns the notification name on the new bus yet, so this first call has to come back
    // as not shown.
    tell();
    ASSERT_TRUE(processEventsUntil([&] { return notShown == 1; }));

    ASSERT_EQ(bus.startMock({"--template", "notification_daemon"}, "org.freedesktop.Notifications"), "");
    tell();
    // A second connection asks the mock what it has recorded, apart from the one under test.
    const QDBusConnection watch =
        QDBusConnection::connectToBus(QString::fromStdString(bus.address()), QStringLiteral("notifications-watch"));
    // Repeated until the mock lists at least one Notify call: the reply holds an array, and an
    // array that is not at its end after beginArray() has an entry. An error reply counts as not
    // yet.
    ASSERT_TRUE(processEventsUntil([&] {
        QDBusMessage calls = QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                            "/org/freedesktop/Notifications",
                                                            "org.freedesktop.DBus.Mock", "GetMethodCalls");
        calls << QStringLiteral("Notify");
        const QDBusMessage reply = watch.call(calls, QDBus::Block, 2000);
        if (reply.type() != QDBusMessage::ReplyMessage) return false;
        const QDBusArgument recorded = reply.arguments().value(0).value<QDBusArgument>();
        recorded.beginArray();
        return !recorded.atEnd();
    }));
    processEventsFor(50ms);  // the service's answer comes right after the call it recorded
    // Still the one from before the service started; the second notification was taken and its
    // callback did not run.
    EXPECT_EQ(notShown, 1);
}

TEST_F(AppDelegateTest, AScreenOptionTheDesktopRefusesIsNotified) {
    // Makes the desktop's side of the screen option fail, while the session's power control goes
    // on working.
    fakes.screenAssertions->createFailure = ScreenAwakeError::activityUnavailable();
    auto delegate = makeDelegate();
    delegate->statusClicked();  // closes the popover that opened at launch
    ASSERT_FALSE(delegate->isPopoverShown());
    delegate->toggle();
    ASSERT_TRUE(processEventsUntil([&] { return delegate->model().isActive() && !delegate->model().isBusy(); }));
    // Starting the session tells nothing, because the screen option is off and its control is not
    // needed. The failure appears when the option is switched on.
    EXPECT_TRUE(recorder->notifications.empty());
    delegate->toggleScreen();
    ASSERT_TRUE(processEventsUntil([&] { return !recorder->notifications.empty(); }));
    EXPECT_EQ(recorder->notifications[0].summary, "Not done: Turn Screen Option On");
    EXPECT_EQ(recorder->notifications[0].body,
              "This desktop does not provide the screen inactivity control. Screen active mode is off.");
    // A refused option must not stay on, or the menu would offer to turn off something that never
    // worked.
    EXPECT_FALSE(delegate->model().screen().isEnabled());
}

// The delegates are made one after another over the same fixture, so what the first launch stores
// is there for the second. The inner blocks end each delegate before the next begins.
TEST_F(AppDelegateTest, AtLoginThePopoverOpensOnlyOnTheFirstLaunchSinceTheInstallation) {
    atLogin = true;
    {
        auto delegate = makeDelegate();
        EXPECT_TRUE(delegate->isPopoverShown()) << "the first launch since the installation";
    }
    {
        auto delegate = makeDelegate();
        EXPECT_FALSE(delegate->isPopoverShown());
        EXPECT_NE(delegate->statusItem(), nullptr);
        delegate->statusClicked();
        EXPECT_TRUE(delegate->isPopoverShown()) << "the tray item opens it as ever";
    }
    // With the login flag off, the popover opens again although this is the third launch: only a
    // start at login keeps it closed.
    atLogin = false;
    auto byHand = makeDelegate();
    EXPECT_TRUE(byHand->isPopoverShown());
}

TEST(Logging, OneCategoryPerSubsystemWithWarningsOnAndDetailOff) {
    const std::vector<std::pair<const QLoggingCategory *, const char *>> categories{
        {&lcPower(), "nocturo.power"},   {&lcSession(), "nocturo.session"},
        {&lcMonitor(), "nocturo.monitor"}, {&lcInstall(), "nocturo.install"},
        {&lcScreen(), "nocturo.screen"}, {&lcDrives(), "nocturo.drives"},
        {&lcAutomation(), "nocturo.automation"}, {&lcNotify(), "nocturo.notify"},
        {&lcUi(), "nocturo.ui"}};
    // These are the categories' own defaults. Logging rules from outside, such as
    // QT_LOGGING_RULES, override them, so a run with such rules set can fail here.
    for (const auto &[category, name] : categories) {
        EXPECT_STREQ(category->categoryName(), name);
        EXPECT_TRUE(category->isWarningEnabled()) << name;
        EXPECT_TRUE(category->isCriticalEnabled()) << name;
        EXPECT_FALSE(category->isInfoEnabled()) << name;
        EXPECT_FALSE(category->isDebugEnabled()) << name;
    }
}

TEST_F(AppDelegateTest, AboutShowsEveryText) {
    auto delegate = makeDelegate();
    delegate->showAbout();
    ASSERT_EQ(recorder->alerts.size(), 1u);
    EXPECT_EQ(recorder->alerts[0].message, "Nocturo 2.0") << "the release, from the project's version";
    EXPECT_EQ(recorder->alerts[0].buttons, QStringList{"Done"});
    const QStringList paragraphs = recorder->alerts[0].informative.split("\n\n");
    // Guards the use of paragraphs[5] below. Paragraphs are separated by an empty line, so a text
    // added to the dialog changes this count.
    ASSERT_EQ(paragraphs.size(), 6);
    EXPECT_EQ(paragraphs[0], "One more render. Then we sleep.");
    EXPECT_EQ(paragraphs[5], "Keep this computer ventilated while awake; stop the session before putting it in a bag.");
    // The popover that opened at launch is closed when the dialog is shown.
    EXPECT_FALSE(delegate->isPopoverShown());
}

TEST_F(AppDelegateTest, SecondInstanceAsksTheFirstToShowItselfAndEndsWithoutATrayItem) {
    // The first instance is a stand-in in a process of its own, so its answer does not wait for
    // this thread.
    QTemporaryDir folder;
    const std::string record = folder.filePath("activations").toStdString();
    // The service takes the application's bus name before the second instance looks for it, which
    // is what makes that one a duplicate.
    ASSERT_EQ(testSessionBus().startService(
                  {"/usr/bin/python3", std::string(NOCTURO_SOURCE_DIR) + "/tests/ui/running_instance.py", record},
                  "local.plenor.Nocturo"),
              "");

    // The false holds the launch back, so the test can make it on the next line and look at what
    // that call alone did.
    auto second = makeDelegate(false, QStringLiteral("second"));
    second->applicationDidFinishLaunching();
    EXPECT_TRUE(second->isDuplicateInstance());
    EXPECT_EQ(recorder->exitStatus, 0);
    EXPECT_EQ(second->statusItem(), nullptr);
    EXPECT_FALSE(second->isQuitting()) << "no quit preparation";
    // A duplicate must leave the running instance's session alone, so it ends before it sends
    // anything to the helper or registers a shortcut.
    EXPECT_TRUE(fakes.helper->calls.isEmpty());
    EXPECT_EQ(hotKeys->registered.size(), 0u);
    std::ifstream in(record);
    std::string line;
    EXPECT_TRUE(std::getline(in, line) && line == "activated") << "the running instance was asked to show itself";
    // Gives the name back on the shared test bus; the tests that follow would otherwise start as
    // duplicates.
    testSessionBus().stop("local.plenor.Nocturo");
}

TEST_F(AppDelegateTest, ActivationFromAnotherLaunchReopensThePopover) {
    auto delegate = makeDelegate();
    delegate->statusClicked();
    ASSERT_FALSE(delegate->isPopoverShown());
    // The standard Activate call of a D-Bus activatable application; its one argument is a map of
    // platform data, empty here.
    QDBusMessage call = QDBusMessage::createMethodCall("local.plenor.Nocturo", "/local/plenor/Nocturo",
                                                       "org.freedesktop.Application", "Activate");
    call << QVariantMap();
    // Sent without blocking, because the delegate that answers lives in this same thread. A
    // blocking call would keep it from handling the request.
    connectionNamed(QStringLiteral("another launch")).asyncCall(call);
    EXPECT_TRUE(processEventsUntil([&] { return delegate->isPopoverShown(); }));
}

TEST_F(AppDelegateTest, ScriptStatusWithoutTheDelegateIsUnavailable) {
    auto delegate = makeDelegate();
    EXPECT_EQ(AutomationBridge::shared().status(), delegate->model().scriptStatus());
    // The bridge is shared and outlives the delegate, so its functions must not reach into the
    // model once the delegate is gone.
    delegate.reset();
    // Checked first, because calling an empty std::function throws. Status has to stay callable
    // and give a fixed answer.
    ASSERT_TRUE(AutomationBridge::shared().status);
    EXPECT_EQ(AutomationBridge::shared().status(), "unavailable");
}

TEST_F(AppDelegateTest, WakeRunsOneTickAtOnce) {
    auto delegate = makeDelegate();
    fakes.clock.advance(3s);
    // The model's now() keeps the time of its last tick, so it lags 3 s behind the clock until
    // didWake() has made the model tick.
    const WallTime expected = fakes.clock.now();
    delegate->didWake();
    EXPECT_TRUE(processEventsUntil([&] { return delegate->model().now() == expected; }));
}

TEST_F(AppDelegateTest, QuitSignalDuringAChangeWaitsForItThenQuits) {
    auto delegate = makeDelegate();
    {
        BusyModel busy(fakes, delegate->model());
        delegate->quitFromSignal();
        // The signal is remembered but the quit has not begun. In contrast to a quit from the menu
        // it makes no sound, as nobody at the screen asked for it.
        EXPECT_FALSE(delegate->isQuitting());
        EXPECT_EQ(recorder->beeps, 0);
    }
    // Leaving the block released the helper and let the change finish. The quit then follows by
    // itself, with no second signal.
    ASSERT_TRUE(processEventsUntil([&] { return recorder->exitStatus.has_value(); }));
    EXPECT_FALSE(fakes.helper->sleepDisabled) << "the session the change started is ended too";
}

// The quit is accepted before its preparation starts; a tick that turns busy in between (here a
// renewal whose helper request stays open) is waited for, not a reason to drop the quit.
TEST_F(AppDelegateTest, AQuitSignalThatATickOvertakesStillQuits) {
    auto delegate = makeDelegate();
    SessionModel &model = delegate->model();
    test::await(model.startSession(SessionMode::indefinite, 60));
    ASSERT_TRUE(model.isActive());
    // A tick at 16 seconds samples the machine, so the one at 20 seconds renews without sampling.
    fakes.clock.advance(16s);
    // This tick takes the sample, and the next comes at 16 + 4 = 20 s, when the renewal is due.
    // Without it the later tick would sample as well, and would not go straight to the helper.
    test::await(model.tick());
    fakes.clock.advance(4s);

    // The model is idle at this moment, so the quit is accepted at once, but no events have run
    // yet and its preparation has not started.
    delegate->quitFromSignal();
    ASSERT_TRUE(delegate->isQuitting());
    // Held after the quit was accepted and before the tick, so that the renewal is the request
    // left open.
    fakes.helper->hold();
    startDetached([&model]() -> QCoro::Task<void> { co_await model.tick(); });
    // True without running the event loop, so the tick has got in ahead of the preparation, which
    // the wait below then lets run into the busy model.
    ASSERT_TRUE(model.isBusy());
    test::processEventsFor(50ms);
    EXPECT_TRUE(delegate->isQuitting()) << "the quit waits for the renewal";
    EXPECT_FALSE(recorder->exitStatus.has_value());

    // The renewal finishes first, and then the waiting preparation goes on to give sleep back.
    fakes.helper->release();
    ASSERT_TRUE(processEventsUntil([&] { return recorder->exitStatus.has_value(); }));
    EXPECT_EQ(recorder->exitStatus, 0);
    EXPECT_FALSE(fakes.helper->sleepDisabled) << "sleep is given back before the program ends";
    EXPECT_EQ(recorder->beeps, 0);
}

TEST(BundleTrash, ABuildTreeIsNoBundleAndNothingIsMoved) {
    // The prefix of the test program itself, which lies in the build tree. The test calls the real
    // move and not the fixture's replacement, so the folder's existence is checked before and
    // after.
    const std::filesystem::path prefix = InstallLayout::ofRunningProgram().prefix;
    ASSERT_TRUE(std::filesystem::exists(prefix));
    EXPECT_EQ(AppDelegate::moveRunningBundleToTrash(), AppDelegate::noBundleExplanation(prefix));
    EXPECT_TRUE(std::filesystem::exists(prefix));
}
