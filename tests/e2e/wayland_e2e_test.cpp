// The real application natively in a Wayland session: a real compositor (sway, headless) with a
// real panel and tray (waybar), a private session bus, and the real helper and tool in a private
// mount namespace. Keys are typed through the virtual-keyboard protocol (wtype); the window is read
// from sway's tree and photographed with grim.

#include "e2e_support.h"
#include "fakes/desktop_portal_log.h"
#include "harness/as_user.h"
#include "harness/live_helper.h"
#include "harness/status_notifier_view.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>

#include <functional>

#include <iostream>
#include <memory>
#include <string>
#include <thread>

using namespace nocturo::test;

namespace {

const char *const portalScript = NOCTURO_SOURCE_DIR "/tests/fakes/fake_desktop_portal.py";

class WaylandSession : public LiveDesktopTest {
protected:
    void SetUp() override {
        startHelperAndDesktop(DesktopSessionOptions{.compositor = Compositor::sway});
    }

    void launch(const std::vector<std::string> &environment = {}) { launchWithTray(environment); }

    std::optional<XWindow> popover() { return desktop->waitForWindow(isPlainPopoverWindow, generous); }
    bool popoverHidden() {
        return eventually([&] {
            for (const XWindow &window : desktop->windows())
                if (window.mapped && isPlainPopoverWindow(window)) return false;
            return true;
        });
    }
    void type(const std::vector<std::string> &keys) {
        std::vector<std::string> argv{"/usr/bin/wtype"};
        for (const std::string &key : keys) argv.insert(argv.end(), {"-k", key});
        const auto run = desktop->runAsUser(argv);
        ASSERT_EQ(run.exitStatus, 0) << run.output;
    }
};

}  // namespace

TEST_F(WaylandSession, NativePopoverWindowTrayMenuAndQuitGiveSleepBack) {
    launch();
    // The popover opens by itself: a plain window the compositor placed, of the popover's size.
    const auto opened = popover();
    ASSERT_TRUE(opened.has_value()) << app->output();
    EXPECT_EQ(opened->width, 430);
    EXPECT_EQ(opened->height, 640);
    EXPECT_TRUE(opened->focused);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it paint
    EXPECT_EQ(desktop->screenshot(outputPath("wayland-desktop.png")), "");

    // The Settings tab from the keyboard (the tab switch has the focus first; its arrows move
    // between the tabs), scrolled down a page at a time: global shortcuts are not available here,
    // and the message says which commands to bind instead.
    type({"Right", "Right", "Tab", "Next", "Next", "Next"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto settings = popover();
    ASSERT_TRUE(settings.has_value()) << "typing keeps the window open";
    EXPECT_EQ(desktop->screenshot(outputPath("wayland-settings.png"), *settings), "");

    // Escape closes it; the panel's Activate opens it again, a second Activate closes it.
    type({"Escape"});
    EXPECT_TRUE(popoverHidden());
    EXPECT_EQ(tray->activate(12, 8), "");
    ASSERT_TRUE(popover().has_value());
    EXPECT_EQ(tray->activate(12, 8), "");
    EXPECT_TRUE(popoverHidden());

    // waybar draws the menu from com.canonical.dbusmenu; its entries start a session.
    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Start Indefinitely"))) << "the first state is read";
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Start Indefinitely")), "");
    EXPECT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; })) << app->output();

    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Quit Nocturo")));
    ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Quit Nocturo")), "");
    EXPECT_EQ(app->waitForExit(generous), 0) << app->output();
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
}

// A desktop with the XDG portal (its GlobalShortcuts and Inhibit interfaces, a stand-in here): the
// portal's shortcuts reach the real program, and the screen option holds the display through it.
TEST_F(WaylandSession, PortalShortcutsStartAndStopASessionAndTheScreenIsHeldThroughThePortal) {
    const std::string log = desktop->folder() + "/portal.log";
    ASSERT_EQ(desktop->bus().startService({"/usr/bin/python3", portalScript, "--log", log},
                                          "org.freedesktop.portal.Desktop"),
              "");
    // The screen option asks logind whether this session is the active one.
    PrivateBusOptions systemOptions;
    systemOptions.kind = BusKind::system;
    systemOptions.folder = desktop->folder() + "/system-bus";
    systemOptions.exportAddress = false;
    PrivateBus systemBus(systemOptions);
    ASSERT_EQ(systemBus.start(), "");
    ASSERT_EQ(systemBus.startMock({"--system", "--template", NOCTURO_SOURCE_DIR "/tests/fakes/fake_screen_logind.py",
                                   "-p", "{}"},
                                  "org.freedesktop.login1"),
              "");
    launch({systemBus.environmentEntry()});
    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Start Indefinitely"))) << "the first state is read";
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(desktop->bus().address()), QStringLiteral("wayland-portal"));
    const auto press = [&](const char *id) {
        const QDBusMessage reply =
            bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                                    QStringLiteral("/org/freedesktop/portal/desktop"),
                                                    QStringLiteral("local.plenor.Test.Portal"), QStringLiteral("Press"))
                         << QString::fromLatin1(id),
                     QDBus::Block, 5000);
        return reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toBool();
    };
    const auto logged = [&](const char *call) {
        return !desktopPortalCalls(QString::fromStdString(log), QLatin1String(call)).isEmpty();
    };
    // The binding is made once the program has started; a press before it has no session to go to.
    ASSERT_TRUE(eventually([&] { return logged("BindShortcuts"); })) << app->output();

    // A press the program refuses (a background read of the setting in progress) changes nothing,
    // so it is pressed again, as a person would.
    const auto pressUntil = [&](const char *id, const std::function<bool()> &done) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (!press(id)) continue;
            if (eventually(done, std::chrono::seconds(5))) return true;
        }
        return false;
    };
    const auto screenOptionOn = [&] {
        for (const auto &entry : tray->menu())
            if (entry.label == QStringLiteral("Turn Screen Option Off")) return true;
        return false;
    };
    EXPECT_TRUE(pressUntil("toggle-screen", screenOptionOn)) << app->output();
    EXPECT_TRUE(pressUntil("toggle-session", [] { return LiveHelper::sleepDisabled() == true; })) << app->output();
    EXPECT_TRUE(eventually([&] { return logged("Inhibit"); })) << "the screen option asks the portal";

    EXPECT_TRUE(pressUntil("stop-all", [] { return LiveHelper::sleepDisabled() == false; })) << app->output();
    EXPECT_TRUE(eventually([&] { return logged("Request.Close"); })) << "the inhibition is given back";

    app->signal(SIGTERM);
    EXPECT_EQ(app->waitForExit(generous), 0) << app->output();
    QDBusConnection::disconnectFromBus(QStringLiteral("wayland-portal"));
}
