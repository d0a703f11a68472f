// The event-watched automatic rules in the built application: "Media playing" with a stand-in
// MPRIS player on the session bus, and "Full-screen window" with a real window made full screen
// under a real window manager (xfwm4 on Xvfb). Each takes the helper's lease and gives it back,
// proved with the real tool. The application runs as `nobody`, against the real helper and tool
// in a private mount namespace.
#include "e2e_support.h"
#include "harness/as_user.h"
#include "harness/desktop_session.h"
#include "harness/live_helper.h"
#include "session/awake_trigger.h"
#include "session/work_preferences.h"
#include "session/work_preferences_storage.h"
#include "support/qsettings_defaults_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

using namespace nocturo;
using namespace nocturo::test;

namespace {

const std::string harness = std::string(NOCTURO_SOURCE_DIR) + "/tests/harness/";

// Where the popover's tab switch puts the Automatic tab, from its top left corner.
constexpr int automaticTabX = 215, automaticTabY = 89;

class EventRules : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = LiveHelper::prepareInstallation(); !reason.empty()) GTEST_SKIP() << reason;
        helper = std::make_unique<LiveHelper>(nobodyUid());
        ASSERT_TRUE(helper->start()) << helper->standardError();
        ASSERT_EQ(LiveHelper::sleepDisabled(), false);
        desktop = std::make_unique<DesktopSession>();
        ASSERT_EQ(desktop->start(), "");
    }

    void TearDown() override {
        if (app && HasFailure()) std::cerr << "application output:\n" << app->output() << '\n';
    }

    // Automatic sessions on, with these rules, as an earlier run stored them.
    void launchWithRules(const QList<AwakeTrigger> &rules) {
        const std::filesystem::path config = desktop->home() + "/.config/local.plenor";
        std::filesystem::create_directories(config);
        for (std::filesystem::path path = config; path != desktop->home(); path = path.parent_path())
            ASSERT_EQ(::chown(path.c_str(), nobodyUid(), nobodyGid()), 0);
        const std::string settings = config.string() + "/Nocturo.conf";
        WorkPreferences preferences;
        preferences.automaticEnabled = true;
        preferences.triggers = rules;
        QSettingsDefaultsStore store(QString::fromStdString(settings));
        ASSERT_TRUE(saveWorkPreferences(store, preferences));
        ASSERT_EQ(::chown(settings.c_str(), nobodyUid(), nobodyGid()), 0);
        app = desktop->launch();
        ASSERT_NE(app, nullptr);
    }

    bool awake(bool wanted) {
        return eventually([wanted] { return LiveHelper::sleepDisabled() == wanted; });
    }

    std::unique_ptr<LiveHelper> helper;
    std::unique_ptr<DesktopSession> desktop;
    std::unique_ptr<SessionProcess> app;
};

AwakeTrigger rule(TriggerKind kind) {
    return AwakeTrigger(kind, {}, 25, std::nullopt, true);
}

}  // namespace

TEST_F(EventRules, MediaPlayingTakesTheLeaseWhileAPlayerPlays) {
    launchWithRules({rule(TriggerKind::media), rule(TriggerKind::fullScreen)});
    const std::string commands = desktop->folder() + "/player-commands";
    ASSERT_EQ(::mkfifo(commands.c_str(), 0600), 0);
    ASSERT_EQ(::chown(commands.c_str(), nobodyUid(), nobodyGid()), 0);
    const int pipe = ::open(commands.c_str(), O_RDWR);
    ASSERT_GE(pipe, 0);
    const auto say = [&](const std::string &line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(pipe, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    auto player = desktop->launchAsUser({"/usr/bin/python3", harness + "mpris_player.py", "standin", commands});
    ASSERT_NE(player, nullptr);
    ASSERT_TRUE(eventually([&] { return player->output().find("ready") != std::string::npos; })) << player->output();
    EXPECT_EQ(LiveHelper::sleepDisabled(), false) << "a stopped player plays nothing";

    say("Playing");
    EXPECT_TRUE(awake(true)) << app->output() << player->output();
    EXPECT_TRUE(eventually([&] {
        const auto status = desktop->runAsUser({std::string(NOCTURO_STAGE_DIR) + "/bin/nocturoctl", "session", "status"});
        return status.output.find("active; session=none; triggers=Media playing;") != std::string::npos;
    }));
    // The rule rows, with the playing one matching.
    if (const auto popover = desktop->waitForWindow(isPopover, generous)) {
        desktop->runAsUser({"/usr/bin/xdotool", "mousemove", std::to_string(popover->x + automaticTabX),
                            std::to_string(popover->y + automaticTabY), "click", "1"});
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // let it paint
        EXPECT_EQ(desktop->screenshot(outputPath("automatic-media-rules.png"), *popover), "");
    }
    say("Paused");
    EXPECT_TRUE(awake(false)) << app->output();
    say("Playing");
    EXPECT_TRUE(awake(true)) << app->output();
    // A player that leaves the bus while playing plays no more.
    say("quit");
    EXPECT_TRUE(player->waitForExit(generous).has_value());
    EXPECT_TRUE(awake(false)) << app->output();
    ::close(pipe);
}

TEST_F(EventRules, FullScreenWindowTakesTheLeaseWhileTheActiveWindowIsFullScreen) {
    auto manager = desktop->launchAsUser({"/usr/bin/xfwm4", "--compositor=off"});
    ASSERT_NE(manager, nullptr);
    launchWithRules({rule(TriggerKind::fullScreen)});
    const std::string commands = desktop->folder() + "/window-commands";
    ASSERT_EQ(::mkfifo(commands.c_str(), 0600), 0);
    ASSERT_EQ(::chown(commands.c_str(), nobodyUid(), nobodyGid()), 0);
    const int pipe = ::open(commands.c_str(), O_RDWR);
    ASSERT_GE(pipe, 0);
    const auto say = [&](const std::string &line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(pipe, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    };
    auto window = desktop->launchAsUser({"/usr/bin/python3", harness + "full_screen_window.py", commands});
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(eventually([&] { return window->output().find("active") != std::string::npos; })) << window->output();
    EXPECT_EQ(LiveHelper::sleepDisabled(), false) << "an ordinary window is not full screen";

    say("fullscreen");
    EXPECT_TRUE(awake(true)) << app->output() << window->output();
    EXPECT_EQ(desktop->screenshot(outputPath("full-screen-window.png")), "");
    say("windowed");
    EXPECT_TRUE(awake(false)) << app->output() << window->output();
    say("fullscreen");
    EXPECT_TRUE(awake(true)) << app->output();
    // Closing the window leaves no full-screen window active.
    say("quit");
    EXPECT_TRUE(window->waitForExit(generous).has_value());
    EXPECT_TRUE(awake(false)) << app->output();
    ::close(pipe);
}
