// The real tool without systemd (as on this machine and in CI): the setting is a root-owned
// state file under /var/lib/local.plenor.vigilum, in the test's private namespace.
#include "harness/as_user.h"
#include "harness/live_helper.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>

namespace nocturo::test {
namespace {

constexpr const char *stateFile = "/var/lib/local.plenor.vigilum/sleep-setting";
// Compared with the whole of the tool's output, so the closing line feed counts too.
constexpr const char *usage = "usage: pmset -g | pmset -a disablesleep 0|1\n";

class StateFileTool : public testing::Test {
protected:
    void SetUp() override {
        // An empty reason means the installation is ready. A skip raised in SetUp also keeps the
        // test body from running, so nothing is written when the installation could not be
        // prepared.
        if (const std::string reason = LiveHelper::prepareInstallation(); !reason.empty()) GTEST_SKIP() << reason;
        // The presence of this folder is the usual sign of a system booted with systemd. A fatal
        // failure here keeps the body from running, so the state file checks do not run in a
        // namespace of the wrong kind.
        ASSERT_NE(access("/run/systemd/system", F_OK), 0) << "the namespace's /run must not look booted with systemd";
    }
    static LiveHelper::ToolRun tool(const std::vector<std::string> &arguments) {
        return LiveHelper::runTool(arguments);
    }
    // A missing file yields an empty string, just like an empty one, so a caller that must tell
    // the two apart has to look at the file itself with lstat or access.
    static std::string content() {
        std::stringstream text;
        text << std::ifstream(stateFile).rdbuf();
        return text.str();
    }
    // A folder that cannot be opened gives an empty list. The names come in readdir's order, which
    // is unspecified: sort them before comparing with more than one entry.
    static std::vector<std::string> folderEntries() {
        std::vector<std::string> names;
        DIR *folder = opendir(LiveHelper::stateDirectory);
        while (const dirent *entry = folder ? readdir(folder) : nullptr) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        if (folder) closedir(folder);
        return names;
    }
};

TEST_F(StateFileTool, ReadsNormalUntilChangedAndKeepsTheChange) {
    EXPECT_EQ(tool({"-g"}).output, "System-wide power settings:\n SleepDisabled\t\t0\n");
    ASSERT_EQ(tool({"-a", "disablesleep", "1"}).exitStatus, 0);
    const auto read = tool({"-g"});
    EXPECT_EQ(read.exitStatus, 0);
    EXPECT_EQ(read.output, "System-wide power settings:\n SleepDisabled\t\t1\n");
    struct stat info {};
    // lstat does not follow a link, so a symbolic link at this path would fail the regular file
    // check below even if its target were a regular file.
    ASSERT_EQ(lstat(stateFile, &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask drops the file type bits but keeps setuid, setgid and sticky beside the
    // permissions, so a stray special bit fails the comparison as well.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(content(), "SleepDisabled 1\n");
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"sleep-setting"}) << "no temporary file is left";
    ASSERT_EQ(tool({"-a", "disablesleep", "0"}).exitStatus, 0);
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
    ASSERT_EQ(tool({"-a", "disablesleep", "0"}).exitStatus, 0) << "restoring twice is fine";
}

TEST_F(StateFileTool, MakesItsFolderWhenMissing) {
    // rmdir removes nothing but an empty folder, so this also requires that the preparation left
    // no file inside.
    ASSERT_EQ(rmdir(LiveHelper::stateDirectory), 0);
    ASSERT_EQ(tool({"-a", "disablesleep", "1"}).exitStatus, 0);
    struct stat info {};
    ASSERT_EQ(lstat(LiveHelper::stateDirectory, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(LiveHelper::sleepDisabled(), true);
}

struct BadState {
    const char *name;
    // Run from the test body, after SetUp has prepared the folder. Writing the file while the
    // table is being built would come too early.
    std::function<void()> lay;
    friend void PrintTo(const BadState &row, std::ostream *out) { *out << row.name; }
};

class StateFileToolBadState : public StateFileTool, public testing::WithParamInterface<BadState> {};

TEST_P(StateFileToolBadState, FailsInsteadOfReportingNormal) {
    GetParam().lay();
    const auto read = tool({"-g"});
    EXPECT_EQ(read.exitStatus, 1);
    // Searching backwards from position 0 can match only at the very start, so this is a test for
    // the prefix.
    EXPECT_EQ(read.output.rfind("pmset: ", 0), 0u) << read.output;
    EXPECT_EQ(read.output.find("SleepDisabled"), std::string::npos) << read.output;
}

// The temporary stream closes at the end of its statement, so the text is on file before the mode
// changes. The explicit chmod is needed because the umask trims the mode of a new file: with 022,
// a wanted 0666 would become 0644 and the file would no longer be writable by others.
void writeState(const std::string &text, mode_t mode = 0644) {
    std::ofstream(stateFile) << text;
    chmod(stateFile, mode);
}

// A good state is a regular file owned by root, mode 0644, holding "SleepDisabled 0" or
// "SleepDisabled 1" and a line feed. The rows break one of these at a time, so a row that starts
// to pass as a reading points at the check that was lost.
INSTANTIATE_TEST_SUITE_P(Table, StateFileToolBadState,
                         testing::Values(BadState{"otherValue", [] { writeState("SleepDisabled 2\n"); }},
                                         BadState{"empty", [] { writeState(""); }},
                                         BadState{"noLineFeed", [] { writeState("SleepDisabled 1"); }},
                                         BadState{"garbage", [] { writeState("\x01\x02 whatever\n"); }},
                                         BadState{"writableByOthers", [] { writeState("SleepDisabled 1\n", 0666); }},
                                         BadState{"ownedByAUser",
                                                  [] {
                                                      writeState("SleepDisabled 1\n");
                                                      chown(stateFile, nobodyUid(), nobodyGid());
                                                  }},
                                         BadState{"symbolicLink",
                                                  [] {
                                                      // The target holds a valid line, so a tool that
                                                      // followed the link would report 1 instead of
                                                      // failing.
                                                      std::ofstream("/var/lib/elsewhere") << "SleepDisabled 1\n";
                                                      symlink("/var/lib/elsewhere", stateFile);
                                                  }},
                                         BadState{"folder", [] { mkdir(stateFile, 0755); }}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StateFileTool, AnOrdinaryUserCanReadButNotChange) {
    ASSERT_EQ(tool({"-a", "disablesleep", "1"}).exitStatus, 0);
    const std::string path = LiveHelper::installedTool;
    // The setting is already 1, so "0" would change it and "1" would not. Both must be refused:
    // the need for root does not depend on whether the value differs.
    for (const char *value : {"0", "1"}) {
        int output[2];
        ASSERT_EQ(pipe(output), 0);
        // The callback replaces its own process with the tool; 127 is returned only when execl
        // itself fails, and then the status check below fails.
        const int status = runAsNobody([&] {
            dup2(output[1], STDERR_FILENO);
            execl(path.c_str(), path.c_str(), "-a", "disablesleep", value, static_cast<char *>(nullptr));
            return 127;
        });
        // Closed before reading: while this process holds a write end, read would wait forever if
        // the tool had printed nothing. The expected message is far shorter than the buffer, so
        // one read is enough.
        close(output[1]);
        char buffer[256] = {};
        const ssize_t got = read(output[0], buffer, sizeof buffer - 1);
        close(output[0]);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0),
                  "pmset: changing the sleep setting requires root.\n");
    }
    // Still 1 after the attempt to set 0, so the refusal came before any write.
    EXPECT_EQ(content(), "SleepDisabled 1\n");
    const int readStatus = runAsNobody([&] {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execl(path.c_str(), path.c_str(), "-g", static_cast<char *>(nullptr));
        return 127;
    });
    EXPECT_EQ(readStatus, 0);
}

struct UsageCase {
    const char *name;
    std::vector<std::string> arguments;
    friend void PrintTo(const UsageCase &row, std::ostream *out) { *out << row.name; }
};

class ToolUsage : public StateFileTool, public testing::WithParamInterface<UsageCase> {};

TEST_P(ToolUsage, UnknownArgumentsGiveTheUsageLine) {
    const auto run = tool(GetParam().arguments);
    // Differs from the 1 that a bad state or a refused change gives, so callers can tell a wrong
    // command line apart.
    EXPECT_EQ(run.exitStatus, 64);
    EXPECT_EQ(run.output, usage);
    EXPECT_NE(access(stateFile, F_OK), 0) << "nothing was changed";
}

// Several rows are one step away from a valid change. "extraArgument" even begins with a complete
// one, which must not be carried out before the surplus word is noticed.
INSTANTIATE_TEST_SUITE_P(Table, ToolUsage,
                         testing::Values(UsageCase{"none", {}}, UsageCase{"unknownFlag", {"-x"}},
                                         UsageCase{"readWithExtra", {"-g", "live"}},
                                         UsageCase{"noValue", {"-a", "disablesleep"}},
                                         UsageCase{"otherValue", {"-a", "disablesleep", "2"}},
                                         UsageCase{"otherSetting", {"-a", "sleep", "1"}},
                                         UsageCase{"otherSource", {"-b", "disablesleep", "1"}},
                                         UsageCase{"extraArgument", {"-a", "disablesleep", "1", "x"}}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nocturo::test
