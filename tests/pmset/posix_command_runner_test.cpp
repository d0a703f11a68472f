// The tool's own process runner with small shell commands.
#include "posix_command_runner.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

namespace nocturo::pmset {
namespace {

// The descriptor that reads the folder is counted too. It is there in every call, so two counts
// can still be compared.
std::size_t openDescriptors() {
    std::size_t count = 0;
    DIR *folder = opendir("/proc/self/fd");
    while (const dirent *entry = folder ? readdir(folder) : nullptr) count += entry->d_name[0] != '.';
    if (folder) closedir(folder);
    return count;
}

// With WNOHANG the call succeeds even while a child is still running, and it fails when there is
// none at all. WNOWAIT leaves an ended child as it is, so looking does not reap it.
bool hasChildren() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

CommandResult shell(const std::string &script) {
    PosixCommandRunner runner;
    return runner.run({"/bin/sh", "-c", script});
}

TEST(PosixCommandRunner, TheCommandHoldsOnlyItsThreeStreams) {
    // A descriptor of the tool that is not close-on-exec must not reach the command either.
    const int stray = open("/dev/null", O_RDONLY);
    const CommandResult listed = shell("ls /proc/self/fd");
    close(stray);
    EXPECT_EQ(listed.exitStatus, 0);
    EXPECT_EQ(listed.output, "0\n1\n2\n3\n") << "ls itself holds 3 while it reads the folder";
}

TEST(PosixCommandRunner, OutputUpTo64KiBIsKeptAndAFloodIsAFailure) {
    const std::string limit = std::to_string(commandOutputLimit);
    EXPECT_EQ(shell("head -c " + limit + " /dev/zero").output.size(), commandOutputLimit);
    const std::size_t before = openDescriptors();
    // exec replaces the shell with the endless command, so there is one process to end and no
    // grandchild that keeps writing.
    const CommandResult flood = shell("exec yes");
    EXPECT_EQ(flood.exitStatus, -1);
    EXPECT_EQ(flood.output, "/bin/sh wrote more than 64 KiB.");
    EXPECT_FALSE(hasChildren()) << "the command was left running or unreaped";
    // Compared with the count from before the flood, so a pipe end left open on the failure path
    // would show.
    EXPECT_EQ(openDescriptors(), before);
}

TEST(PosixCommandRunner, AStatusThatCannotBeCollectedIsAFailure) {
    struct sigaction ignore {
    }, previous{};
    // While SIGCHLD is ignored the kernel reaps children by itself, so waiting for the command
    // finds no status. That must not be taken for exit status 0.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &previous);
    const CommandResult result = shell("exit 0");
    // Restored before the check, so later tests can collect their children again.
    sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(result.exitStatus, -1);
}

TEST(PosixCommandRunner, NamesAProcessByItsStartTime) {
    PosixCommandRunner runner;
    const auto own = runner.startTime(getpid());
    ASSERT_TRUE(own);
    EXPECT_EQ(runner.startTime(getpid()), own);
    // Far above the largest pid Linux gives out, so no process can have it.
    EXPECT_FALSE(runner.startTime(0x7ffffff0));
}

}  // namespace
}  // namespace nocturo::pmset
