// The tray on a real panel from Debian: xfce4-panel's notification area under the xfwm4 window
// manager, on a private X server and session bus, against the real helper and tool. The test
// clicks the icon the panel draws, as a person does, instead of calling the item over the bus.
#include "e2e_support.h"
#include "harness/as_user.h"
#include "harness/desktop_session.h"
#include "harness/live_helper.h"
#include "harness/status_notifier_view.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

using namespace nocturo::test;

namespace {

class RealPanel : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = LiveHelper::prepareInstallation(); !reason.empty()) GTEST_SKIP() << reason;
        helper = std::make_unique<LiveHelper>(nobodyUid());
        ASSERT_TRUE(helper->start()) << helper->standardError();
        desktop = std::make_unique<DesktopSession>(
            DesktopSessionOptions{.statusNotifierWatcher = false, .windowManager = true});
        ASSERT_EQ(desktop->start(), "");
    }

    void TearDown() override {
        if (app && HasFailure()) std::cerr << "application output:\n" << app->output() << '\n';
    }

    void launch() {
        app = desktop->launch();
        ASSERT_NE(app, nullptr);
    }

    // The popover as an open popup: no window manager frames it, so its own rectangle is listed.
    std::optional<XWindow> popup(std::chrono::milliseconds limit = generous) {
        return desktop->waitForWindow([](const XWindow &window) { return isPopover(window) && window.overrideRedirect; },
                                      limit);
    }
    bool popoverHidden() {
        return eventually([&] {
            for (const XWindow &window : desktop->windows())
                if (window.mapped && isPopover(window)) return false;
            return true;
        });
    }
    void user(const std::vector<std::string> &argv) {
        const auto run = desktop->runAsUser(argv);
        EXPECT_EQ(run.exitStatus, 0) << run.output;
    }
    void click(ScreenPoint at, int button = 1) {
        user({"/usr/bin/xdotool", "mousemove", std::to_string(at.x), std::to_string(at.y), "click",
              std::to_string(button)});
    }
    // Where a popover opened from the icon must be: centred on the click, clamped to the area
    // the panel leaves free (below its strip, frame included, and inside the screen).
    ScreenPoint expectedOrigin(ScreenPoint icon) {
        int strip = DesktopSession::panelHeight;
        for (const XWindow &window : desktop->windows())
            if (window.mapped && window.x == 0 && window.y == 0 && window.width == 1280 && window.height < 100)
                strip = window.height;
        return {std::max(0, icon.x - 430 / 2), strip};
    }
    // The popover opened by itself at launch: a click on the icon closes it, the release that
    // follows on the panel does not bring it back, and the next click opens it again.
    std::optional<XWindow> closeAndReopen(ScreenPoint icon) {
        if (!popup()) return std::nullopt;
        click(icon);
        EXPECT_TRUE(popoverHidden()) << "the click on the icon closes the popover";
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_TRUE(popoverHidden()) << "and it stays closed";
        click(icon);
        return popup();
    }
    // A right click on the icon opens the item's menu, pictured; its last entry quits.
    void quitFromTheMenu(ScreenPoint icon, const std::string &picture) {
        click(icon, 3);
        const auto menu = desktop->waitForWindow([](const XWindow &window) {
            return window.overrideRedirect && window.width > 60 && window.height > 60 && !isPopover(window);
        });
        ASSERT_TRUE(menu.has_value()) << "the right click shows the item's menu";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it paint
        EXPECT_EQ(desktop->screenshot(outputPath(picture)), "");
        user({"/usr/bin/xdotool", "key", "Up", "Return"});
        EXPECT_EQ(app->waitForExit(generous), 0) << app->output();
    }
    bool framedWindowShown() {
        for (const XWindow &window : desktop->windows())
            if (window.mapped && !window.overrideRedirect && window.width > 430 && window.height > 640) return true;
        return false;
    }

    std::unique_ptr<LiveHelper> helper;
    std::unique_ptr<DesktopSession> desktop;
    std::unique_ptr<SessionProcess> app;
};

}  // namespace

TEST_F(RealPanel, IconShownClickOpensSecondClickClosesAndTheMenuQuits) {
    ASSERT_EQ(desktop->startPanel(), "");
    launch();
    const auto icon = desktop->waitForTrayIcon();
    ASSERT_TRUE(icon.has_value()) << app->output();
    const auto opened = closeAndReopen(*icon);
    ASSERT_TRUE(opened.has_value()) << "a click on the icon opens it: " << app->output();
    EXPECT_EQ((ScreenPoint{opened->x, opened->y}), expectedOrigin(*icon));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it paint
    EXPECT_EQ(desktop->screenshot(outputPath("real-panel-open.png")), "");
    click(*icon);
    EXPECT_TRUE(popoverHidden());

    // The context menu is the panel's own, built from the item's menu.
    quitFromTheMenu(*icon, "real-panel-menu.png");
}

TEST_F(RealPanel, PanelStartedAfterTheApplicationPlacesThePopoverAsBefore) {
    launch();
    // No tray yet: an ordinary window, framed by the window manager.
    ASSERT_TRUE(eventually([&] { return framedWindowShown(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(desktop->screenshot(outputPath("real-panel-before-the-panel.png")), "");

    ASSERT_EQ(desktop->startPanel(), "");
    const auto icon = desktop->waitForTrayIcon();
    ASSERT_TRUE(icon.has_value()) << app->output();
    // The window becomes the popup, closed until the icon is clicked.
    ASSERT_TRUE(eventually([&] { return !framedWindowShown(); })) << "the window gives way to the icon";
    click(*icon);
    const auto opened = popup();
    ASSERT_TRUE(opened.has_value()) << app->output();
    EXPECT_EQ((ScreenPoint{opened->x, opened->y}), expectedOrigin(*icon)) << "no frame offsets left over";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(desktop->screenshot(outputPath("real-panel-after-the-panel.png")), "");
}

// A tray that speaks only XEmbed (tint2, no StatusNotifierWatcher on the bus): the item is Qt's
// own tray window docked into it, with Qt's own menu on a right click.
TEST_F(RealPanel, AnXEmbedOnlyTrayGetsADockedIconThatOpensThePopoverAndTheMenu) {
    ASSERT_EQ(desktop->startXEmbedPanel(), "");
    launch();
    const auto icon = desktop->waitForTrayIcon();
    ASSERT_TRUE(icon.has_value()) << app->output();
    EXPECT_FALSE(desktop->busNameHasOwner("org.kde.StatusNotifierWatcher"));
    const auto opened = closeAndReopen(*icon);
    ASSERT_TRUE(opened.has_value()) << "a popup, since a tray is there, opened by a click: " << app->output();
    // Placed from the docked icon's own place: centred under it (inside the screen), below the panel.
    EXPECT_NEAR(opened->x, std::max(0, icon->x - 430 / 2), 4);
    EXPECT_GE(opened->y, DesktopSession::panelHeight - 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it paint
    EXPECT_EQ(desktop->screenshot(outputPath("real-panel-xembed-open.png")), "");
    click(*icon);
    EXPECT_TRUE(popoverHidden());

    quitFromTheMenu(*icon, "real-panel-xembed-menu.png");
}

// A watcher that no host uses (kded's, say) beside that tray: nothing would show a
// StatusNotifierItem, so the icon still docks into the XEmbed tray.
TEST_F(RealPanel, AWatcherWithoutAHostLeavesTheIconToTheXEmbedTray) {
    ASSERT_EQ(desktop->bus().startService({"/usr/bin/python3",
                                           std::string(NOCTURO_SOURCE_DIR) + "/tests/harness/fake_status_notifier_watcher.py",
                                           "--no-host"},
                                          "org.kde.StatusNotifierWatcher"),
              "");
    ASSERT_EQ(desktop->startXEmbedPanel(), "");
    launch();
    const auto icon = desktop->waitForTrayIcon();
    ASSERT_TRUE(icon.has_value()) << app->output();
    const auto opened = closeAndReopen(*icon);
    ASSERT_TRUE(opened.has_value()) << "the docked icon opens the popover: " << app->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it paint
    EXPECT_EQ(desktop->screenshot(outputPath("real-panel-xembed-beside-a-watcher.png")), "");
}
