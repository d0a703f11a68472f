// Automatic sessions in the built application: with a charger rule stored and a machine whose
// power adapter is online, the switch of the popover's Automatic tab takes the helper's lease, and
// switching it off gives sleep back. The application runs as `nobody` under Xvfb against the real
// helper and tool in a private mount namespace; the clicks are real pointer clicks.
#include "e2e_support.h"
#include "harness/as_user.h"
#include "harness/desktop_session.h"
#include "harness/live_helper.h"
#include "harness/private_namespace.h"
#include "session/awake_trigger.h"
#include "session/work_preferences.h"
#include "session/work_preferences_storage.h"
#include "support/qsettings_defaults_store.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

using namespace nocturo;
using namespace nocturo::test;

namespace {

// Where the popover's controls sit, from its top left corner: the header is 76 high and the tab
// switch below it 26 (plus 16 of padding); the automatic-sessions row is the first of the page.
constexpr int automaticTabX = 215, automaticTabY = 89;
constexpr int automaticRowX = 200, automaticRowY = 137;

bool writeFile(const std::string &path, const std::string &text) {
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file);
}

// Makes `folder` and its missing parents below `base`, all owned by nobody.
bool makeUserFolders(const std::filesystem::path &base, const std::filesystem::path &relative) {
    std::filesystem::path path = base;
    for (const auto &part : relative) {
        path /= part;
        std::error_code error;
        std::filesystem::create_directory(path, error);
        if (error || ::chown(path.c_str(), nobodyUid(), nobodyGid()) != 0) return false;
    }
    return true;
}

class AutomaticSessions : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = LiveHelper::prepareInstallation(); !reason.empty()) GTEST_SKIP() << reason;
        // A mains adapter that is online, whatever this machine has (the namespace keeps it ours).
        ASSERT_EQ(mountPrivateFolders({"/sys/class/power_supply"}), "");
        ASSERT_TRUE(std::filesystem::create_directory("/sys/class/power_supply/AC"));
        ASSERT_TRUE(writeFile("/sys/class/power_supply/AC/type", "Mains\n"));
        ASSERT_TRUE(writeFile("/sys/class/power_supply/AC/online", "1\n"));

        helper = std::make_unique<LiveHelper>(nobodyUid());
        ASSERT_TRUE(helper->start()) << helper->standardError();
        ASSERT_EQ(LiveHelper::sleepDisabled(), false);
        desktop = std::make_unique<DesktopSession>();
        ASSERT_EQ(desktop->start(), "");

        // A charger rule stored by an earlier run; automatic sessions are still off.
        ASSERT_TRUE(makeUserFolders(desktop->home(), ".config/local.plenor"));
        const std::string settings = desktop->home() + "/.config/local.plenor/Nocturo.conf";
        WorkPreferences preferences;
        preferences.triggers = {AwakeTrigger(TriggerKind::charger, {}, 25, std::nullopt, true)};
        QSettingsDefaultsStore store(QString::fromStdString(settings));
        ASSERT_TRUE(saveWorkPreferences(store, preferences));
        ASSERT_EQ(::chown(settings.c_str(), nobodyUid(), nobodyGid()), 0);

        app = desktop->launch();
        ASSERT_NE(app, nullptr);
    }

    void TearDown() override {
        if (app && HasFailure()) std::cerr << "application output:\n" << app->output() << '\n';
    }

    void click(const XWindow &window, int x, int y) {
        const auto run = desktop->runAsUser({"/usr/bin/xdotool", "mousemove", std::to_string(window.x + x),
                                             std::to_string(window.y + y), "click", "1"});
        EXPECT_EQ(run.exitStatus, 0) << run.output;
    }

    std::unique_ptr<LiveHelper> helper;
    std::unique_ptr<DesktopSession> desktop;
    std::unique_ptr<SessionProcess> app;
};

}  // namespace

TEST_F(AutomaticSessions, ChargerRuleOnACPowerTakesTheLeaseAndOffGivesItBack) {
    // The popover opens by itself once the first state is read.
    const auto popover = desktop->waitForWindow(isPopover, generous);
    ASSERT_TRUE(popover.has_value()) << app->output();
    click(*popover, automaticTabX, automaticTabY);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it paint
    EXPECT_EQ(desktop->screenshot(outputPath("automatic-off.png"), *popover), "");
    EXPECT_EQ(LiveHelper::sleepDisabled(), false) << "a stored rule does nothing while automatic sessions are off";

    click(*popover, automaticRowX, automaticRowY);
    EXPECT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; })) << app->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(desktop->screenshot(outputPath("automatic-on.png"), *popover), "");

    click(*popover, automaticRowX, automaticRowY);
    EXPECT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == false; })) << app->output();
    EXPECT_TRUE(app->running());
}
