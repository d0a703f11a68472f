// LogindBackend's logic with an injected command runner standing in for busctl and the holder.
#include "logind_backend.h"
#include "pmset_error.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace nocturo::pmset {
namespace {

// A logind that lists our lock while the fake holder runs, unless told otherwise.
struct FakeCommands final : CommandRunning {
    bool holderRunning = false;
    bool logindTakesLocks = true;
    bool listedRegardless = false;
    int listFailures = 0;
    int started = 0, stopped = 0, pauses = 0;

    CommandResult run(const std::vector<std::string> &argv) override {
        EXPECT_EQ(argv, LogindBackend::listCommand());
        if (listFailures > 0) {
            --listFailures;
            return {1, "Failed to connect to bus: No such file or directory\n"};
        }
        if ((holderRunning && logindTakesLocks) || listedRegardless)
            return {0, "a(ssssuu) 1 \"sleep:idle:handle-lid-switch\" \"Nocturo\" \"w\" \"block\" 0 7\n"};
        return {0, "a(ssssuu) 1 \"sleep:idle:handle-lid-switch\" \"someone else\" \"w\" \"block\" 0 7\n"};
    }
    void startDetached(const std::vector<std::string> &argv) override {
        EXPECT_EQ(argv, LogindBackend::holderCommand());
        ++started;
        holderRunning = true;
    }
    int stopMatching(const std::vector<std::string> &argv) override {
        EXPECT_EQ(argv, LogindBackend::holderCommand());
        ++stopped;
        const bool was = holderRunning;
        holderRunning = false;
        return was ? 1 : 0;
    }
    void pause() override { ++pauses; }
};

class LogindBackendTest : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the backend refuses changes unless root";
    }
    std::string failureOf(const std::function<void()> &operation) {
        try {
            operation();
        } catch (const PmsetError &failure) {
            return failure.what();
        }
        return {};
    }

    FakeCommands commands;
    LogindBackend backend{commands};
};

TEST_F(LogindBackendTest, OnlyOurLockOnSleepIdleAndTheLidCounts) {
    EXPECT_FALSE(backend.isSleepDisabled());
    backend.setSleepDisabled(true);
    EXPECT_TRUE(backend.isSleepDisabled());
    EXPECT_EQ(commands.started, 1);
    backend.setSleepDisabled(true);
    EXPECT_EQ(commands.started, 1) << "a held lock is not taken twice";
    backend.setSleepDisabled(false);
    EXPECT_FALSE(backend.isSleepDisabled());
    EXPECT_EQ(commands.stopped, 1);
}

TEST_F(LogindBackendTest, ALockLogindNeverListsFailsAndEndsTheHolder) {
    commands.logindTakesLocks = false;
    EXPECT_EQ(failureOf([&] { backend.setSleepDisabled(true); }), "logind did not take the sleep inhibitor lock.");
    EXPECT_FALSE(commands.holderRunning);
    EXPECT_EQ(commands.pauses, logindLooks);
}

TEST_F(LogindBackendTest, AnUnreachableLogindIsAFailureNeverNormal) {
    commands.listFailures = 1;
    EXPECT_EQ(failureOf([&] { backend.isSleepDisabled(); }),
              "could not list the logind inhibitor locks: Failed to connect to bus: No such file or directory");
}

TEST_F(LogindBackendTest, ALockThisToolDidNotStartCannotBeReleased) {
    commands.listedRegardless = true;
    EXPECT_EQ(failureOf([&] { backend.setSleepDisabled(false); }),
              "logind lists a sleep inhibitor lock for Nocturo that this tool did not start.");
}

}  // namespace
}  // namespace nocturo::pmset
