// The application's power control against the real helper and the real tool, in a private
// mount namespace: the helper runs as root and serves `nobody`, the application side runs as
// `nobody`, and every step is proved by reading the setting with the installed tool.
#include "harness/await.h"
#include "power/power_control_error.h"
#include "power/power_controller.h"
#include "power/system_power_process_runner.h"
#include "power/unix_power_helper_client.h"
#include "system/application_side_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

using namespace nocturo;
using test::LiveHelper;

namespace {

std::string describe(SleepState state) {
    return state == SleepState::awake ? "awake" : "normal";
}

// A controller wired as the application wires it, but reading with the built tool of this tree.
PowerController applicationController() {
    return PowerController(std::make_shared<SystemPowerProcessRunner>(), std::make_shared<UnixPowerHelperClient>(),
                           QString::fromStdString(LiveHelper::builtTool()));
}

// What one call of the controller yields, as text: the state, or the error's message.
std::string attempt(const std::function<QCoro::Task<SleepState>(PowerController &)> &call) {
    PowerController controller = applicationController();
    try {
        return describe(test::await(call(controller)));
    } catch (const PowerControlError &error) {
        return "error: " + error.message().toStdString();
    } catch (const std::exception &error) {
        return std::string("exception: ") + error.what();
    }
}

bool markerPresent() {
    return std::filesystem::exists(LiveHelper::markerPath);
}

class PowerWithLiveHelper : public test::ApplicationSideTest {};

}  // namespace

TEST_F(PowerWithLiveHelper, LeaseRenewAndGiveBack) {
    EXPECT_EQ(asApplicationUser([] { return attempt([](PowerController &c) { return c.readState(); }); }), "normal");
    EXPECT_EQ(asApplicationUser([] {
                  PowerController controller = applicationController();
                  return std::string(test::await(controller.helperIsAvailable()) ? "available" : "unavailable");
              }),
              "available");

    EXPECT_EQ(asApplicationUser([] { return attempt([](PowerController &c) { return c.setAwake(true); }); }), "awake");
    EXPECT_EQ(LiveHelper::sleepDisabled(), true);
    EXPECT_TRUE(markerPresent()) << "a lease is recorded for recovery";

    EXPECT_EQ(asApplicationUser([] { return attempt([](PowerController &c) { return c.renewLease(); }); }), "awake");
    EXPECT_EQ(LiveHelper::sleepDisabled(), true);
    EXPECT_TRUE(markerPresent());
    EXPECT_EQ(asApplicationUser([] { return attempt([](PowerController &c) { return c.readState(); }); }), "awake");

    EXPECT_EQ(asApplicationUser([] { return attempt([](PowerController &c) { return c.setAwake(false); }); }),
              "normal");
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
    EXPECT_FALSE(markerPresent()) << "nothing is left to restore";
}

TEST_F(PowerWithLiveHelper, WithTheHelperStoppedAwakeFailsAndNormalNeedsNoHelper) {
    helper->stop();  // SIGTERM: the helper removes its socket as it stops
    EXPECT_EQ(asApplicationUser([] { return attempt([](PowerController &c) { return c.setAwake(true); }); }),
              "error: " + PowerControlError::helperUnavailable().message().toStdString());
    EXPECT_EQ(asApplicationUser([] { return attempt([](PowerController &c) { return c.setAwake(false); }); }),
              "normal");
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
    ASSERT_TRUE(helper->start()) << helper->standardError();
}

TEST_F(PowerWithLiveHelper, AnotherUserIsTurnedAwayWithoutAnAnswer) {
    // This process is root, not the user the helper serves: the helper closes without a byte.
    // Whether the close meets the request still unread (a reset), before it was sent, or after,
    // depends on timing; each is a failed exchange and none changes the setting.
    const auto failure = [](const char *text) {
        return "error: " + PowerControlError::commandFailed(QString::fromUtf8(text)).message().toStdString();
    };
    const std::string outcome = attempt([](PowerController &c) { return c.setAwake(true); });
    EXPECT_THAT(outcome, testing::AnyOf(failure("The helper closed its connection before responding."),
                                        failure("Could not read the helper response: Connection reset by peer."),
                                        failure("Could not send the helper request: Broken pipe.")));
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
}
