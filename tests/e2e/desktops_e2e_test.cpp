// The real application in the real desktops its users run: GNOME Shell 43 (headless, natively on
// Wayland, with Debian's AppIndicator extension showing tray items) and KDE Plasma 5.27. The
// test plays the person and the panel as each shell does: it reads the item the shell's own
// watcher lists, opens its menu and clicks entries over com.canonical.dbusmenu exactly as the
// shell's code sends them, and asks the shell itself what it shows (its windows and their focus,
// its screenshots, its notifications). Sleep is read with the real tool, against the real helper.
#include "e2e_support.h"
#include "harness/as_user.h"
#include "harness/desktop_session.h"
#include "harness/live_helper.h"
#include "harness/status_notifier_view.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QImage>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace nocturo::test;

namespace {

std::vector<std::string> visibleMenuTitles(const StatusNotifierView &tray) {
    std::vector<std::string> titles;
    for (const auto &entry : tray.menu())
        if (entry.visible) titles.push_back(entry.separator ? "-" : entry.label.toStdString());
    return titles;
}

// One org.freedesktop.Notifications.Notify call as dbus-monitor printed it.
struct NotifyCall {
    std::string sender, destination, summary, body;
};

// The Notify calls in dbus-monitor's output: a header line naming sender and destination, then
// the arguments one a line (app name, replaced id, icon, summary, body, ...), top-level ones
// indented by three spaces.
std::vector<NotifyCall> notifyCalls(const std::string &monitorOutput) {
    std::vector<NotifyCall> calls;
    std::istringstream lines(monitorOutput);
    std::vector<std::string> strings;
    const auto field = [](const std::string &line, const std::string &key) {
        const auto at = line.find(key);
        if (at == std::string::npos) return std::string();
        const auto from = at + key.size();
        return line.substr(from, line.find(' ', from) - from);
    };
    const auto finish = [&] {
        if (!calls.empty() && calls.back().summary.empty() && strings.size() >= 4) {
            calls.back().summary = strings[2];
            calls.back().body = strings[3];
        }
        strings.clear();
    };
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("method call ", 0) == 0 || line.rfind("method return ", 0) == 0 ||
            line.rfind("signal ", 0) == 0 || line.rfind("error ", 0) == 0) {
            finish();
            if (line.rfind("method call ", 0) == 0 && line.find("member=Notify") != std::string::npos)
                calls.push_back({field(line, "sender="), field(line, "destination="), {}, {}});
            else
                strings.push_back("-");  // not a Notify: its strings are not collected
            continue;
        }
        if (line.rfind("   string \"", 0) == 0 && line.size() > 12) {
            const std::string value = line.substr(11);
            strings.push_back(value.substr(0, value.rfind('"')));
        }
    }
    finish();
    return calls;
}

// GNOME Shell as a user logs into it: the extension on, the overview left, the application
// launched natively on the shell's Wayland display with XDG_CURRENT_DESKTOP=GNOME.
class GnomeShellDesktop : public LiveDesktopTest {
protected:
    void SetUp() override {
        startHelperAndDesktop(DesktopSessionOptions{.compositor = Compositor::gnomeShell});
        if (IsSkipped() || HasFatalFailure()) return;
        // Every Notify call on the session bus, whoever sends it to whom.
        monitor =
            desktop->launchAsUser({"/usr/bin/dbus-monitor", "--session",
                                   "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"});
        ASSERT_NE(monitor, nullptr);
        menuReads = desktop->launchAsUser({"/usr/bin/dbus-monitor", "--session",
                                           "type='method_call',interface='com.canonical.dbusmenu',member='AboutToShow'"});
        ASSERT_NE(menuReads, nullptr);
        shellBus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            QString::fromStdString(desktop->bus().address()), QStringLiteral("gnome-shell-e2e")));
        ASSERT_TRUE(shellBus->isConnected());
    }
    // The application, once the shell's watcher lists its item; the popover closed.
    void launch() {
        launchWithTray();
        if (HasFatalFailure()) return;
        closeThePopover();
    }
    void TearDown() override {
        LiveDesktopTest::TearDown();
        if (desktop && HasFailure()) std::cerr << "gnome-shell's log:\n" << desktop->shellLog() << '\n';
        shellBus.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("gnome-shell-e2e"));
    }

    std::string ownerOf(const QString &name) { return shellBus->interface()->serviceOwner(name).value().toStdString(); }
    std::optional<XWindow> nocturoWindow(const std::function<bool(const XWindow &)> &also) {
        return desktop->waitForWindow(
            [&](const XWindow &window) { return isPlainPopoverWindow(window) && also(window); }, generous);
    }
    // The popover opens by itself once the first state is read. GNOME's extension reads the menu
    // ahead (AboutToShow) when it first sees the item, without showing it: the popover stays. The
    // menu, opened as a click opens it, closes it.
    void closeThePopover() {
        ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Start Indefinitely"))) << "the first state is read";
        ASSERT_TRUE(desktop->waitForWindow(isPlainPopoverWindow, generous).has_value()) << "it opens by itself";
        const std::string shell = "sender=" + ownerOf(QStringLiteral("org.gnome.Shell")) + " ";
        ASSERT_TRUE(eventually([&] { return menuReads->output().find(shell) != std::string::npos; }))
            << "the shell reads the menu ahead: " << menuReads->output();
        tray->property(QStringLiteral("Status"));  // the application has handled the shell's call
        EXPECT_FALSE(eventually([&] { return !desktop->waitForWindow(isPlainPopoverWindow, std::chrono::milliseconds(0)).has_value(); }, std::chrono::seconds(1)))
            << "the shell's reading ahead closed the popover";
        tray->openMenu();
        ASSERT_TRUE(eventually([&] { return !desktop->waitForWindow(isPlainPopoverWindow, std::chrono::milliseconds(0)).has_value(); }))
            << app->output();
    }
    // The user nudges the pointer (through mutter's remote desktop input): the shell lets a banner
    // go only once the user has been active while it was shown.
    void nudgeThePointer() {
        const QString service = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
        const QDBusMessage created = shellBus->call(QDBusMessage::createMethodCall(
            service, QStringLiteral("/org/gnome/Mutter/RemoteDesktop"), service, QStringLiteral("CreateSession")));
        ASSERT_EQ(created.type(), QDBusMessage::ReplyMessage) << created.errorMessage().toStdString();
        const QString session = created.arguments().value(0).value<QDBusObjectPath>().path();
        const QString interface = service + QStringLiteral(".Session");
        const auto call = [&](const QString &method, const QList<QVariant> &arguments = {}) {
            QDBusMessage message = QDBusMessage::createMethodCall(service, session, interface, method);
            message.setArguments(arguments);
            const QDBusMessage reply = shellBus->call(message);
            EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        };
        call(QStringLiteral("Start"));
        call(QStringLiteral("NotifyPointerMotionRelative"), {8.0, 0.0});
        call(QStringLiteral("NotifyPointerMotionRelative"), {-8.0, 0.0});
        call(QStringLiteral("Stop"));
    }
    // The banner area of the shell's screen (top centre, below the top bar).
    QImage banner() {
        const std::string path = desktop->folder() + "/banner.png";
        if (!desktop->screenshot(path).empty()) return {};
        return QImage(QString::fromStdString(path)).copy(400, 40, 480, 68);
    }
    // A banner is a dark grey card; the desktop behind it is blue.
    static bool hasBanner(const QImage &area) {
        if (area.isNull()) return false;
        const QColor card = area.pixelColor(8, area.height() / 2);
        return card.saturation() < 40 && card.value() < 100;
    }

    std::unique_ptr<SessionProcess> monitor, menuReads;
    std::unique_ptr<QDBusConnection> shellBus;
};

}  // namespace

TEST_F(GnomeShellDesktop, TheMenusFirstEntryBringsThePopoverUpFocusedAndATimedSessionRuns) {
    launch();
    // The item is on the shell's own watcher: the extension inside gnome-shell serves it.
    EXPECT_EQ(ownerOf(QStringLiteral("org.kde.StatusNotifierWatcher")), ownerOf(QStringLiteral("org.gnome.Shell")));
    EXPECT_EQ(tray->registeredItems().size(), 1);
    // A single click opens the menu, as the extension reads it; its first entry opens the popover.
    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Open Nocturo")));
    EXPECT_EQ(visibleMenuTitles(*tray),
              (std::vector<std::string>{"Open Nocturo", "-", "Start Indefinitely", "Stay Awake for 1 Hour",
                                        "Turn Screen Option On", "-", "About Nocturo", "Uninstall Nocturo…",
                                        "Quit Nocturo"}));
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Open Nocturo")), "");
    const auto opened = nocturoWindow([](const XWindow &window) { return window.focused; });
    ASSERT_TRUE(opened.has_value()) << "the popover is up and has the keyboard; the shell lists: " << [&] {
        std::string all;
        for (const XWindow &w : desktop->windows())
            all += w.name + " (" + w.appId + ", focused " + std::to_string(w.focused) + ") ";
        return all;
    }() << app->output();
    shot("gnome-popover-from-menu.png");
    // The shell's picture of the window with the focus is the popover's.
    EXPECT_EQ(desktop->screenshot(outputPath("gnome-focused-window.png"), *opened), "");

    // A timed session from the menu: the real tool reads sleep off, the item shows the countdown.
    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Stay Awake for 1 Hour")));
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Stay Awake for 1 Hour")), "");
    ASSERT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; })) << app->output();
    // The extension shows no tooltips; it writes the item's label beside the icon, and that is
    // the countdown there.
    const QString label = waitForHourLabel(*tray);
    EXPECT_TRUE(label == "59m" || label == "1h 00m") << label.toStdString();
    shot("gnome-timed-session.png");
    // The top bar's right end, where the extension draws the icon and its label, enlarged.
    const QImage screen(QString::fromStdString(outputPath("gnome-timed-session.png")));
    const QImage corner = screen.copy(screen.width() - 320, 0, 320, 32);
    EXPECT_TRUE(corner.scaled(corner.size() * 3).save(QString::fromStdString(outputPath("gnome-top-bar-label.png"))));

    quitFromTheMenu();
}

// The screen option during a session where the shell runs without GNOME's session manager (and
// so without its idle inhibitors): it fails, and the shell shows why.
TEST_F(GnomeShellDesktop, AFailingMenuItemIsToldByTheShellsNotifications) {
    launch();
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Start Indefinitely")), "");
    ASSERT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; })) << app->output();
    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Turn Screen Option On")));
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Turn Screen Option On")), "");

    // The application's call reaches the notifications' name, whose service (the shell's own, in
    // gjs) hands it on to the shell, which shows it.
    const std::string summary = "Not done: Turn Screen Option On";
    const std::string shell = ownerOf(QStringLiteral("org.gnome.Shell"));
    const auto reachedTheShell = [&] {
        bool sent = false, shown = false;
        for (const NotifyCall &call : notifyCalls(monitor->output())) {
            if (call.summary != summary) continue;
            if (call.destination == "org.freedesktop.Notifications") sent = true;
            if (call.destination == "org.gnome.Shell" || call.destination == shell) shown = true;
        }
        return sent && shown;
    };
    EXPECT_TRUE(eventually(reachedTheShell)) << monitor->output() << app->output();
    for (const NotifyCall &call : notifyCalls(monitor->output()))
        if (call.summary == summary) {
            EXPECT_EQ(call.body,
                      "This desktop does not provide the screen inactivity control. Screen active mode is off.");
        }
    // The shell shows one banner at a time, under the top bar: the program's start-up one (about
    // the keyboard shortcuts) goes first, then this one.
    const QImage shown = banner();
    nudgeThePointer();
    ASSERT_TRUE(eventually([&] {
        const QImage now = banner();
        return hasBanner(now) && now != shown;
    })) << "the shell showed the failure's banner";
    shot("gnome-failure-notification.png");
}

// With GNOME's session manager (a stand-in: the headless shell runs without gnome-session) the
// screen option holds an idle inhibitor there (flags 8) under the desktop id, and never wakes the
// screen saver service, which in a GNOME session is only activatable.
TEST_F(GnomeShellDesktop, TheScreenOptionHoldsAnIdleInhibitorOfTheSessionManager) {
    ASSERT_EQ(desktop->bus().startMock({"--template", NOCTURO_SOURCE_DIR "/tests/fakes/fake_gnome_session_manager.py"},
                                       "org.gnome.SessionManager"),
              "");
    launch();
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Start Indefinitely")), "");
    ASSERT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; })) << app->output();
    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Turn Screen Option On")));
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Turn Screen Option On")), "");
    const auto inhibitors = [&] {
        std::vector<std::pair<std::string, uint>> found;
        const QDBusMessage reply = shellBus->call(QDBusMessage::createMethodCall(
            QStringLiteral("org.gnome.SessionManager"), QStringLiteral("/org/gnome/SessionManager"),
            QStringLiteral("org.gnome.SessionManager"), QStringLiteral("GetInhibitors")));
        for (const QDBusObjectPath &path : qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().value(0))) {
            const auto ask = [&](const char *method) {
                return shellBus
                    ->call(QDBusMessage::createMethodCall(QStringLiteral("org.gnome.SessionManager"), path.path(),
                                                          QStringLiteral("org.gnome.SessionManager.Inhibitor"),
                                                          QLatin1String(method)))
                    .arguments()
                    .value(0);
            };
            found.emplace_back(ask("GetAppId").toString().toStdString(), ask("GetFlags").toUInt());
        }
        return found;
    };
    const std::vector<std::pair<std::string, uint>> held{{"local.plenor.Nocturo", 8u}};
    EXPECT_TRUE(eventually([&] { return inhibitors() == held; })) << app->output();
    EXPECT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Turn Screen Option Off")));
    EXPECT_FALSE(desktop->busNameHasOwner("org.gnome.ScreenSaver")) << "the activatable screen saver was not started";

    // Turned off, the inhibitor goes.
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Turn Screen Option Off")), "");
    EXPECT_TRUE(eventually([&] { return inhibitors().empty(); })) << app->output();
    app->signal(SIGTERM);
    EXPECT_EQ(app->waitForExit(generous), 0) << app->output();
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
}

namespace {

// A KDE Plasma X11 session as its user meets it: the panel at the bottom with the system tray,
// PowerDevil, the application launched on the session's X display. Clicks and keys are real X
// input (xdotool), which plasmashell turns into the item's calls.
class PlasmaDesktop : public LiveDesktopTest {
protected:
    void SetUp() override {
        startHelperAndDesktop(DesktopSessionOptions{.compositor = Compositor::plasma});
        if (IsSkipped() || HasFatalFailure()) return;
        const auto found = desktop->waitForWindow([&](const XWindow &window) { return isPanel(window); });
        ASSERT_TRUE(found.has_value()) << desktop->desktopLog("plasmashell");
        panel = *found;
        before = settledStrip();
        before.save(QString::fromStdString(outputPath("plasma-panel-before.png")));
        launchWithTray();
    }
    void TearDown() override {
        LiveDesktopTest::TearDown();
        if (desktop && HasFailure())
            for (const char *program : {"plasmashell", "kded5", "powerdevil"})
                std::cerr << program << "'s log:\n" << desktop->desktopLog(program) << '\n';
    }

    // The panel: across the whole screen, at its bottom.
    static bool isPanel(const XWindow &window) {
        return window.x == 0 && window.width == 1280 && window.height < 80 && window.y + window.height == 800;
    }
    QImage strip() {
        const std::string path = desktop->folder() + "/panel.png";
        if (!desktop->screenshot(path, panel).empty()) return {};
        return QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_RGB32);
    }
    // Where the panel draws the application's icon: the new one in the tray since before the
    // launch (the tray puts it beside the icons it has, which stay where they were). Columns that
    // changed, in runs; the clock may have changed too, so the icon is the run of an icon's width.
    std::optional<ScreenPoint> trayIcon() {
        std::optional<ScreenPoint> centre;
        eventually([&] {
            const QImage now = strip();
            if (now.isNull() || now.size() != before.size()) return false;
            std::vector<std::pair<int, int>> rows(now.width(), {now.height(), -1});
            for (int x = now.width() / 2; x < now.width(); ++x)
                for (int y = 0; y < now.height(); ++y)
                    if (now.pixel(x, y) != before.pixel(x, y))
                        rows[x] = {std::min(rows[x].first, y), std::max(rows[x].second, y)};
            for (int x = now.width() / 2; x < now.width();) {
                if (rows[x].second < 0) {
                    ++x;
                    continue;
                }
                int end = x, top = now.height(), bottom = -1;
                for (; end < now.width() && rows[end].second >= 0; ++end)
                    top = std::min(top, rows[end].first), bottom = std::max(bottom, rows[end].second);
                if (end - x >= 10 && end - x <= 40) {
                    centre = ScreenPoint{panel.x + (x + end) / 2, panel.y + (top + bottom) / 2};
                    return true;
                }
                x = end;
            }
            return false;
        });
        if (!centre) strip().save(QString::fromStdString(outputPath("plasma-panel-without-icon.png")));
        return centre;
    }
    // The panel as it is once it has stopped changing.
    QImage settledStrip() {
        QImage last = strip();
        eventually([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            QImage now = strip();
            const bool same = !now.isNull() && now == last;
            last = now;
            return same;
        });
        return last;
    }
    void xdotool(const std::vector<std::string> &arguments) {
        std::vector<std::string> argv{"/usr/bin/xdotool"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto run = desktop->runAsUser(argv);
        ASSERT_EQ(run.exitStatus, 0) << run.output;
    }
    void click(const ScreenPoint &at, int button) {
        xdotool({"mousemove", std::to_string(at.x), std::to_string(at.y), "click", std::to_string(button)});
    }
    std::optional<XWindow> popover() { return desktop->waitForWindow(isPopover, generous); }
    bool popoverHidden() {
        return eventually([&] {
            for (const XWindow &window : desktop->windows())
                if (window.mapped && isPopover(window)) return false;
            return true;
        });
    }

    XWindow panel;
    QImage before;
};

}  // namespace

TEST_F(PlasmaDesktop, AClickOnTheTrayIconOpensThePopoverBesideItAndItsMenuStartsATimedSession) {
    // The item is on the watcher of Plasma's daemon, whose host is the shell's tray.
    EXPECT_EQ(tray->registeredItems().size(), 1);
    const auto icon = trayIcon();
    ASSERT_TRUE(icon.has_value()) << "the panel draws the icon in its tray";

    // The popover opens by itself at launch; Escape closes it.
    ASSERT_TRUE(popover().has_value()) << app->output();
    xdotool({"key", "Escape"});
    ASSERT_TRUE(popoverHidden());

    // A click on the icon: the popover opens just above the panel, over the icon.
    click(*icon, 1);
    const auto opened = popover();
    ASSERT_TRUE(opened.has_value()) << app->output();
    EXPECT_LE(opened->y + opened->height, panel.y);
    EXPECT_GE(opened->y + opened->height, panel.y - 12);
    EXPECT_LE(opened->x, icon->x);
    EXPECT_GE(opened->x + opened->width, icon->x);
    shot("plasma-popover-from-tray.png");
    xdotool({"key", "Escape"});
    ASSERT_TRUE(popoverHidden());

    // A right click opens Plasma's menu of the item; the keyboard picks its second entry.
    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Stay Awake for 1 Hour"))) << "the first state is read";
    click(*icon, 3);
    const auto menu = desktop->waitForWindow([&](const XWindow &window) {
        return window.overrideRedirect && window.height > 100 && window.y < panel.y && window.x <= icon->x &&
               icon->x <= window.x + window.width;
    });
    ASSERT_TRUE(menu.has_value()) << "the tray's menu opened";
    shot("plasma-tray-menu.png");
    xdotool({"key", "Down", "Down", "Return"});
    ASSERT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; })) << app->output();
    EXPECT_TRUE(tray->waitForToolTip([](const QString &title) { return title.startsWith("Nocturo: Timed session"); }))
        << tray->toolTipTitle().toStdString();
    // The countdown drawn into the icon, and its tooltip as Plasma shows it on hover.
    xdotool({"mousemove", std::to_string(icon->x), std::to_string(icon->y)});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    shot("plasma-timed-session.png");

    quitFromTheMenu();
}

// The screen option through the freedesktop screen saver Plasma's session manager serves, which
// hands it to PowerDevil: PowerDevil lists it under the desktop id (after its few seconds' delay
// for short-lived inhibitions), and lets it go when the option is turned off.
TEST_F(PlasmaDesktop, TheScreenOptionIsListedByPowerDevil) {
    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Start Indefinitely"))) << "the first state is read";
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Start Indefinitely")), "");
    ASSERT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; })) << app->output();
    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Turn Screen Option On")));
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Turn Screen Option On")), "");

    QDBusConnection bus =
        QDBusConnection::connectToBus(QString::fromStdString(desktop->bus().address()), QStringLiteral("plasma-e2e"));
    const auto inhibitions = [&] {
        std::vector<std::pair<std::string, std::string>> found;
        const QDBusMessage reply = bus.call(QDBusMessage::createMethodCall(
            QStringLiteral("org.kde.Solid.PowerManagement.PolicyAgent"),
            QStringLiteral("/org/kde/Solid/PowerManagement/PolicyAgent"),
            QStringLiteral("org.kde.Solid.PowerManagement.PolicyAgent"), QStringLiteral("ListInhibitions")));
        // a(ss): the application and the reason of each.
        const QDBusArgument list = qvariant_cast<QDBusArgument>(reply.arguments().value(0));
        list.beginArray();
        while (!list.atEnd()) {
            QString application, reason;
            list.beginStructure();
            list >> application >> reason;
            list.endStructure();
            found.emplace_back(application.toStdString(), reason.toStdString());
        }
        list.endArray();
        return found;
    };
    const std::vector<std::pair<std::string, std::string>> held{
        {"local.plenor.Nocturo", "Nocturo: keep the screen active during work"}};
    EXPECT_TRUE(eventually([&] { return inhibitions() == held; }, std::chrono::seconds(30))) << app->output();
    EXPECT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Turn Screen Option Off")));

    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Turn Screen Option Off")), "");
    EXPECT_TRUE(eventually([&] { return inhibitions().empty(); })) << app->output();
    app->signal(SIGTERM);
    EXPECT_EQ(app->waitForExit(generous), 0) << app->output();
    QDBusConnection::disconnectFromBus(QStringLiteral("plasma-e2e"));
}

// A menu item that fails, told where the user looks: "Stay Awake for 1 Hour" with the helper
// gone reaches Plasma's notifications (plasmashell serves them, and shows the banner in the
// screenshot) with its reason.
TEST_F(PlasmaDesktop, AFailingMenuItemIsToldByPlasmasNotifications) {
    const auto monitor = desktop->launchAsUser(
        {"/usr/bin/dbus-monitor", "--session", "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"});
    ASSERT_NE(monitor, nullptr);
    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Stay Awake for 1 Hour"))) << "the first state is read";
    // The popover that opened by itself closes as the menu opens; with it open the message would
    // be shown there instead.
    tray->openMenu();
    ASSERT_TRUE(eventually([&] { return !desktop->waitForWindow(isPopover, std::chrono::milliseconds(0)).has_value(); }));
    helper->stop();
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Stay Awake for 1 Hour")), "");
    const std::string summary = "Not done: Stay Awake for 1 Hour";
    const auto told = [&] {
        for (const NotifyCall &call : notifyCalls(monitor->output()))
            if (call.summary == summary) return std::optional<NotifyCall>(call);
        return std::optional<NotifyCall>();
    };
    ASSERT_TRUE(eventually([&] { return told().has_value(); })) << monitor->output() << app->output();
    EXPECT_EQ(told()->destination, "org.freedesktop.Notifications");
    // Without the helper the hour asks for the helper's setup, which cannot ask for approval here.
    EXPECT_NE(told()->body.find("Nocturo could not finish setup"), std::string::npos) << told()->body;
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
    shot("plasma-failure-notification.png");
}
