// The real tool's systemd backend: in the private namespace /run/systemd/system exists, and
// logind is the project's stand-in on a private system bus, which records each lock with the
// caller's uid and pid as logind does.
#include "harness/live_helper.h"
#include "harness/private_bus.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

namespace nocturo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// readlink adds no terminating zero, so the string is built from the returned length. A link that
// cannot be read, for example because its process has just ended, gives an empty string.
std::string linkTarget(const std::string &path) {
    char buffer[256];
    const ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

// The inhibitor holders the tool started in this namespace.
std::vector<pid_t> holders() {
    std::vector<pid_t> found;
    // Processes of other mount namespaces can show up in /proc too, for instance holders of a test
    // running in parallel. Comparing the namespace links keeps those out of the count and, in
    // TearDown, away from the kill.
    const std::string ownNamespace = linkTarget("/proc/self/ns/mnt");
    DIR *proc = opendir("/proc");
    while (const dirent *entry = proc ? readdir(proc) : nullptr) {
        // Entries that are not processes, such as "self" or "meminfo", turn into 0 and are
        // skipped.
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        const std::string folder = "/proc/" + std::to_string(pid);
        std::ifstream comm(folder + "/comm");
        std::string name;
        // A process that ended after the folder was listed leaves the name empty, so it does not
        // match.
        std::getline(comm, name);
        if (name == "pmset-holder" && linkTarget(folder + "/ns/mnt") == ownNamespace) found.push_back(pid);
    }
    if (proc) closedir(proc);
    return found;
}

// Gives what each open descriptor points to, not its number. The tests count equal targets, so
// duplicates are kept.
std::vector<std::string> descriptorsOf(pid_t pid) {
    std::vector<std::string> targets;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *fds = opendir(folder.c_str());
    while (const dirent *entry = fds ? readdir(fds) : nullptr)
        if (entry->d_name[0] != '.') targets.push_back(linkTarget(folder + "/" + entry->d_name));
    if (fds) closedir(fds);
    return targets;
}

class LogindTool : public testing::Test {
protected:
    void SetUp() override {
        // The reason is empty when the installation is ready. Otherwise the test is skipped, since
        // the installed tool is what is being tested.
        if (const std::string reason = LiveHelper::prepareInstallation(); !reason.empty()) GTEST_SKIP() << reason;
        ASSERT_EQ(system("mkdir -p /run/systemd/system"), 0);
        // In the namespace's own /run, where the tool and the holders it starts can reach it.
        ASSERT_EQ(m_bus.start(), "");
    }
    // Before the bus goes: the holders are its clients.
    void TearDown() override {
        for (pid_t holder : holders()) kill(holder, SIGKILL);
    }

    void startLogind() {
        // Up means answering, not only owning the name.
        ASSERT_EQ(m_bus.startService({"/usr/bin/python3", NOCTURO_SOURCE_DIR "/tests/fakes/fake_inhibitor_logind.py"},
                                     "org.freedesktop.login1",
                                     {.limit = 20s, .ready = [this] { return listInhibitors().exitStatus == 0; }}),
                  "")
            << "the fake logind did not come up";
    }
    // A test control of the stand-in, e.g. ("AddInhibitor", {"ssssuu", ...}).
    LiveHelper::ToolRun control(const std::string &method, const std::vector<std::string> &arguments) const {
        // busctl takes the signature and then one argument for each value, so the caller's list
        // starts with the signature.
        std::vector<std::string> argv{"/usr/bin/busctl",
                                      "--system",
                                      "call",
                                      "org.freedesktop.login1",
                                      "/org/freedesktop/login1",
                                      "local.plenor.test.InhibitorLogind",
                                      method};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return LiveHelper::runProgram(argv, {m_bus.environmentEntry()});
    }
    // A spawned program takes its lock some time after it was started, so the list is polled for
    // up to 5 seconds. The last look is made outside the loop and puts the whole list into the
    // failure message.
    void waitUntilListed(const std::string &text) const {
        const auto deadline = Clock::now() + 5s;
        while (listInhibitors().output.find(text) == std::string::npos && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        ASSERT_NE(listInhibitors().output.find(text), std::string::npos) << listInhibitors().output;
    }
    // Asks the bus directly and not through the tool, so the tests can compare what the tool says
    // with what logind really lists.
    LiveHelper::ToolRun listInhibitors() const {
        return LiveHelper::runProgram({"/usr/bin/busctl", "--system", "--no-pager", "call", "org.freedesktop.login1",
                                       "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "ListInhibitors"},
                                      {m_bus.environmentEntry()});
    }
    // Runs the installed tool as a process of its own each time. Whatever one call knows about an
    // earlier one has to come from logind and from the holder's record.
    LiveHelper::ToolRun tool(const std::vector<std::string> &arguments) const {
        std::vector<std::string> argv{LiveHelper::installedTool};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return LiveHelper::runProgram(argv, {m_bus.environmentEntry()});
    }

    // The tools get the address through their environment; this process never connects.
    PrivateBus m_bus{{.kind = BusKind::system,
                      .folder = "/run/nocturo-test-bus",
                      .exportAddress = false,
                      .inheritEnvironment = false}};
};

TEST_F(LogindTool, DisablingSleepHoldsABlockLockUntilRestored) {
    startLogind();
    EXPECT_EQ(tool({"-g"}).output, "System-wide power settings:\n SleepDisabled\t\t0\n");

    // Taken just before the tool starts, for the check that it returns promptly although its
    // holder lives on.
    const auto started = Clock::now();
    // With the helper's umask, which must not keep users from reading the setting afterwards.
    const auto disable =
        LiveHelper::runProgram({"/bin/sh", "-c", "umask 077; exec \"$0\" -a disablesleep 1", LiveHelper::installedTool},
                               {m_bus.environmentEntry()});
    // runProgram reads until end of file: a holder that kept the tool's output pipe would make
    // this wait for its 30-second limit.
    EXPECT_LT(Clock::now() - started, 5s);
    ASSERT_EQ(disable.exitStatus, 0) << disable.output;
    // The scope and the name are searched as neighbours, so both must belong to the same lock.
    EXPECT_NE(listInhibitors().output.find("\"sleep:idle:handle-lid-switch\" \"Nocturo\""), std::string::npos)
        << listInhibitors().output;
    EXPECT_NE(listInhibitors().output.find("\"block\""), std::string::npos);
    EXPECT_EQ(tool({"-g"}).output, "System-wide power settings:\n SleepDisabled\t\t1\n");

    // Fatal, because the next line takes the first element and the checks below depend on this one
    // pid.
    ASSERT_EQ(holders().size(), 1u);
    const pid_t holder = holders().front();
    struct stat record {};
    // lstat does not follow a symbolic link, so the owner and mode are those of the entry itself.
    ASSERT_EQ(lstat("/run/local.plenor.vigilum.pmset/holder", &record), 0) << "the holder is remembered";
    EXPECT_EQ(record.st_uid, 0u);
    // Shows that the mode does not depend on the caller's umask: 0644 under a umask of 077 would
    // come out as 0600. The read as "nobody" below needs this.
    EXPECT_EQ(record.st_mode & 07777, 0644u);
    // Reading needs no privileges: the application reads as its user.
    EXPECT_EQ(LiveHelper::runProgram({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                      LiveHelper::installedTool, "-g"},
                                     {m_bus.environmentEntry()})
                  .output,
              "System-wide power settings:\n SleepDisabled\t\t1\n");
    for (int fd : {0, 1, 2})
        EXPECT_EQ(linkTarget("/proc/" + std::to_string(holder) + "/fd/" + std::to_string(fd)), "/dev/null");
    // Beside the null device only the lock's descriptor: nothing of the tool, nor the bus.
    const auto descriptors = descriptorsOf(holder);
    // Three standard streams and one lock descriptor make four. The count of null devices in the
    // next line then leaves exactly one for the lock.
    EXPECT_EQ(descriptors.size(), 4u) << testing::PrintToString(descriptors);
    EXPECT_EQ(std::count(descriptors.begin(), descriptors.end(), "/dev/null"), 3);
    // In the tool's session the holder could be ended together with the terminal or the process
    // group that started it.
    EXPECT_NE(getsid(holder), getsid(0)) << "the holder runs in a session of its own";

    EXPECT_EQ(tool({"-a", "disablesleep", "1"}).exitStatus, 0);
    EXPECT_EQ(holders().size(), 1u) << "a held lock is not taken twice";

    const auto restore = tool({"-a", "disablesleep", "0"});
    ASSERT_EQ(restore.exitStatus, 0) << restore.output;
    // Checked without waiting: when the tool returns from the restore, the lock must already be
    // gone from the list.
    EXPECT_EQ(listInhibitors().output, "a(ssssuu) 0\n");
    EXPECT_EQ(tool({"-g"}).output, "System-wide power settings:\n SleepDisabled\t\t0\n");
    // The holder's process may need a moment longer than its lock to disappear, so this check gets
    // up to 5 seconds.
    const auto deadline = Clock::now() + 5s;
    while (!holders().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(holders().empty());
}

TEST_F(LogindTool, ALockHeldBySomeoneElseIsNotOurs) {
    startLogind();
    // The same scope and mode as the tool's own lock, so the name is the visible difference.
    const pid_t other = m_bus.spawn({"/usr/bin/systemd-inhibit", "--what=sleep:idle:handle-lid-switch",
                                     "--who=Someone else", "--why=x", "--mode=block", "/bin/sleep", "infinity"});
    waitUntilListed("Someone else");
    EXPECT_EQ(tool({"-g"}).output, "System-wide power settings:\n SleepDisabled\t\t0\n");
    // Switching off must succeed although a foreign lock still blocks sleep, and it must leave
    // that lock alone.
    EXPECT_EQ(tool({"-a", "disablesleep", "0"}).exitStatus, 0);
    EXPECT_NE(listInhibitors().output.find("Someone else"), std::string::npos) << "another program's lock was ended";
    m_bus.stop(other);
}

TEST_F(LogindTool, ALockUnderOurNameThatThisToolDidNotStartIsNotTheSetting) {
    startLogind();
    // Any user can take a lock with our name: here another user's, and one root took with a
    // process of its own.
    ASSERT_EQ(
        control("AddInhibitor", {"ssssuu", "sleep:idle:handle-lid-switch", "Nocturo", "x", "block", "1000", "4242"})
            .exitStatus,
        0);
    // This one agrees with the tool's lock in name, scope, mode and user. Only the recorded holder
    // process can tell them apart.
    const pid_t impostor = m_bus.spawn({"/usr/bin/systemd-inhibit", "--what=sleep:idle:handle-lid-switch",
                                        "--who=Nocturo", "--why=x", "--mode=block", "/bin/sleep", "infinity"});
    // Waiting for the name would end too early, because the lock added above already carries it.
    // The pid is what sets this lock apart.
    waitUntilListed(std::to_string(impostor));
    EXPECT_EQ(tool({"-g"}).output, "System-wide power settings:\n SleepDisabled\t\t0\n");
    const auto disable = tool({"-a", "disablesleep", "1"});
    ASSERT_EQ(disable.exitStatus, 0) << disable.output;
    // Three locks with the same name are listed now, and the tool has to find its own among them.
    EXPECT_EQ(tool({"-g"}).output, "System-wide power settings:\n SleepDisabled\t\t1\n");
    const auto restore = tool({"-a", "disablesleep", "0"});
    ASSERT_EQ(restore.exitStatus, 0) << restore.output;
    EXPECT_EQ(tool({"-g"}).output, "System-wide power settings:\n SleepDisabled\t\t0\n");
    // The uid and pid are searched together, as they end the row of that lock.
    EXPECT_NE(listInhibitors().output.find(" 1000 4242"), std::string::npos) << "the other user's lock was ended";
    EXPECT_NE(listInhibitors().output.find(std::to_string(impostor)), std::string::npos)
        << "a lock this tool did not start was ended";
    m_bus.stop(impostor);
}

TEST_F(LogindTool, SimultaneousChangesStartOneHolder) {
    startLogind();
    // Sized before the threads start, so the elements do not move while each thread writes its own
    // result.
    std::vector<LiveHelper::ToolRun> runs(3);
    std::vector<std::thread> threads;
    for (auto &run : runs) threads.emplace_back([&] { run = tool({"-a", "disablesleep", "1"}); });
    // All threads must be finished before the results are read, and a thread that is still
    // joinable must not be destroyed.
    for (auto &thread : threads) thread.join();
    for (const auto &run : runs) EXPECT_EQ(run.exitStatus, 0) << run.output;
    // Each run must see the holder of the one before it. If two runs checked before either had
    // started its holder, there would be two here, and one restore could leave a lock behind.
    EXPECT_EQ(holders().size(), 1u);
    EXPECT_EQ(tool({"-a", "disablesleep", "0"}).exitStatus, 0);
    EXPECT_EQ(tool({"-g"}).output, "System-wide power settings:\n SleepDisabled\t\t0\n");
}

TEST_F(LogindTool, ALogindThatNeverAnswersFailsWithinTheBusTimeLimit) {
    startLogind();
    // Set after startLogind, whose readiness check needs an answer to the listing.
    ASSERT_EQ(control("SetHanging", {"b", "true"}).exitStatus, 0);
    const auto started = Clock::now();
    const auto read = tool({"-g"});
    EXPECT_LT(Clock::now() - started, 10s) << "the read waited for the bus library's own default";
    EXPECT_EQ(read.exitStatus, 1);
    // rfind with position 0 can match only at the start, so this checks the beginning of the
    // output and leaves the bus's own error text open.
    EXPECT_EQ(read.output.rfind("pmset: could not list the logind inhibitor locks", 0), 0u) << read.output;
    // A failed read must not print a value, since a caller could take "0" for the real setting.
    EXPECT_EQ(read.output.find("SleepDisabled"), std::string::npos);
}

TEST_F(LogindTool, ALockRequestLogindNeverAnswersFailsAndLeavesNothing) {
    startLogind();
    // Here the request for the lock goes unanswered, not the listing, so the tool gets as far as
    // starting a holder and has to undo that.
    ASSERT_EQ(control("SetInhibitHanging", {"b", "true"}).exitStatus, 0);
    const auto started = Clock::now();
    const auto disable = tool({"-a", "disablesleep", "1"});
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_EQ(disable.exitStatus, 1);
    EXPECT_EQ(disable.output.rfind("pmset: could not take the logind inhibitor lock: ", 0), 0u) << disable.output;
    // Not polled: by the time the tool reports the failure, the holder must already have ended.
    EXPECT_TRUE(holders().empty());
    struct stat record {};
    // Success of lstat would mean the file is there. A record left behind would name a process
    // that no longer runs.
    EXPECT_NE(lstat("/run/local.plenor.vigilum.pmset/holder", &record), 0) << "a holder is still recorded";
    // Answering again, so the last read shows that the failed attempt left the setting off.
    ASSERT_EQ(control("SetInhibitHanging", {"b", "false"}).exitStatus, 0);
    EXPECT_EQ(tool({"-g"}).output, "System-wide power settings:\n SleepDisabled\t\t0\n");
}

TEST_F(LogindTool, WithoutLogindTheReadFailsAndNeverSaysNormal) {
    // The bus runs, but nothing answers as logind.
    const auto read = tool({"-g"});
    EXPECT_EQ(read.exitStatus, 1);
    EXPECT_EQ(read.output.rfind("pmset: could not list the logind inhibitor locks", 0), 0u) << read.output;
    EXPECT_EQ(read.output.find("SleepDisabled"), std::string::npos);
    // Without a list the tool cannot confirm a lock, so switching on has to fail as well and leave
    // no holder.
    EXPECT_NE(tool({"-a", "disablesleep", "1"}).exitStatus, 0);
    EXPECT_TRUE(holders().empty());
}

}  // namespace
}  // namespace nocturo::test
