#pragma once

// What the end-to-end tests share: the popover's window, where screenshots go, and waiting for
// the real application with a limit.

#include "harness/as_user.h"
#include "harness/desktop_session.h"
#include "harness/live_helper.h"
#include "harness/status_notifier_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nocturo::test {

inline constexpr auto generous = std::chrono::seconds(20);

// 430 wide; 640 high, or all the screen has when that is less.
inline bool isPopover(const XWindow &window) {
    return window.width == 430 && window.height >= 400 && window.height <= 640;
}

// On Wayland the popover is a plain window the compositor places, known by its title and app_id.
inline bool isPlainPopoverWindow(const XWindow &window) {
    return window.appId == "local.plenor.Nocturo" && window.name == "Nocturo";
}

inline std::string outputPath(const std::string &name) {
    return std::string(NOCTURO_E2E_OUTPUT_DIR) + "/" + name;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = generous) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The label beside the icon once it reads as an hour's countdown just started ("1h 00m", or
// "59m" a moment later); the last label read when it never does.
inline QString waitForHourLabel(const StatusNotifierView &tray) {
    QString label;
    eventually(
        [&] {
            label = tray.property(QStringLiteral("XAyatanaLabel")).toString();
            return label == "59m" || label == "1h 00m";
        },
        generous);
    return label;
}

// The real helper serving `nobody`, a desktop session of its own, and the application launched in
// it as that user. A suite's SetUp() calls startHelperAndDesktop() and returns when it reports a
// skip or a fatal failure (IsSkipped(), HasFatalFailure()).
class LiveDesktopTest : public testing::Test {
protected:
    void startHelperAndDesktop(DesktopSessionOptions options = {}) {
        if (const std::string reason = LiveHelper::prepareInstallation(); !reason.empty()) GTEST_SKIP() << reason;
        helper = std::make_unique<LiveHelper>(nobodyUid());
        ASSERT_TRUE(helper->start()) << helper->standardError();
        ASSERT_EQ(LiveHelper::sleepDisabled(), false);
        desktop = std::make_unique<DesktopSession>(options);
        ASSERT_EQ(desktop->start(), "");
    }

    // Launches the application and waits for its item on the session's tray watcher.
    void launchWithTray(const std::vector<std::string> &environment = {}) {
        app = desktop->launch({}, environment);
        ASSERT_NE(app, nullptr);
        tray = std::make_unique<StatusNotifierView>(StatusNotifierView::onBus(desktop->bus().address()));
        ASSERT_TRUE(tray->waitForItem()) << app->output();
    }

    void TearDown() override {
        if (app && HasFailure()) std::cerr << "application output:\n" << app->output() << '\n';
    }

    // Saves what the screen shows, once it has painted, under the suite's output folder.
    void shot(const std::string &name) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(desktop->screenshot(outputPath(name)), "");
    }

    // "Quit Nocturo" from the menu: the program ends on its own, and sleep is normal again.
    void quitFromTheMenu() {
        ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Quit Nocturo")));
        ASSERT_EQ(tray->clickMenuEntry(QStringLiteral("Quit Nocturo")), "");
        EXPECT_EQ(app->waitForExit(generous), 0) << app->output();
        EXPECT_EQ(LiveHelper::sleepDisabled(), false);
    }

    std::unique_ptr<LiveHelper> helper;
    std::unique_ptr<DesktopSession> desktop;
    std::unique_ptr<SessionProcess> app;
    std::unique_ptr<StatusNotifierView> tray;
};

}  // namespace nocturo::test
