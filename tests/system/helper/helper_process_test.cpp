// The built helper as a real root process: its command line, its start-up checks, its socket.
#include "harness/as_user.h"
#include "harness/live_helper.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace nocturo::test {
namespace {

constexpr const char *usage = "Nocturo helper requires root and --allowed-uid followed by a nonzero UID.\n";
constexpr const char *couldNotStart = "Nocturo helper could not start.\n";

class HelperProcess : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = LiveHelper::prepareInstallation(); !reason.empty()) GTEST_SKIP() << reason;
    }

    static LiveHelper::ToolRun runHelper(const std::vector<std::string> &arguments) {
        std::vector<std::string> argv{LiveHelper::builtHelper()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return LiveHelper::runProgram(argv);
    }
};

TEST_F(HelperProcess, AnswersPingAndStatusForTheAllowedUser) {
    LiveHelper helper(nobodyUid());
    ASSERT_TRUE(helper.start()) << helper.standardError();
    EXPECT_EQ(helper.request("ping\n"), "OK 2\n");
    EXPECT_EQ(helper.request("status\n"), "OK normal\n");
    ASSERT_TRUE(LiveHelper::setSleepDisabled(true));
    EXPECT_EQ(helper.request("status\n"), "OK awake\n");
}

}  // namespace
}  // namespace nocturo::test
