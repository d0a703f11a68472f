// The real tool's systemd backend: in the private namespace /run/systemd/system exists, and
// logind is python3-dbusmock's logind template on a private system bus.
#include "harness/live_helper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace nocturo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char *busFolder = "/run/nocturo-test-bus";
constexpr const char *busAddress = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/run/nocturo-test-bus/socket";
constexpr const char *busConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/nocturo-test-bus/socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

pid_t spawnQuietly(const std::vector<std::string> &argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> args;
    for (const auto &argument : argv) args.push_back(const_cast<char *>(argument.c_str()));
    args.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    std::string bus = busAddress;
    char *environment[] = {path, bus.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environment) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void end(pid_t &pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}

std::string linkTarget(const std::string &path) {
    char buffer[256];
    const ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

// The inhibitor holders the tool started in this namespace.
std::vector<pid_t> holders() {
    std::vector<pid_t> found;
    const std::string ownNamespace = linkTarget("/proc/self/ns/mnt");
    DIR *proc = opendir("/proc");
    while (const dirent *entry = proc ? readdir(proc) : nullptr) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        const std::string folder = "/proc/" + std::to_string(pid);
        std::ifstream cmdline(folder + "/cmdline");
        std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (text.rfind("/usr/bin/systemd-inhibit", 0) == 0 && text.find("--who=Nocturo") != std::string::npos &&
            linkTarget(folder + "/ns/mnt") == ownNamespace)
            found.push_back(pid);
    }
    if (proc) closedir(proc);
    return found;
}

class LogindTool : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = LiveHelper::prepareInstallation(); !reason.empty()) GTEST_SKIP() << reason;
        ASSERT_EQ(system("mkdir -p /run/systemd/system"), 0);
        ASSERT_EQ(mkdir(busFolder, 0755), 0);
        std::ofstream(std::string(busFolder) + "/bus.conf") << busConfig;
        m_bus = spawnQuietly({"/usr/bin/dbus-daemon", "--nofork", "--config-file=/run/nocturo-test-bus/bus.conf"});
        ASSERT_GT(m_bus, 0);
        const auto deadline = Clock::now() + 10s;
        while (access("/run/nocturo-test-bus/socket", F_OK) != 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    }
    void TearDown() override {
        for (pid_t holder : holders()) kill(holder, SIGKILL);
        end(m_logind);
        end(m_bus);
    }

    void startLogind() {
        m_logind = spawnQuietly({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"});
        ASSERT_GT(m_logind, 0);
        const auto deadline = Clock::now() + 20s;
        while (listInhibitors().exitStatus != 0) {
            ASSERT_LT(Clock::now(), deadline) << "the fake logind did not come up";
            std::this_thread::sleep_for(50ms);
        }
    }
    static LiveHelper::ToolRun listInhibitors() {
        return LiveHelper::runProgram({"/usr/bin/busctl", "--system", "--no-pager", "call", "org.freedesktop.login1",
                                       "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ListInhibitors"},
                                      {busAddress});
    }
    static LiveHelper::ToolRun tool(const std::vector<std::string> &arguments) {
        std::vector<std::string> argv{LiveHelper::installedTool};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return LiveHelper::runProgram(argv, {busAddress});
    }

    pid_t m_bus = -1;
    pid_t m_logind = -1;
};

TEST_F(LogindTool, DisablingSleepHoldsABlockLockUntilRestored) {
    startLogind();
    EXPECT_EQ(tool({"-g"}).output, "System-wide power settings:\n SleepDisabled\t\t0\n");

    const auto started = Clock::now();
    const auto disable = tool({"-a", "disablesleep", "1"});
    // runProgram reads until end of file: a holder that kept the tool's output pipe would make
    // this wait for its 30-second limit.
    EXPECT_LT(Clock::now() - started, 5s);
    ASSERT_EQ(disable.exitStatus, 0) << disable.output;
    EXPECT_NE(listInhibitors().output.find("\"sleep:idle:handle-lid-switch\" \"Nocturo\""), std::string::npos)
        << listInhibitors().output;
    EXPECT_NE(listInhibitors().output.find("\"block\""), std::string::npos);
    EXPECT_EQ(tool({"-g"}).output, "System-wide power settings:\n SleepDisabled\t\t1\n");

    ASSERT_EQ(holders().size(), 1u);
    const pid_t holder = holders().front();
    for (int fd : {0, 1, 2})
        EXPECT_EQ(linkTarget("/proc/" + std::to_string(holder) + "/fd/" + std::to_string(fd)), "/dev/null");
    EXPECT_NE(getsid(holder), getsid(0)) << "the holder runs in a session of its own";

    EXPECT_EQ(tool({"-a", "disablesleep", "1"}).exitStatus, 0);
    EXPECT_EQ(holders().size(), 1u) << "a held lock is not taken twice";

    const auto restore = tool({"-a", "disablesleep", "0"});
    ASSERT_EQ(restore.exitStatus, 0) << restore.output;
    EXPECT_EQ(listInhibitors().output, "a(ssssuu) 0\n");
    EXPECT_EQ(tool({"-g"}).output, "System-wide power settings:\n SleepDisabled\t\t0\n");
    const auto deadline = Clock::now() + 5s;
    while (!holders().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(holders().empty());
}

TEST_F(LogindTool, ALockHeldBySomeoneElseIsNotOurs) {
    startLogind();
    const pid_t other = spawnQuietly({"/usr/bin/systemd-inhibit", "--what=sleep:idle:handle-lid-switch",
                                      "--who=Someone else", "--why=x", "--mode=block", "/bin/sleep", "infinity"});
    const auto deadline = Clock::now() + 5s;
    while (listInhibitors().output.find("Someone else") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(tool({"-g"}).output, "System-wide power settings:\n SleepDisabled\t\t0\n");
    EXPECT_EQ(tool({"-a", "disablesleep", "0"}).exitStatus, 0);
    EXPECT_NE(listInhibitors().output.find("Someone else"), std::string::npos) << "another program's lock was ended";
    pid_t ended = other;
    end(ended);
}

TEST_F(LogindTool, WithoutLogindTheReadFailsAndNeverSaysNormal) {
    // The bus runs, but nothing answers as logind.
    const auto read = tool({"-g"});
    EXPECT_EQ(read.exitStatus, 1);
    EXPECT_EQ(read.output.rfind("pmset: could not list the logind inhibitor locks", 0), 0u) << read.output;
    EXPECT_EQ(read.output.find("SleepDisabled"), std::string::npos);
    EXPECT_NE(tool({"-a", "disablesleep", "1"}).exitStatus, 0);
    EXPECT_TRUE(holders().empty());
}

}  // namespace
}  // namespace nocturo::test
