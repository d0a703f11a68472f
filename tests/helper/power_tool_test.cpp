// executePMSet with small stand-in tools written as shell scripts.
#include "power_tool.h"
#include "helper_failure.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <fstream>

namespace nocturo {
namespace {

class ExecutePMSet : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/nocturo-tool-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
    }
    void TearDown() override { std::system(("rm -rf '" + folder + "'").c_str()); }

    // Each call overwrites the same path, so a test has one script at a time and must run it
    // before writing the next.
    std::string script(const std::string &body) {
        const std::string path = folder + "/tool";
        // The temporary stream is flushed and closed at the end of this statement. The kernel
        // refuses to execute a file that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        return path;
    }
    static std::optional<HelperFailure> failureOf(const std::function<void()> &run) {
        try {
            run();
        } catch (const HelperFailure &failure) {
            return failure;
        }
        // Nothing was thrown. An empty optional equals no HelperFailure, so a run that wrongly
        // succeeds fails the comparison.
        return std::nullopt;
    }

    std::string folder;
};

TEST_F(ExecutePMSet, CollectsBothOutputsAndPassesTheArguments) {
    // Writes to the two outputs in turn; the expected order out, err, more holds only if both end
    // up in the same pipe.
    const auto tool = script("echo \"out $*\"; echo err >&2; echo more");
    EXPECT_EQ(executePMSet({"-a", "disablesleep", "1"}, tool), "out -a disablesleep 1\nerr\nmore\n");
}

TEST_F(ExecutePMSet, GivesExactlyTheFixedEnvironmentAndNoInput) {
    // Placed in the test's own environment, so it would turn up in the listing if the tool
    // inherited that environment.
    setenv("NOCTURO_LEAK", "1", 1);
    // cat returns at once only if the input is empty; with an inherited terminal it would wait
    // until the limit.
    const auto tool = script("env | sort; cat; echo \"stdin done\"");
    EXPECT_EQ(executePMSet({"-g"}, tool), "LC_ALL=C\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\nPWD=" +
                                              std::string(get_current_dir_name()) + "\nstdin done\n");
    unsetenv("NOCTURO_LEAK");
}

TEST_F(ExecutePMSet, InheritsNoDescriptorsOfTheHelper) {
    // The test process holds descriptors that are not close-on-exec; none may reach the tool.
    const auto tool = script("ls /proc/self/fd");
    const std::string listed = executePMSet({"-g"}, tool);
    EXPECT_EQ(listed, "0\n1\n2\n3\n") << "ls itself holds 3 while it reads the folder";
}

TEST_F(ExecutePMSet, ANonZeroStatusIsCommandFailed) {
    const auto tool = script("echo nope; exit 3");
    EXPECT_EQ(failureOf([&] { executePMSet({"-g"}, tool); }), HelperFailure::commandFailed());
}

TEST_F(ExecutePMSet, AToolThatCannotBeLaunchedIsUnavailable) {
    EXPECT_EQ(failureOf([&] { executePMSet({"-g"}, folder + "/missing"); }), HelperFailure::unavailable());
    // Written without the execute permission that script() adds, so launching is refused, while
    // the path above does not exist at all. Both give the same kind of failure.
    std::ofstream(folder + "/plain") << "not a program\n";
    EXPECT_EQ(failureOf([&] { executePMSet({"-g"}, folder + "/plain"); }), HelperFailure::unavailable());
}

TEST_F(ExecutePMSet, AHangingToolIsKilledAtTheLimit) {
    // A short limit stands in for the 3 seconds; the mechanism is the same.
    const auto tool = script("echo started; exec sleep 30");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { executePMSet({"-g"}, tool, std::chrono::milliseconds(300)); }),
              HelperFailure::commandFailed());
    const auto took = std::chrono::steady_clock::now() - began;
    // The lower bound shows that the early output did not end the run; 290 instead of 300 leaves
    // room for timer rounding.
    EXPECT_GE(took, std::chrono::milliseconds(290));
    EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(ExecutePMSet, AToolThatClosedItsOutputAndHangsIsStillKilled) {
    // The pipe reports its end immediately, so the wait for the tool's exit has to obey the limit
    // as well as the reading does.
    const auto tool = script("exec >/dev/null 2>&1; exec sleep 30");
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { executePMSet({"-g"}, tool, std::chrono::milliseconds(300)); }),
              HelperFailure::commandFailed());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
}

TEST_F(ExecutePMSet, ADescendantHoldingThePipeCannotStallTheHelper) {
    // The tool exits at once but leaves a child with its output pipe; the read gives up shortly
    // after the limit instead of waiting for that child.
    const auto tool = script("sleep 30 & echo forked");
    const auto began = std::chrono::steady_clock::now();
    // Still a success: the tool itself ended with status 0, and what it had written is kept even
    // though the pipe never reached its end.
    const std::string output = executePMSet({"-g"}, tool, std::chrono::milliseconds(300));
    EXPECT_EQ(output, "forked\n");
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
}

// The count includes the descriptor opendir uses for the listing. It is there in every count, so
// comparing two counts still works.
std::size_t openDescriptors() {
    std::size_t count = 0;
    DIR *folder = opendir("/proc/self/fd");
    while (const dirent *entry = folder ? readdir(folder) : nullptr) count += entry->d_name[0] != '.';
    if (folder) closedir(folder);
    return count;
}

// Whether this test process still has a child, reaped or not.
bool hasChildren() {
    siginfo_t info{};
    // WNOHANG makes this return 0 for a child that is still running, and WNOWAIT leaves an ended
    // one unreaped. It fails only when there is no child to wait for.
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST_F(ExecutePMSet, OutputUpTo64KiBIsReadAndMoreIsAFailure) {
    const std::string limit = std::to_string(powerToolOutputLimit);
    EXPECT_EQ(executePMSet({"-g"}, script("head -c " + limit + " /dev/zero")).size(), powerToolOutputLimit);
    // The echo adds a single line feed, one byte past the limit, and that alone turns the run into
    // a failure.
    EXPECT_EQ(failureOf([&] { executePMSet({"-g"}, script("head -c " + limit + " /dev/zero; echo")); }),
              HelperFailure::commandFailed());
}

TEST_F(ExecutePMSet, AFloodingToolIsStoppedReapedAndLeavesNoDescriptor) {
    const std::size_t before = openDescriptors();
    const auto tool = script("exec yes");
    // The limit is far away: the flood, not the watchdog, ends this run.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { executePMSet({"-g"}, tool, std::chrono::seconds(20)); }), HelperFailure::commandFailed());
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_FALSE(hasChildren()) << "the tool was left running or unreaped";
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ExecutePMSet, AStatusThatCannotBeCollectedIsAFailure) {
    // With SIGCHLD ignored the kernel reaps the tool itself and its status is lost.
    const auto tool = script("exit 1");
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    // The old handling is kept in previous and put back before the check below, so later tests can
    // collect statuses again.
    sigaction(SIGCHLD, &ignore, &previous);
    const auto failure = failureOf([&] { executePMSet({"-g"}, tool); });
    sigaction(SIGCHLD, &previous, nullptr);
    // The script ended with 1, so taking a lost status for success would hide a real failure.
    EXPECT_EQ(failure, HelperFailure::commandFailed());
}

}  // namespace
}  // namespace nocturo
