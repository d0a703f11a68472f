// The sd-bus side of the logind backend where it needs no logind: a bus that is not there, and
// the holder's start when the tool's own child cannot be collected.
#include "sd_bus_inhibitor_locks.h"
#include "pmset_failure.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace nocturo::pmset {
namespace {

// Gone, or dead and waiting to be reaped.
bool ended(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

TEST(SdBusInhibitorLocks, ABusThatIsNotThereIsAFailure) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/nocturo-test-bus", 1);
    SdBusInhibitorLocks locks;
    EXPECT_EQ(failureOf([&] { locks.listInhibitors(); }),
              "could not list the logind inhibitor locks: No such file or directory");
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(SdBusInhibitorLocks, AStarterWhoseStatusIsLostStartsNoHolder) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &previous);
    SdBusInhibitorLocks locks;
    bool recorded = false;
    const std::string failure = failureOf([&] { locks.startHolder([&](pid_t) { recorded = true; }); });
    sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(failure, "could not start the inhibitor holder.");
    EXPECT_FALSE(recorded) << "a holder went ahead without a collected start";
}

TEST(SdBusInhibitorLocks, AHolderThatCannotBeRecordedNeverAsksForTheLock) {
    // No bus at all: a holder that went ahead would report logind's refusal instead.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/nocturo-test-bus", 1);
    SdBusInhibitorLocks locks;
    pid_t holder = -1;
    const std::string failure = failureOf([&] {
        locks.startHolder([&](pid_t pid) {
            holder = pid;
            throw PmsetError("cannot record");
        });
    });
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_EQ(failure, "cannot record");
    ASSERT_GT(holder, 0);
    // Killed, it is reaped by whoever adopted it; until then it shows as a zombie.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ended(holder) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ended(holder)) << "the holder was not ended";
}

TEST(SdBusInhibitorLocks, NamesAProcessByItsStartTime) {
    SdBusInhibitorLocks locks;
    const auto own = locks.startTime(getpid());
    ASSERT_TRUE(own);
    EXPECT_EQ(locks.startTime(getpid()), own);
    EXPECT_FALSE(locks.startTime(0x7ffffff0));
}

}  // namespace
}  // namespace nocturo::pmset
