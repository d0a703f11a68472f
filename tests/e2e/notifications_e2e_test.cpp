// Desktop notifications as a user sees them: a real notification daemon (dunst) on the session's
// display and bus, read back with dunstctl. The application is killed while it holds the lease,
// the helper gives sleep back from its marker, and the next launch tells the user so.
#include "e2e_support.h"
#include "harness/as_user.h"
#include "harness/desktop_session.h"
#include "harness/live_helper.h"
#include "harness/status_notifier_view.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

using namespace nocturo::test;

namespace {

class Notifications : public LiveDesktopTest {
protected:
    void SetUp() override {
        startHelperAndDesktop();
        if (IsSkipped() || HasFatalFailure()) return;
        dunst = desktop->launchAsUser({"/usr/bin/dunst"});
        ASSERT_NE(dunst, nullptr);
        ASSERT_TRUE(eventually([&] { return history().find("\"data\"") != std::string::npos; }))
            << "dunst did not come up: " << dunst->output();
    }
    void TearDown() override {
        LiveDesktopTest::TearDown();
        if (dunst && HasFailure()) std::cerr << "dunst output:\n" << dunst->output() << '\n';
    }

    // What dunst has shown, as JSON: dunstctl lists only what left the screen, so what is still on
    // it is closed first (it stays in the history).
    std::string history() {
        desktop->runAsUser({"/usr/bin/dunstctl", "close-all"});
        return desktop->runAsUser({"/usr/bin/dunstctl", "history"}).output;
    }
    int displayed() {
        const auto run = desktop->runAsUser({"/usr/bin/dunstctl", "count", "displayed"});
        return run.exitStatus == 0 ? std::atoi(run.output.c_str()) : 0;
    }
    static std::size_t occurrences(const std::string &text, const std::string &part) {
        std::size_t count = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
        return count;
    }
    std::unique_ptr<SessionProcess> launchApp() {
        auto launched = desktop->launch({}, {"QT_LOGGING_RULES=nocturo.notify.debug=true"});
        if (!launched) return launched;
        StatusNotifierView tray(StatusNotifierView::onBus(desktop->bus().address()));
        EXPECT_TRUE(tray.waitForItem()) << launched->output();
        EXPECT_TRUE(tray.waitForEnabledEntry(QStringLiteral("Start Indefinitely"))) << launched->output();
        return launched;
    }

    std::unique_ptr<SessionProcess> dunst;
};

}  // namespace

TEST_F(Notifications, SleepGivenBackAfterACrashIsShownByTheDesktop) {
    app = launchApp();
    ASSERT_NE(app, nullptr);
    const std::string client = std::string(NOCTURO_STAGE_DIR) + "/bin/nocturoctl";
    const auto start = desktop->runAsUser({client, "start session"});
    ASSERT_EQ(start.exitStatus, 0) << start.output;
    ASSERT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; })) << app->output();
    EXPECT_EQ(history().find("Session ended"), std::string::npos) << "a session the user started is not notified";

    // The application dies under its lease; the helper, restarted, gives sleep back from the marker.
    app->kill();
    helper->kill();
    ASSERT_TRUE(helper->start()) << helper->standardError();
    ASSERT_EQ(LiveHelper::sleepDisabled(), false);

    app = launchApp();
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(eventually([&] { return displayed() > 0; })) << app->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it paint
    EXPECT_EQ(desktop->screenshot(outputPath("notification.png")), "");
    const std::string shown = history();
    EXPECT_NE(shown.find("Normal sleep restored"), std::string::npos) << shown;
    const std::string body = "Nocturo stopped while it kept this computer awake; the helper has given normal sleep back.";
    EXPECT_NE(shown.find(body), std::string::npos) << shown;
    EXPECT_NE(shown.find("Nocturo"), std::string::npos);

    // Only once: the next launch has nothing to tell.
    app->signal(SIGTERM);
    EXPECT_EQ(app->waitForExit(), 0);
    app = launchApp();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(occurrences(history(), body), occurrences(shown, body));
}
