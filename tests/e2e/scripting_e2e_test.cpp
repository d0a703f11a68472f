// The commands users bind to keys or put in front of long work, against the built application:
// `nocturoctl toggle …` and `nocturoctl run`. The application runs as `nobody` under Xvfb with a
// private session bus, against the real helper and tool in a private mount namespace; every change
// of the sleep setting is proved with the real tool.
#include "e2e_support.h"
#include "harness/as_user.h"
#include "harness/desktop_session.h"
#include "harness/live_helper.h"
#include "harness/status_notifier_view.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

using namespace nocturo::test;

namespace {

const std::string client = std::string(NOCTURO_STAGE_DIR) + "/bin/nocturoctl";

class ScriptedSessions : public LiveDesktopTest {
protected:
    void SetUp() override {
        startHelperAndDesktop();
        if (IsSkipped() || HasFatalFailure()) return;
        launchWithTray();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Start Indefinitely"))) << "the first state is read";
    }

    DesktopSession::Run ctl(const std::vector<std::string> &words) {
        std::vector<std::string> argv{client};
        argv.insert(argv.end(), words.begin(), words.end());
        return desktop->runAsUser(argv);
    }
    bool statusHas(const std::string &part) {
        return eventually([&] { return ctl({"session", "status"}).output.find(part) != std::string::npos; });
    }
};

}  // namespace

TEST_F(ScriptedSessions, ToggleCommandsDoWhatTheFirstTwoShortcutsDo) {
    EXPECT_EQ(ctl({"toggle", "session"}).exitStatus, 0);
    EXPECT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; })) << app->output();
    EXPECT_TRUE(statusHas("session=Until you say stop"));

    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Turn Screen Option On")));
    EXPECT_EQ(ctl({"toggle", "screen"}).exitStatus, 0);
    EXPECT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Turn Screen Option Off")));
    EXPECT_EQ(ctl({"toggle", "screen"}).exitStatus, 0);
    EXPECT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Turn Screen Option On")));

    ASSERT_TRUE(tray->waitForEnabledEntry(QStringLiteral("Stop All Sessions")));
    EXPECT_EQ(ctl({"toggle", "session"}).exitStatus, 0);
    EXPECT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == false; })) << app->output();
}

TEST_F(ScriptedSessions, RunKeepsTheComputerAwakeWhileItsCommandRunsAndExitsWithItsStatus) {
    // The command goes on until the test lets it end, then ends with status 5.
    const std::string release = desktop->folder() + "/release";
    auto run = desktop->launchAsUser(
        {client, "run", "--", "sh", "-c", "while [ ! -e '" + release + "' ]; do sleep 0.1; done; exit 5"});
    ASSERT_NE(run, nullptr);
    EXPECT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; })) << app->output() << run->output();
    EXPECT_TRUE(tray->waitForToolTip(QStringLiteral("Nocturo: While sh runs"))) << tray->toolTipTitle().toStdString();
    EXPECT_TRUE(statusHas("active; session=While sh runs;"));
    const auto popover = desktop->waitForWindow(isPopover, std::chrono::milliseconds(200));
    if (!popover) {
        EXPECT_EQ(tray->activate(), "");
    }
    if (const auto shown = desktop->waitForWindow(isPopover, generous)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it paint
        EXPECT_EQ(desktop->screenshot(outputPath("popover-process-session.png"), *shown), "");
    }

    const int made = ::open(release.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(made, 0);
    ::close(made);
    EXPECT_EQ(run->waitForExit(generous), 5) << run->output();
    EXPECT_EQ(run->output(), "");
    EXPECT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == false; })) << app->output();
    EXPECT_TRUE(statusHas("idle; session=none;"));
}

TEST_F(ScriptedSessions, ASessionForAnotherUsersProcessIsRefused) {
    // This test's own process runs as root, not as the application's user.
    const auto refused = ctl({"start", "session", "while", "pid", std::to_string(::getpid())});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.output.find("belongs to another user. (error -1700)"), std::string::npos) << refused.output;
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
}

TEST_F(ScriptedSessions, OtherProgramsKeepingTheComputerAwakeAreListedInThePopoverAndByTheCommand) {
    EXPECT_EQ(ctl({"inhibitors"}).output, "") << "nobody else yet";
    // The desktop's own listing, as GNOME keeps it; the application's own screen lock is left out.
    auto manager = desktop->launchAsUser({"/usr/bin/python3",
                                          std::string(NOCTURO_SOURCE_DIR) + "/tests/harness/gnome_session_inhibitors.py",
                                          "org.gnome.Totem|Playing a film|8", "Nocturo|Nocturo: keep the screen active|8",
                                          "org.gnome.Software|Installing updates|4"});
    ASSERT_NE(manager, nullptr);
    ASSERT_TRUE(eventually([&] { return manager->output().find("ready") != std::string::npos; })) << manager->output();
    const auto listed = ctl({"inhibitors"});
    EXPECT_EQ(listed.exitStatus, 0);
    EXPECT_EQ(listed.output, "org.gnome.Totem\tidle\tPlaying a film\tblock\t\t\n"
                             "org.gnome.Software\tsleep\tInstalling updates\tblock\t\t\n");

    // The Session tab lists them once the popover shows.
    if (!desktop->waitForWindow(isPopover, std::chrono::milliseconds(200))) {
        EXPECT_EQ(tray->activate(), "");
    }
    const auto shown = desktop->waitForWindow(isPopover, generous);
    ASSERT_TRUE(shown.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // let it list and paint
    EXPECT_EQ(desktop->screenshot(outputPath("popover-also-keeping-awake.png"), *shown), "");
}

// A script's next line finds the change done: every stop of this loop used to be refused while
// the start was still being made, and nocturoctl exited 0 all the same, leaving sleep disabled.
TEST_F(ScriptedSessions, StartThenStopInALoopEndsEachTimeWithSleepRestored) {
    for (int round = 1; round <= 5; ++round) {
        SCOPED_TRACE(round);
        const auto start = ctl({"start", "session", "for", "minutes", "5"});
        EXPECT_EQ(start.exitStatus, 0) << start.output;
        EXPECT_EQ(LiveHelper::sleepDisabled(), true) << "the start has finished when nocturoctl returns";
        const auto stop = ctl({"stop", "session"});
        EXPECT_EQ(stop.exitStatus, 0) << stop.output;
        EXPECT_EQ(stop.output, "Request accepted: stop session. Use session status to check the result.\n");
        EXPECT_EQ(LiveHelper::sleepDisabled(), false) << "the stop has finished when nocturoctl returns";
    }
}
