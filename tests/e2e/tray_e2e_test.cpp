// The built application as a user meets it: started as `nobody` in a desktop of its own (Xvfb, a
// private session bus with a stand-in tray watcher), against the real helper and tool in a private
// mount namespace. The test plays the panel: it reads the tray item's properties, sends Activate
// and drives the item's menu, and proves every change of the sleep setting with the real tool.
#include "e2e_support.h"
#include "harness/as_user.h"
#include "harness/desktop_session.h"
#include "harness/live_helper.h"
#include "harness/status_notifier_view.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <QPoint>

#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

using namespace nocturo::test;

namespace {

// Shared ground of the tray tests. SetUp starts the helper, the desktop and then the application,
// so a test body begins with `desktop`, `app` and `tray` in place. The application's first steps
// may still be going on, so the bodies wait for a tooltip, a menu entry or the popover before they
// act.
class TrayApplication : public LiveDesktopTest {
protected:
    void SetUp() override {
        startHelperAndDesktop();
        // A failed assertion or a skip inside startHelperAndDesktop ends that function alone, not
        // this one. Without this check the launch would go on with no desktop to run in.
        if (IsSkipped() || HasFatalFailure()) return;
        // The environment is read here, so a derived fixture has to fill `launchEnvironment`
        // before SetUp runs.
        launchWithTray(launchEnvironment);
    }

    // The popover's window once it is shown.
    std::optional<XWindow> popover(std::chrono::milliseconds limit = generous) {
        // The result is empty when no popover shows within the limit, so callers check it before
        // they read a position or a size from it.
        return desktop->waitForWindow(isPopover, limit);
    }
    // Closing happens in another process, so the window list is read again until no mapped popover
    // is left. A popover that is still listed but unmapped counts as hidden. The result is false
    // when one is still mapped at the end of the wait.
    bool popoverHidden() {
        return eventually([&] {
            for (const XWindow &window : desktop->windows())
                if (window.mapped && isPopover(window)) return false;
            return true;
        });
    }

    // What the application gets beside the session's environment.
    std::vector<std::string> launchEnvironment;
};

// A GNOME session, whose AppIndicator extension opens the menu on a single click.
class GnomeTrayApplication : public TrayApplication {
protected:
    // GoogleTest constructs the fixture before it calls SetUp, so the variable is there when the
    // base class launches the application. Set after the base SetUp, it would come too late for
    // the process.
    GnomeTrayApplication() { launchEnvironment = {"XDG_CURRENT_DESKTOP=GNOME"}; }
};

// Reduces the menu to what a user sees, in order: hidden entries are dropped and a separator
// becomes "-". One comparison of the list then covers texts, order and grouping.
std::vector<std::string> visibleMenuTitles(const StatusNotifierView &tray) {
    std::vector<std::string> titles;
    for (const auto &entry : tray.menu())
        if (entry.visible) titles.push_back(entry.separator ? "-" : entry.label.toStdString());
    return titles;
}

}  // namespace

TEST_F(GnomeTrayApplication, TheMenusFirstEntryOpensThePopover) {
    ASSERT_TRUE(popover().has_value()) << app->output();
    // Activate toggles the popover, which is why the test first waits for the one that opens by
    // itself. Sent earlier, it could open the window instead of closing it. The call gives back an
    // error text, empty on success, so a failed comparison prints the reason.
    EXPECT_EQ(tray->activate(), "");  // the double click closes it again
    ASSERT_TRUE(popoverHidden());

    // Compared with the idle menu outside GNOME, "Open Nocturo" and a separator stand in front;
    // the rest has the same entries in the same order.
    EXPECT_EQ(visibleMenuTitles(*tray),
              (std::vector<std::string>{"Open Nocturo", "-", "Start Indefinitely", "Stay Awake for 1 Hour",
                                        "Turn Screen Option On", "-", "About Nocturo", "Uninstall Nocturo…",
                                        "Quit Nocturo"}));
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Open Nocturo")), "");
    const auto opened = popover();
    ASSERT_TRUE(opened.has_value()) << app->output();
    EXPECT_EQ(opened->width, 430);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it paint
    EXPECT_EQ(desktop->screenshot(outputPath("popover-from-gnome-menu.png"), *opened), "");
    EXPECT_TRUE(app->running());
}

// GNOME's AppIndicator extension shows no tooltips but writes the item's label beside the icon:
// there the countdown is that label, changing once a minute.
TEST_F(GnomeTrayApplication, ATimedSessionsCountdownIsTheLabelBesideTheIcon) {
    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Stay Awake for 1 Hour"))) << "the first state is read";
    EXPECT_EQ(tray->property(QStringLiteral("XAyatanaLabel")).toString(), "") << "no countdown yet";
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Stay Awake for 1 Hour")), "");
    ASSERT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; })) << app->output();
    const QString label = waitForHourLabel(*tray);
    // The label is read a moment after the hour began, so it may stand on either side of the first
    // minute's change: "1h 00m" or already "59m". Both are right.
    EXPECT_TRUE(label == "59m" || label == "1h 00m") << label.toStdString();
    // The guide tells the panel how much width to keep for the label, so it must have the label's
    // shape: "00m" goes with "59m", and "0h 00m" with "1h 00m".
    EXPECT_EQ(tray->property(QStringLiteral("XAyatanaLabelGuide")).toString(), label == "59m" ? "00m" : "0h 00m");
    EXPECT_TRUE(tray->waitForToolTip([](const QString &title) { return title.startsWith("Nocturo: Timed session"); }));
    const QImage icon = tray->iconImage(22);
    ASSERT_FALSE(icon.isNull());
    // Enlarged four times, 22 pixels become 88, so that the saved picture can be judged by eye.
    EXPECT_TRUE(icon.scaled(icon.size() * 4).save(QString::fromStdString(outputPath("tray-icon-gnome-timed-22px.png"))));
}

// Points of the Session tab, from the popover's top left corner, as the layout places them.
constexpr QPoint sessionTypePicker(200, 268);
// These points are offsets, not screen positions: with the popover at x = 500, this button is
// clicked at x = 855. A change of the tab's layout moves the controls away from them, and the
// clicks then miss.
constexpr QPoint chooseDownloadButton(355, 301);
// This holds for the layout after the download kind is picked and a folder chosen, so it has to be
// clicked last.
constexpr QPoint startButtonInDownloadMode(170, 512);

TEST_F(TrayApplication, ReadyItemMenuAndPopover) {
    EXPECT_TRUE(tray->waitForToolTip(QStringLiteral("Nocturo: Ready for the long haul.")))
        << tray->toolTipTitle().toStdString();
    EXPECT_EQ(tray->property(QStringLiteral("Status")).toString(), QStringLiteral("Active"));

    // The popover opens by itself once the first state is read; Activate closes and reopens it.
    const auto opened = popover();
    ASSERT_TRUE(opened.has_value()) << app->output();
    EXPECT_TRUE(opened->overrideRedirect) << "a popup, not a framed window";
    EXPECT_EQ(tray->activate(), "");
    EXPECT_TRUE(popoverHidden());
    EXPECT_EQ(tray->activate(), "");
    const auto reopened = popover();
    ASSERT_TRUE(reopened.has_value());
    // 430 by 640 is the popover's size where the screen has room for it; the small screen test
    // below covers the case where it has not.
    EXPECT_EQ(reopened->width, 430);
    EXPECT_EQ(reopened->height, 640);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it paint
    EXPECT_EQ(desktop->screenshot(outputPath("popover-idle.png"), *reopened), "");
    const QImage icon = tray->iconImage();
    ASSERT_FALSE(icon.isNull());
    EXPECT_TRUE(icon.save(QString::fromStdString(outputPath("tray-icon-idle.png"))));

    // The entries are walked here instead of through visibleMenuTitles, which gives back titles
    // alone: visible entries other than separators must also be enabled.
    const auto entries = tray->menu();
    std::vector<std::string> titles;
    for (const auto &entry : entries) {
        if (!entry.visible) continue;
        titles.push_back(entry.separator ? "-" : entry.label.toStdString());
        if (!entry.separator) {
            EXPECT_TRUE(entry.enabled) << entry.label.toStdString();
        }
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Start Indefinitely", "Stay Awake for 1 Hour", "Turn Screen Option On",
                                                "-", "About Nocturo", "Uninstall Nocturo…", "Quit Nocturo"}));
    EXPECT_TRUE(app->running());
}

// A menu item that fails says so in a desktop notification: the screen option, in a session
// whose desktop offers no way to hold the screen awake.
TEST_F(TrayApplication, AFailingMenuItemRaisesANotification) {
    const std::string log = outputPath("notifications-from-the-menu.log");
    // A log left by an earlier run could already hold the text awaited below, and the test would
    // pass without a new notification.
    std::filesystem::remove(log);
    // The notification service has to be on the bus before the menu item fails, or there is nobody
    // to take the message and write it to the log.
    ASSERT_EQ(desktop->bus().startMock({"--template", "notification_daemon", "-l", log}, "org.freedesktop.Notifications"),
              "");
    ASSERT_TRUE(popover().has_value()) << app->output();
    EXPECT_EQ(tray->activate(), "");
    ASSERT_TRUE(popoverHidden());
    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Stay Awake for 1 Hour")));
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Stay Awake for 1 Hour")), "");
    ASSERT_TRUE(eventually([] { return LiveHelper::sleepDisabled(); })) << app->output();
    ASSERT_TRUE(tray->waitForToolTip([](const QString &title) { return title.startsWith("Nocturo: Timed session"); }));

    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Turn Screen Option On")));
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Turn Screen Option On")), "");
    // Reads the whole log anew at each call. While the file does not exist the stream yields
    // nothing and the result is an empty string, so the polling below simply goes on.
    const auto logged = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    // The notification names the menu entry by its label, after "Not done: ". A changed label
    // therefore has to be changed here as well as in the click above.
    EXPECT_TRUE(eventually([&] { return logged().find("Not done: Turn Screen Option On") != std::string::npos; }))
        << logged() << app->output();
    EXPECT_TRUE(popoverHidden()) << "the notification told it";
    EXPECT_TRUE(app->running());
}

// Quits while the hour is still running, so giving sleep back is part of the exit and not of an
// earlier stop.
TEST_F(TrayApplication, HourFromTheMenuThenQuitGivesSleepBack) {
    ASSERT_TRUE(tray->waitForToolTip(QStringLiteral("Nocturo: Ready for the long haul.")));
    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Stay Awake for 1 Hour"))) << "the first state is read";
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Stay Awake for 1 Hour")), "");
    EXPECT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; })) << app->output();
    EXPECT_TRUE(tray->waitForToolTip([](const QString &title) { return title.startsWith("Nocturo: Timed session"); }))
        << tray->toolTipTitle().toStdString();

    // The popover may still be open from the launch. As Activate toggles, it is sent only when no
    // popover is found within 200 ms; otherwise it would close the window that is to be
    // photographed.
    if (!desktop->waitForWindow(isPopover, std::chrono::milliseconds(200))) {
        EXPECT_EQ(tray->activate(), "");
    }
    const auto shown = popover();
    ASSERT_TRUE(shown.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(desktop->screenshot(outputPath("popover-timed.png"), *shown), "");
    // The counterpart of the GNOME test: the session is the same, but the fixture adds no desktop
    // name to the environment, and the label stays empty.
    EXPECT_EQ(tray->property(QStringLiteral("XAyatanaLabel")).toString(), "") << "no host here writes a label";
    // The countdown drawn into the icon, as the panel gets it.
    const QImage icon = tray->iconImage();
    ASSERT_FALSE(icon.isNull());
    EXPECT_TRUE(icon.save(QString::fromStdString(outputPath("tray-icon-timed.png"))));
    // At a panel's usual size, enlarged to look at.
    const QImage small = tray->iconImage(22);
    // The size is asserted because the picture below is built from it.
    ASSERT_EQ(small.width(), 22);
    // The icon is laid on a dark grey ground, as transparent parts would otherwise show whatever
    // colour the picture viewer uses.
    QImage onPanel(small.size(), QImage::Format_ARGB32);
    onPanel.fill(QColor(40, 40, 44));
    // The painter is a temporary that ends with this statement, so painting on `onPanel` is
    // finished before the next line scales and saves it.
    QPainter(&onPanel).drawImage(0, 0, small);
    EXPECT_TRUE(onPanel.scaled(small.size() * 4).save(QString::fromStdString(outputPath("tray-icon-timed-22px.png"))));

    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Quit Nocturo")));
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Quit Nocturo")), "");
    // Status 0 shows an orderly end; a process killed by a signal or a crash would not give it.
    EXPECT_EQ(app->waitForExit(generous), 0) << app->output();
    // Read after the exit: nothing but the application's own "normal" can have restored it so soon.
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
}

// With the popover closed first, as a user who only uses the menu would: the hour and then Stop
// All Sessions, each from the menu, each seen by the real tool.
TEST_F(TrayApplication, HourThenStopFromTheMenuWithThePopoverClosedGivesSleepBack) {
    ASSERT_TRUE(tray->waitForToolTip(QStringLiteral("Nocturo: Ready for the long haul.")));
    ASSERT_TRUE(popover().has_value());
    ASSERT_EQ(tray->activate(), "");
    ASSERT_TRUE(popoverHidden());
    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Stay Awake for 1 Hour"))) << "the first state is read";
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Stay Awake for 1 Hour")), "");
    ASSERT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; })) << app->output();
    // This entry is not in the idle menu, so its appearance shows that the program itself knows of
    // the session. The real tool's answer above proves the setting alone.
    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Stop All Sessions")));
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Stop All Sessions")), "");
    EXPECT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == false; })) << app->output();
    EXPECT_TRUE(tray->waitForToolTip(QStringLiteral("Nocturo: Ready for the long haul.")));
    // The session is already stopped here, so the signal meets an idle program; it must still exit
    // with 0 and leave sleep enabled. The next test sends the same signal with a session running.
    app->signal(SIGTERM);
    EXPECT_EQ(app->waitForExit(generous), 0) << app->output();
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
}

// SIGTERM ends a process at once unless the process handles it. Exit status 0 therefore shows that
// the signal was handled, and the last check that sleep was given back on the way out.
TEST_F(TrayApplication, TerminationSignalUnderALeaseGivesSleepBack) {
    ASSERT_TRUE(tray->waitForToolTip(QStringLiteral("Nocturo: Ready for the long haul.")));
    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Stay Awake for 1 Hour"))) << "the first state is read";
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Stay Awake for 1 Hour")), "");
    // The change must be seen before the signal goes out. Otherwise the program could end before
    // sleep was disabled, and the last check would hold with nothing restored.
    ASSERT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; })) << app->output();
    app->signal(SIGTERM);
    EXPECT_EQ(app->waitForExit(generous), 0) << app->output();
    // Read once and not polled: the setting has to be back by the time the process has ended.
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
}

TEST_F(TrayApplication, SecondLaunchShowsTheFirstAndEnds) {
    ASSERT_TRUE(tray->waitForToolTip(QStringLiteral("Nocturo: Ready for the long haul.")));
    ASSERT_TRUE(popover().has_value());
    // The first instance's popover is closed beforehand, so one that shows later is an answer to
    // the second launch and not left over from the first.
    ASSERT_EQ(tray->activate(), "");
    ASSERT_TRUE(popoverHidden());

    auto second = desktop->launch();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->waitForExit(generous), 0) << second->output();
    EXPECT_TRUE(popover().has_value()) << "the running instance shows its popover";
    // One registered item means that the second process has not left a tray icon of its own beside
    // the first.
    EXPECT_EQ(tray->registeredItems().size(), 1);
    EXPECT_TRUE(app->running());
}

TEST_F(TrayApplication, GlobalShortcutsStartAndStopASession) {
    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Start Indefinitely"))) << "the first state is read";
    // Without a window argument, xdotool sends keys through the X server's test extension, as if
    // typed on the keyboard. They are not addressed to the application, which must catch them as
    // global shortcuts.
    const auto keys = [&](const char *combination) {
        const auto run = desktop->runAsUser({"/usr/bin/xdotool", "key", combination});
        EXPECT_EQ(run.exitStatus, 0) << run.output;
    };
    // Ctrl+Alt+Super+A toggles a session; -S stops everything.
    keys("ctrl+alt+super+a");
    EXPECT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; })) << app->output();
    // The tool can show the new setting before the program has finished its own start. Waiting for
    // the menu keeps the stop shortcut from arriving in the middle of it.
    EXPECT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Stop All Sessions")));
    keys("ctrl+alt+super+s");
    EXPECT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == false; })) << app->output();
    EXPECT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Start Indefinitely")));
}

// X does not start passive key grabs while a client holds the keyboard with an active grab, so
// shortcuts that work with the popover closed can still fail with it open. No separate wait for
// the first state is needed, since the popover opens after it is read.
TEST_F(TrayApplication, ShortcutsFireWhileThePopoverIsOpenRightAfterLaunch) {
    // The popover opens by itself at launch and holds the keyboard while it is open.
    ASSERT_TRUE(popover().has_value()) << app->output();
    const auto run = desktop->runAsUser({"/usr/bin/xdotool", "key", "ctrl+alt+super+a"});
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; })) << app->output();
}

TEST_F(TrayApplication, EscapeInAPickersListClosesOnlyTheList) {
    const auto shown = popover();
    ASSERT_TRUE(shown.has_value()) << app->output();
    // The list has no title to look for, so it is known by its kind and place: a popup other than
    // the popover whose top left corner lies inside it. With the popover at x = 500 and 430 wide,
    // x from 500 to 929 counts.
    const auto isList = [&](const XWindow &window) {
        return window.overrideRedirect && !isPopover(window) && window.x >= shown->x &&
               window.x < shown->x + shown->width && window.y >= shown->y && window.y < shown->y + shown->height;
    };
    const auto user = [&](const std::vector<std::string> &argv) {
        const auto run = desktop->runAsUser(argv);
        EXPECT_EQ(run.exitStatus, 0) << run.output;
    };
    // One xdotool call does both steps in order: it moves the pointer to the picker, then clicks
    // button 1, the left one.
    user({"/usr/bin/xdotool", "mousemove", std::to_string(shown->x + sessionTypePicker.x()),
          std::to_string(shown->y + sessionTypePicker.y()), "click", "1"});
    ASSERT_TRUE(desktop->waitForWindow(isList).has_value()) << "the list opens";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(desktop->screenshot(outputPath("popover-picker-list.png")), "");
    user({"/usr/bin/xdotool", "key", "Escape"});
    // The check asks for mapped windows, so a list that is hidden but kept for later use counts as
    // closed.
    EXPECT_TRUE(eventually([&] {
        for (const XWindow &window : desktop->windows())
            if (window.mapped && isList(window)) return false;
        return true;
    })) << "the list closes";
    // Long enough for a close of the popover to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(desktop->waitForWindow(isPopover, std::chrono::milliseconds(200)).has_value()) << "the popover stays";
}

TEST_F(TrayApplication, ScriptCommandsReachTheRunningProgram) {
    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Start Indefinitely"))) << "the first state is read";
    const std::string client = std::string(NOCTURO_STAGE_DIR) + "/bin/nocturoctl";
    const auto status = desktop->runAsUser({client, "session", "status"});
    EXPECT_EQ(status.exitStatus, 0) << status.output;
    EXPECT_FALSE(status.output.empty());

    // The command goes as one argument here, and as separate words for the status and the stop.
    // Both forms have to reach the program.
    const auto start = desktop->runAsUser({client, "start session for minutes 5"});
    EXPECT_EQ(start.exitStatus, 0) << start.output;
    EXPECT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; })) << app->output();
    EXPECT_TRUE(tray->waitForToolTip([](const QString &title) { return title.startsWith("Nocturo: Timed session"); }))
        << tray->toolTipTitle().toStdString();

    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Stop All Sessions")));
    const auto stop = desktop->runAsUser({client, "stop", "session"});
    EXPECT_EQ(stop.exitStatus, 0) << stop.output;
    EXPECT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == false; })) << app->output();
}


TEST_F(TrayApplication, DownloadFolderChosenWithThePointerStartsASession) {
    const std::string downloads = desktop->home() + "/Downloads";
    const std::string folder = downloads + "/Season 2";
    // The parent comes first, as mkdir makes one level. It also fails on a folder that exists, so
    // the home must not have a Downloads folder yet.
    ASSERT_EQ(::mkdir(downloads.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // The test runs as root and so would own the new folders; they are handed to the application's
    // user, as if that user had made them.
    ASSERT_EQ(::chown(downloads.c_str(), nobodyUid(), nobodyGid()), 0);
    ASSERT_EQ(::chown(folder.c_str(), nobodyUid(), nobodyGid()), 0);
    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Stay Awake for 1 Hour"))) << "the first state is read";
    if (!desktop->waitForWindow(isPopover, std::chrono::milliseconds(200))) {
        ASSERT_EQ(tray->activate(), "");
    }
    const auto shown = popover();
    ASSERT_TRUE(shown.has_value());
    // Unlike the helper of the same name in the list test, this one pauses 400 ms after the
    // command. The steps build on each other, and a click sent before the window has reacted would
    // land on the old layout.
    const auto user = [&](const std::vector<std::string> &argv) {
        const auto run = desktop->runAsUser(argv);
        EXPECT_EQ(run.exitStatus, 0) << run.output;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    };
    // Positions are counted from `shown`, read once before the first click, so they hold as long
    // as the popover stays where it was.
    const auto click = [&](QPoint at) {
        user({"/usr/bin/xdotool", "mousemove", std::to_string(shown->x + at.x()), std::to_string(shown->y + at.y()),
              "click", "1"});
    };

    // The last session kind is "While a file downloads".
    click(sessionTypePicker);
    // End moves to the last entry and Return takes it, so a kind added after this one would be
    // picked in its place.
    user({"/usr/bin/xdotool", "key", "End", "Return"});
    click(chooseDownloadButton);
    // The chooser is recognised by its exact title; with another title this wait runs out and the
    // test stops here.
    const auto dialog =
        desktop->waitForWindow([](const XWindow &window) { return window.name == "Choose a file being downloaded"; });
    ASSERT_TRUE(dialog.has_value()) << app->output();
    EXPECT_EQ(desktop->screenshot(outputPath("download-chooser.png"), *dialog), "");
    // A folder is a choice too: its path, then Return, takes it instead of opening it.
    user({"/usr/bin/xdotool", "type", "--delay", "5", folder});
    // Return goes in a call of its own, so the helper's pause gives the dialog time to take in the
    // typed path first.
    user({"/usr/bin/xdotool", "key", "Return"});
    const auto back = popover();
    ASSERT_TRUE(back.has_value()) << "the popover comes back after the chooser";
    // The start button is still clicked at a point counted from `shown`, so the popover has to
    // come back at the same x.
    EXPECT_EQ(back->x, shown->x);
    EXPECT_EQ(desktop->screenshot(outputPath("popover-download.png"), *back), "");

    click(startButtonInDownloadMode);
    EXPECT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; })) << app->output();
}

// The fixture cannot be used, because its SetUp launches with a tray. The test therefore takes the
// same steps itself: installation, helper, desktop, application.
TEST(TrayApplicationWithoutTray, OpensAsAWindowThatExplainsAndQuitsOnSignal) {
    // A text from prepareInstallation is the reason why the test cannot run here, and an empty one
    // means ready. The skip also returns from the test, so nothing below runs half prepared.
    if (const std::string reason = LiveHelper::prepareInstallation(); !reason.empty()) GTEST_SKIP() << reason;
    // Locals are destroyed in reverse order, so the application goes first, then the desktop, then
    // the helper. Keep this order of declarations, or the application could lose its helper while
    // it still runs.
    LiveHelper helper(nobodyUid());
    ASSERT_TRUE(helper.start()) << helper.standardError();
    DesktopSession desktop(DesktopSessionOptions{.statusNotifierWatcher = false});
    ASSERT_EQ(desktop.start(), "");
    auto app = desktop.launch();
    ASSERT_NE(app, nullptr);
    // No panel: the popover is an ordinary window (framed by a window manager where there is one).
    const auto window = desktop.waitForWindow(isPopover);
    ASSERT_TRUE(window.has_value()) << app->output();
    // The opposite of the tray case, where the popover is a popup that bypasses the window
    // manager.
    EXPECT_FALSE(window->overrideRedirect);
    EXPECT_EQ(window->name, "Nocturo");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(desktop.screenshot(outputPath("popover-no-tray.png"), *window), "");
    // The other tests end the program with SIGTERM or from the menu; this one covers SIGINT, the
    // signal of Ctrl+C, which must also lead to status 0.
    app->signal(SIGINT);
    EXPECT_EQ(app->waitForExit(generous), 0) << app->output();
}

TEST(TrayApplicationOnASmallScreen, PopoverFitsTheScreenWithItsFooter) {
    if (const std::string reason = LiveHelper::prepareInstallation(); !reason.empty()) GTEST_SKIP() << reason;
    LiveHelper helper(nobodyUid());
    ASSERT_TRUE(helper.start()) << helper.standardError();
    // 600 pixels is less than the popover's usual height of 640, so it has to shrink to fit.
    DesktopSession desktop(DesktopSessionOptions{.width = 1024, .height = 600});
    ASSERT_EQ(desktop.start(), "");
    auto app = desktop.launch();
    ASSERT_NE(app, nullptr);
    const auto window = desktop.waitForWindow(isPopover, generous);
    ASSERT_TRUE(window.has_value()) << app->output();
    EXPECT_EQ(window->height, 600) << "all the screen has, and no more";
    EXPECT_GE(window->y, 0);
    // Together with the height of 600 and the check that y is not negative, this leaves y = 0 as
    // the one position that passes: neither the top nor the footer may lie off the screen.
    EXPECT_LE(window->y + window->height, 600);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it paint
    EXPECT_EQ(desktop.screenshot(outputPath("popover-small-screen.png"), *window), "");
}
