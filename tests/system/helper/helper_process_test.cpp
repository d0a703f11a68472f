// The built helper as a real root process in a private mount namespace, with its real paths:
// its command line, its start-up checks, its socket and what it answers.
#include "harness/as_user.h"
#include "harness/live_helper.h"

#include <gtest/gtest.h>

#include <ostream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace nocturo::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The leading <3> is the priority prefix that the systemd journal reads from standard error, 3
// being an error; in the log lines further down, <4> marks a warning and <6> plain information.
// The tests compare the whole output with this string, so an additional line or a missing newline
// fails them.
constexpr const char *usage = "<3>Nocturo helper requires root and --allowed-uid followed by a nonzero UID.\n";
constexpr const char *couldNotStart = "<3>Nocturo helper could not start.\n";
// The one reply expected for a malformed request, for one that is too long and for one that never
// ends its line.
constexpr const char *invalid = "ERR Invalid request.\n";

// Common ground of the tests here. A start that is expected to fail goes through runHelper, which
// collects its status and output; a helper that is to serve is a LiveHelper; startHelperAs is for
// the cases where the inherited standard error or signal settings matter.
class HelperProcess : public testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test touches the real paths
        // unless the installation was prepared.
        if (const std::string reason = LiveHelper::prepareInstallation(); !reason.empty()) GTEST_SKIP() << reason;
    }

    static LiveHelper::ToolRun runHelper(const std::vector<std::string> &arguments) {
        std::vector<std::string> argv{LiveHelper::builtHelper()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return LiveHelper::runProgram(argv);
    }

    // Counts the entries of the process's fd folder in /proc, leaving out the dot names. A result
    // of 0 can also mean that the folder could not be opened, for example because the process has
    // ended.
    static std::size_t openDescriptors(pid_t pid) {
        std::size_t count = 0;
        DIR *folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
        if (folder == nullptr) return 0;
        while (const dirent *entry = readdir(folder)) count += entry->d_name[0] != '.';
        closedir(folder);
        return count;
    }

    // A client as `nobody` (the allowed user in these tests) that runs `steps` on its connected
    // socket and then reads until the helper closes; returns what it read.
    static std::string dialogue(const std::function<void(int fd)> &steps) {
        // The client is a separate process, so what it receives comes back through this pipe.
        int answer[2];
        if (pipe(answer) != 0) return {};
        const pid_t pid = spawnAsNobody([&] {
            close(answer[0]);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, LiveHelper::socketPath);
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return 2;
            steps(fd);
            char buffer[256];
            ssize_t got;
            while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
                if (write(answer[1], buffer, static_cast<std::size_t>(got)) != got) return 3;
            }
            return 0;
        });
        // The test has to drop its own write end, or the loop below would never finish: read
        // returns 0 only when the last copy is closed, which here happens when the child exits.
        close(answer[1]);
        std::string text;
        char buffer[256];
        ssize_t got;
        while ((got = read(answer[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
        close(answer[0]);
        int status = 0;
        // Collects the child so that it does not stay a zombie. Its status is not looked at: a
        // client that could not connect gives an empty text, which none of the callers expects.
        waitpid(pid, &status, 0);
        return text;
    }

    // With MSG_NOSIGNAL, sending to a helper that has already closed gives an error instead of
    // SIGPIPE, which would end the client before it had read the answer.
    static void sendBytes(int fd, const std::string &bytes) { send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // lstat does not follow links, so a symbolic link counts as present even if its target is
    // missing.
    static bool exists(const char *path) {
        struct stat info {};
        return lstat(path, &info) == 0;
    }

    // Replaces the installed tool with a script; the real one stays beside it as real-pmset.
    static void replaceTool(const std::string &body) {
        const std::string tool = LiveHelper::installedTool;
        // Renaming keeps the program's owner and mode, and a test can bring it back with the
        // opposite rename. Scripts that let some calls through reach it by this new path.
        ASSERT_EQ(rename(tool.c_str(), "/usr/local/libexec/real-pmset"), 0);
        std::ofstream(tool) << "#!/bin/sh\n" << body << "\n";
        // A file made by ofstream has no execute permission, so without this the script could not
        // be started as the tool.
        ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    }

    // The helper as a supervisor might start it: with `standardError` as its standard error
    // and SIGCHLD ignored or not. Waits until it answers "ping"; the pid, or -1.
    static pid_t startHelperAs(int standardError, bool ignoreChildren) {
        // Both strings are made before the fork, so the child allocates nothing between fork and
        // exec.
        const std::string helper = LiveHelper::builtHelper();
        const std::string uid = std::to_string(nobodyUid());
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(standardError, STDERR_FILENO);
            // The signal mask and ignored signals survive an exec. They are therefore set outright
            // rather than taken over from whatever started the tests: nothing blocked, SIGPIPE at
            // its default, SIGCHLD as the caller asked.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGPIPE, SIG_DFL);
            signal(SIGCHLD, ignoreChildren ? SIG_IGN : SIG_DFL);
            execl(helper.c_str(), helper.c_str(), "--allowed-uid", uid.c_str(), static_cast<char *>(nullptr));
            // Reached only if the exec failed. _exit leaves out the exit handlers and buffered
            // output that the child copied from the test process.
            _exit(127);
        }
        // The socket appears some time after the fork, so unanswered pings are repeated every 10
        // ms. A helper that exits early is not noticed as such: the loop then runs to its
        // 10-second deadline and gives -1.
        const auto deadline = Clock::now() + 10s;
        while (pid > 0 && Clock::now() < deadline) {
            if (LiveHelper::requestAs(nobodyUid(), "ping\n") == "OK 2\n") return pid;
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }
    static void endHelper(pid_t pid) {
        // A failed start is -1, and kill would take that as every process it may signal, and 0 as
        // the test's own process group.
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
};

// --- Command line --------------------------------------------------------------------------

struct ArgumentsCase {
    const char *name;
    std::vector<std::string> arguments;
    // GoogleTest finds this function by its name and shows the row's name when a case fails,
    // instead of the bytes of the struct.
    friend void PrintTo(const ArgumentsCase &row, std::ostream *out) { *out << row.name; }
};

class HelperCommandLine : public HelperProcess, public testing::WithParamInterface<ArgumentsCase> {};

TEST_P(HelperCommandLine, RefusesWithTheUsageLineAndStatus64) {
    const auto run = runHelper(GetParam().arguments);
    EXPECT_EQ(run.exitStatus, 64);
    EXPECT_EQ(run.output, usage);
    // A refused command line must leave no socket behind either.
    EXPECT_FALSE(exists(LiveHelper::socketPath));
}

// The rows sit where a lenient number parser goes wrong: strtoul takes the sign in +501 and stops
// quietly at the x in 501x. 4294967295 is the largest 32-bit value and, as a uid_t, equals -1,
// which chown reads as "leave the owner alone"; 4294967296 cut to 32 bits would become 0, which is
// root.
INSTANTIATE_TEST_SUITE_P(Table, HelperCommandLine,
                         testing::Values(ArgumentsCase{"root", {"--allowed-uid", "0"}},
                                         ArgumentsCase{"plusSign", {"--allowed-uid", "+501"}},
                                         ArgumentsCase{"trailingLetters", {"--allowed-uid", "501x"}},
                                         ArgumentsCase{"empty", {"--allowed-uid", ""}},
                                         ArgumentsCase{"maximum", {"--allowed-uid", "4294967295"}},
                                         ArgumentsCase{"overflow", {"--allowed-uid", "4294967296"}},
                                         ArgumentsCase{"fourthArgument", {"--allowed-uid", "501", "501"}},
                                         ArgumentsCase{"none", {}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(HelperProcess, RefusesToRunAsAnOrdinaryUser) {
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    const std::string helper = LiveHelper::builtHelper();
    const std::string uid = std::to_string(nobodyUid());
    const int status = runAsNobody([&] {
        // The pipe becomes the standard error of the helper, as descriptors made by dup2 stay open
        // across the exec.
        dup2(output[1], STDERR_FILENO);
        execl(helper.c_str(), helper.c_str(), "--allowed-uid", uid.c_str(), static_cast<char *>(nullptr));
        return 127;
    });
    // The child has ended by now and its line waits in the pipe's buffer. Closing the write end
    // first lets the read return 0, rather than hang, if nothing was written.
    close(output[1]);
    char buffer[256] = {};
    const ssize_t got = read(output[0], buffer, sizeof buffer - 1);
    close(output[0]);
    EXPECT_EQ(status, 64);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), usage);
}

TEST_F(HelperProcess, LeadingZerosNameTheSameUser) {
    LiveHelper helper(nobodyUid(), "000" + std::to_string(nobodyUid()));
    ASSERT_TRUE(helper.start()) << helper.standardError();
    struct stat socketInfo {};
    ASSERT_EQ(lstat(LiveHelper::socketPath, &socketInfo), 0);
    // Had the zeros been read as an octal prefix, as strtoul does with base 0, the number would
    // have named another user or none, and the owner would differ.
    EXPECT_EQ(socketInfo.st_uid, nobodyUid());
}

// --- Start-up checks -------------------------------------------------------------------------

TEST_F(HelperProcess, MakesItsRuntimeFolderAndARestrictedSocket) {
    LiveHelper helper(nobodyUid());
    ASSERT_TRUE(helper.start()) << helper.standardError();
    struct stat folder {
    }, socketInfo{};
    ASSERT_EQ(lstat(LiveHelper::runtimeDirectory, &folder), 0);
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    // The mask 07777 takes in the set-id and sticky bits besides the permissions, so one of those
    // too many fails the comparison as well.
    EXPECT_EQ(folder.st_mode & 07777, 0755u);
    EXPECT_EQ(folder.st_uid, 0u);
    ASSERT_EQ(lstat(LiveHelper::socketPath, &socketInfo), 0);
    EXPECT_TRUE(S_ISSOCK(socketInfo.st_mode));
    // Connecting to a Unix socket needs write permission on it, so mode 0600 together with the
    // owner below admits the allowed user and, as it passes such checks anyway, root.
    EXPECT_EQ(socketInfo.st_mode & 07777, 0600u);
    EXPECT_EQ(socketInfo.st_uid, nobodyUid());
}

// One way in which the runtime folder can be wrong; lay puts it in place before the helper starts.
struct BadFolder {
    const char *name;
    std::function<void()> lay;
    friend void PrintTo(const BadFolder &row, std::ostream *out) { *out << row.name; }
};

class HelperRuntimeFolder : public HelperProcess, public testing::WithParamInterface<BadFolder> {};

TEST_P(HelperRuntimeFolder, StopsTheStartAndIsNotRepaired) {
    GetParam().lay();
    // Taken with lstat, so in the symbolic link row it describes the link itself. st_mode holds
    // the file type as well as the permissions: a helper that put a folder in the link's place
    // would fail the comparison below, just as one that corrected the mode.
    struct stat before {};
    ASSERT_EQ(lstat(LiveHelper::runtimeDirectory, &before), 0);
    const auto run = runHelper({"--allowed-uid", std::to_string(nobodyUid())});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, couldNotStart);
    struct stat after {};
    ASSERT_EQ(lstat(LiveHelper::runtimeDirectory, &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_FALSE(exists(LiveHelper::socketPath));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HelperRuntimeFolder,
    testing::Values(BadFolder{"mode0700", [] { ASSERT_EQ(mkdir(LiveHelper::runtimeDirectory, 0700), 0); }},
                    BadFolder{"mode0775",
                              [] {
                                  ASSERT_EQ(mkdir(LiveHelper::runtimeDirectory, 0755), 0);
                                  // The mode given to mkdir is reduced by the umask, which
                                  // commonly takes away the group's write permission, so 0775
                                  // needs a chmod of its own.
                                  ASSERT_EQ(chmod(LiveHelper::runtimeDirectory, 0775), 0);
                              }},
                    BadFolder{"ownedByAUser",
                              [] {
                                  ASSERT_EQ(mkdir(LiveHelper::runtimeDirectory, 0755), 0);
                                  ASSERT_EQ(chown(LiveHelper::runtimeDirectory, nobodyUid(), nobodyGid()), 0);
                              }},
                    BadFolder{"symbolicLinkToAGoodFolder",
                              [] {
                                  // The target is made like a good folder, root's and with mode
                                  // 0755, which leaves the link as the only thing to refuse.
                                  ASSERT_EQ(mkdir("/run/elsewhere", 0755), 0);
                                  ASSERT_EQ(symlink("/run/elsewhere", LiveHelper::runtimeDirectory), 0);
                              }},
                    BadFolder{"regularFile", [] { std::ofstream(LiveHelper::runtimeDirectory) << "x"; }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HelperProcess, RemovesAStaleSocketLeftByAKilledHelper) {
    LiveHelper helper(nobodyUid());
    ASSERT_TRUE(helper.start()) << helper.standardError();
    helper.kill();
    ASSERT_TRUE(exists(LiveHelper::socketPath)) << "a killed helper leaves its socket file";
    // bind fails on a path that already exists, so this start can succeed only if the helper first
    // clears away the socket of the killed one.
    ASSERT_TRUE(helper.start()) << helper.standardError();
    EXPECT_EQ(helper.request("ping\n"), "OK 2\n");
}

TEST_F(HelperProcess, ARegularFileAtTheSocketPathStopsTheStart) {
    // The folder is made the way the helper wants it, so the start gets past that check and stops
    // at the file inside.
    ASSERT_EQ(mkdir(LiveHelper::runtimeDirectory, 0755), 0);
    std::ofstream(LiveHelper::socketPath) << "not a socket";
    const auto run = runHelper({"--allowed-uid", std::to_string(nobodyUid())});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, couldNotStart);
    struct stat info {};
    ASSERT_EQ(lstat(LiveHelper::socketPath, &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "the file was replaced";
}

TEST_F(HelperProcess, ASecondHelperExitsAndTheFirstKeepsServing) {
    LiveHelper first(nobodyUid());
    ASSERT_TRUE(first.start()) << first.standardError();
    // As with the stale socket, a socket file is already in place, but this one is being served.
    // The ping at the end shows that the second helper did not remove or take over the first one's
    // socket on its way out.
    const auto second = runHelper({"--allowed-uid", std::to_string(nobodyUid())});
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_EQ(second.output, couldNotStart);
    EXPECT_EQ(first.request("ping\n"), "OK 2\n");
}

TEST_F(HelperProcess, AMarkerOfTheWrongKindStopsTheStart) {
    std::ofstream(LiveHelper::markerPath) << "Nocturo managed sleep lease\n";
    // Set outright, because the mode that ofstream gives a new file depends on the umask.
    ASSERT_EQ(chmod(LiveHelper::markerPath, 0644), 0);
    const auto run = runHelper({"--allowed-uid", std::to_string(nobodyUid())});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, couldNotStart);
    EXPECT_FALSE(exists(LiveHelper::socketPath)) << "the bound socket is removed on the way out";
    EXPECT_TRUE(exists(LiveHelper::markerPath)) << "a foreign marker is never removed";
}

// --- Requests ----------------------------------------------------------------------------

TEST_F(HelperProcess, AnswersStatusPingAndTheLeaseCycle) {
    LiveHelper helper(nobodyUid());
    ASSERT_TRUE(helper.start()) << helper.standardError();
    EXPECT_EQ(helper.request("ping\n"), "OK 2\n");
    EXPECT_EQ(helper.request("status\n"), "OK normal\n");
    EXPECT_EQ(helper.request("lease\n"), "OK awake\n");
    // The answers alone could be wrong, so each change is compared with the system: the setting
    // and the marker must appear together with the lease and go together with it.
    EXPECT_EQ(LiveHelper::sleepDisabled(), true);
    EXPECT_TRUE(exists(LiveHelper::markerPath));
    EXPECT_EQ(helper.request("status\n"), "OK awake\n");
    EXPECT_EQ(helper.request("normal\n"), "OK normal\n");
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
    EXPECT_FALSE(exists(LiveHelper::markerPath));
}

TEST_F(HelperProcess, EveryMalformedRequestGetsTheRefusalAndServingGoesOn) {
    LiveHelper helper(nobodyUid());
    ASSERT_TRUE(helper.start()) << helper.standardError();
    // Counted while the helper is idle and compared again after the refusals: a connection left
    // open on one of the error paths would raise the number.
    const std::size_t descriptors = openDescriptors(helper.pid());
    // Most are one step away from a good request: a capital letter, a blank, a carriage return, a
    // second line. A helper that trimmed its input or compared only the beginning would accept
    // some of them.
    const char *requests[] = {"Status\n", "status \n",  "status\r\n", "ping\nstatus\n",
                              "\n",       "\xff\xfe\n", "lease\n\n",  "../../etc/passwd\n"};
    for (const char *request : requests) EXPECT_EQ(helper.request(request), invalid) << request;
    // 63 letters and the newline fill 64 bytes exactly. The next request goes one past that, with
    // no newline at all, and the third is far more than a read of that size takes in.
    EXPECT_EQ(helper.request(std::string(63, 'a') + "\n"), invalid) << "64 bytes are read, then refused";
    EXPECT_EQ(helper.request(std::string(65, 'a')), invalid);
    EXPECT_EQ(helper.request(std::string(200000, 'a')), invalid) << "the refusal survives the unread rest";
    EXPECT_EQ(helper.request("ping\n"), "OK 2\n");
    EXPECT_EQ(openDescriptors(helper.pid()), descriptors);
    // One of the refused requests was a lease followed by an empty line; no marker shows that it
    // was not carried out.
    EXPECT_FALSE(exists(LiveHelper::markerPath));
}

TEST_F(HelperProcess, AcceptsARequestSentInTwoPieces) {
    LiveHelper helper(nobodyUid());
    ASSERT_TRUE(helper.start()) << helper.standardError();
    const std::string answer = dialogue([](int fd) {
        sendBytes(fd, "pin");
        // The pause lets the helper's first read return with "pin" alone, so it passes only if it
        // goes on reading until the newline instead of judging the first piece.
        std::this_thread::sleep_for(300ms);
        sendBytes(fd, "g\n");
    });
    EXPECT_EQ(answer, "OK 2\n");
}

TEST_F(HelperProcess, RefusesSixtyFiveBytesAtOnceFromAClientThatStaysConnected) {
    LiveHelper helper(nobodyUid());
    ASSERT_TRUE(helper.start()) << helper.standardError();
    Clock::duration waited{};
    const std::string answer = dialogue([&](int fd) {
        const auto sent = Clock::now();
        sendBytes(fd, std::string(65, 'a'));
        pollfd ready{fd, POLLIN, 0};
        poll(&ready, 1, 5000);
        waited = Clock::now() - sent;
    });
    EXPECT_EQ(answer, invalid);
    EXPECT_LT(waited, 1s);
}

TEST_F(HelperProcess, ASilentClientIsRefusedAfterTwoSeconds) {
    // Real time is the point here: the helper's own 2-second receive limit.
    LiveHelper helper(nobodyUid());
    ASSERT_TRUE(helper.start()) << helper.standardError();
    const auto started = Clock::now();
    // Without a newline this is not yet a request, and the client goes on to read with its
    // connection open, so nothing but the time limit can end the wait.
    const std::string answer = dialogue([](int fd) { sendBytes(fd, "ping"); });
    const auto waited = Clock::now() - started;
    EXPECT_EQ(answer, invalid);
    // The measured time also holds the fork, the connection and the child's exit, hence the wide
    // upper bound. The lower one rules out a helper that refuses the unfinished line at once.
    EXPECT_GE(waited, 1900ms);
    EXPECT_LT(waited, 3500ms);
    EXPECT_EQ(helper.request("ping\n"), "OK 2\n");
}

TEST_F(HelperProcess, AClientOfAnotherUserGetsNoByte) {
    LiveHelper helper(nobodyUid());
    ASSERT_TRUE(helper.start()) << helper.standardError();
    // Root can connect despite the socket's mode, so it stands for any other user here.
    EXPECT_EQ(LiveHelper::requestAs(0, "lease\n"), "");
    // An empty answer could hide a request that was carried out all the same, so the setting and
    // the marker are looked at too.
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
    EXPECT_FALSE(exists(LiveHelper::markerPath));
    EXPECT_EQ(helper.request("ping\n"), "OK 2\n");
    // The journal learns of the refusal once, as a warning.
    const std::string refused = "<4>Refused a connection from uid 0 (pid ";
    // The pid in the line is not known beforehand, so the text is matched in two halves, before
    // and after it.
    const std::string log = helper.standardError();
    EXPECT_NE(log.find(refused), std::string::npos) << log;
    // The first and the last find meeting at the same place means that the line is there exactly
    // once.
    EXPECT_EQ(log.find(refused), log.rfind(refused)) << log;
    EXPECT_NE(log.find("): only uid " + std::to_string(nobodyUid()) + " may use the helper.\n"), std::string::npos);
}

TEST_F(HelperProcess, ARefusedPeerSeesACleanCloseEvenWithItsRequestUnread) {
    LiveHelper helper(nobodyUid());
    ASSERT_TRUE(helper.start()) << helper.standardError();
    // An allowed client keeps the helper busy in its read, so the refused peer's request is
    // already waiting when the helper turns to it.
    int connected[2];
    // A byte on this pipe tells the test that the busy client is connected and has sent its first
    // half, so the test's own connection is sure to come second.
    ASSERT_EQ(pipe(connected), 0);
    const pid_t busy = spawnAsNobody([&] {
        close(connected[0]);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, LiveHelper::socketPath);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return 2;
        sendBytes(fd, "pin");
        if (write(connected[1], "c", 1) != 1) return 3;
        // Long enough for the refused peer to connect and send its request, yet well under the
        // 2-second receive limit that would have the busy client refused.
        std::this_thread::sleep_for(500ms);
        sendBytes(fd, "g\n");
        char buffer[16];
        // The expected answer, "OK 2" and a newline, is 5 bytes long.
        return recv(fd, buffer, sizeof buffer, 0) == 5 ? 0 : 4;
    });
    // With the test's copy of the write end closed, the read below returns 0 instead of hanging if
    // the child exits before it writes.
    close(connected[1]);
    char c = 0;
    ASSERT_EQ(read(connected[0], &c, 1), 1);
    close(connected[0]);

    // Root can connect despite the socket's mode, so it stands for any other user here.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, LiveHelper::socketPath);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    sendBytes(fd, "lease\n");
    pollfd ready{fd, POLLIN, 0};
    // The limit makes a helper that never turns to this peer fail the test rather than block it.
    // The end of the connection also counts as readable, so poll returns for a plain close too.
    ASSERT_EQ(poll(&ready, 1, 10000), 1);
    char buffer[16];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    // Saved at once, because close may change errno before the message below uses it.
    const int error = errno;
    close(fd);
    // Linux resets the peer of a Unix stream socket that is closed with input still unread, and
    // recv then gives -1 with ECONNRESET. The 0 asked for here is the ordinary end of a stream.
    EXPECT_EQ(got, 0) << (got < 0 ? std::strerror(error) : "bytes arrived");
    int status = 0;
    ASSERT_EQ(waitpid(busy, &status, 0), busy);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the allowed client was not answered";
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
}

TEST_F(HelperProcess, AClosedStandardErrorDoesNotEndTheHelper) {
    // A tool that always fails: the failed lease is due for a restore at once, whose failure
    // writes the retry line into a pipe nobody reads.
    replaceTool("exit 1");
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // With no reader left, a write to the pipe raises SIGPIPE. startHelperAs has set that signal
    // to its default, which ends the process, so the helper must see to its own survival.
    close(pipeEnds[0]);
    const pid_t helper = startHelperAs(pipeEnds[1], false);
    close(pipeEnds[1]);
    ASSERT_GT(helper, 0);
    EXPECT_EQ(LiveHelper::requestAs(nobodyUid(), "lease\n"), "ERR The system could not change the sleep setting.\n");
    EXPECT_EQ(LiveHelper::requestAs(nobodyUid(), "ping\n"), "OK 2\n") << "the helper died writing its retry line";
    endHelper(helper);
}

TEST_F(HelperProcess, StartedWithChildSignalsIgnoredAFailingToolStillFails) {
    // The tool reads, but its change exits 1: that must never pass for success.
    replaceTool("[ \"$1\" = -g ] && exec /usr/local/libexec/real-pmset -g\nexit 1");
    // While SIGCHLD is ignored, Linux reaps children by itself and waitpid fails with ECHILD
    // instead of giving their status. A helper that kept this inherited setting could not learn
    // that the tool exited with 1.
    const pid_t helper = startHelperAs(STDERR_FILENO, true);
    ASSERT_GT(helper, 0);
    EXPECT_EQ(LiveHelper::requestAs(nobodyUid(), "lease\n"), "ERR The system could not change the sleep setting.\n");
    endHelper(helper);
}

TEST_F(HelperProcess, AMarkerOfTheWrongKindRefusesLeaseAndNormal) {
    LiveHelper helper(nobodyUid());
    ASSERT_TRUE(helper.start()) << helper.standardError();
    // The link leads to an existing regular file, so a check that followed links would not notice
    // that the marker itself is of the wrong kind.
    ASSERT_EQ(symlink("/etc/passwd", LiveHelper::markerPath), 0);
    EXPECT_EQ(helper.request("lease\n"), "ERR Power control is unavailable.\n");
    EXPECT_EQ(helper.request("normal\n"), "ERR Power control is unavailable.\n");
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
    struct stat info {};
    ASSERT_EQ(lstat(LiveHelper::markerPath, &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// --- Recovery and expiry --------------------------------------------------------------------

TEST_F(HelperProcess, AHelperKilledUnderALeaseRestoresSleepBeforeServing) {
    LiveHelper helper(nobodyUid());
    ASSERT_TRUE(helper.start()) << helper.standardError();
    ASSERT_EQ(helper.request("lease\n"), "OK awake\n");
    helper.kill();
    ASSERT_EQ(LiveHelper::sleepDisabled(), true) << "nothing restores sleep while no helper runs";
    ASSERT_TRUE(exists(LiveHelper::markerPath));
    // start() returns at the first answered ping: by then the restore must be done.
    ASSERT_TRUE(helper.start()) << helper.standardError();
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
    EXPECT_FALSE(exists(LiveHelper::markerPath));
    const std::string log = helper.standardError();
    EXPECT_NE(log.find("<4>A lease was recorded before this start"), std::string::npos) << log;
    EXPECT_NE(log.find("<6>Normal sleep given back from the marker of an earlier lease.\n"), std::string::npos) << log;

    // A give-back the application asks for is logged too.
    ASSERT_EQ(helper.request("lease\n"), "OK awake\n");
    ASSERT_EQ(helper.request("normal\n"), "OK normal\n");
    EXPECT_NE(helper.standardError().find("<6>Normal sleep given back, as the application asked.\n"), std::string::npos);
}

TEST_F(HelperProcess, StoppedUnderALeaseItGivesSleepBackAndExitsCleanly) {
    // SIGTERM (the service manager's stop) and SIGINT: nothing would give the lease back once the
    // helper is gone for good, so it does so before it exits. An indefinite "awake" stays.
    for (const int signal : {SIGTERM, SIGINT}) {
        LiveHelper helper(nobodyUid());
        ASSERT_TRUE(helper.start()) << helper.standardError();
        ASSERT_EQ(helper.request("lease\n"), "OK awake\n");
        ::kill(helper.pid(), signal);
        EXPECT_EQ(helper.waitForExit(), 0) << signal;
        EXPECT_EQ(LiveHelper::sleepDisabled(), false) << signal;
        EXPECT_FALSE(exists(LiveHelper::markerPath)) << signal;
        // Unlike after a kill, the socket file has to be gone as well.
        EXPECT_FALSE(exists(LiveHelper::socketPath)) << signal;
    }
    LiveHelper helper(nobodyUid());
    ASSERT_TRUE(helper.start()) << helper.standardError();
    ASSERT_EQ(helper.request("awake\n"), "OK awake\n");
    helper.stop();
    EXPECT_EQ(LiveHelper::sleepDisabled(), true);
    // The indefinite setting outlives the helper that made it, so the test turns it off itself.
    ASSERT_TRUE(LiveHelper::setSleepDisabled(false));
}

TEST_F(HelperProcess, AFailingRestoreIsRetriedEveryFiveSecondsAndKeepsTheMarker) {
    // Real time is the point: the retry cadence of the serving loop.
    LiveHelper helper(nobodyUid());
    ASSERT_TRUE(helper.start()) << helper.standardError();
    ASSERT_EQ(helper.request("lease\n"), "OK awake\n");
    // A tool that can read but no longer change the setting.
    replaceTool("[ \"$1\" = -g ] && exec /usr/local/libexec/real-pmset -g\nexit 1");
    const std::string tool = LiveHelper::installedTool;
    EXPECT_EQ(helper.request("normal\n"), "ERR The system could not change the sleep setting.\n");
    const std::string retry = "<4>Nocturo could not restore normal sleep; retrying.\n";
    const auto count = [&] {
        const std::string text = helper.standardError();
        std::size_t n = 0;
        for (auto at = text.find(retry); at != std::string::npos; at = text.find(retry, at + 1)) ++n;
        return n;
    };
    // Two retries five seconds apart fit into 12 seconds even if the first comes a full interval
    // after the failed request. Asking for exactly 2 also fails a helper that retries without a
    // pause, as it would write many lines between two looks at the log.
    const auto deadline = Clock::now() + 12s;
    while (count() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count(), 2u) << helper.standardError();
    EXPECT_TRUE(exists(LiveHelper::markerPath));
    EXPECT_EQ(LiveHelper::sleepDisabled(), true);
    // The rename replaces the script in one step, so a retry that falls into this moment finds one
    // tool or the other, never none.
    ASSERT_EQ(rename("/usr/local/libexec/real-pmset", tool.c_str()), 0);
    // Room for one more interval of five seconds and the restore itself.
    const auto restored = Clock::now() + 8s;
    while (exists(LiveHelper::markerPath) && Clock::now() < restored) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(exists(LiveHelper::markerPath));
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
}

TEST_F(HelperProcess, ALeaseThatIsNotRenewedIsGivenBackAfterSixtySeconds) {
    // Real time is the point: the helper's 60-second lease and its once-a-second check, with no
    // client connected at all.
    LiveHelper helper(nobodyUid());
    ASSERT_TRUE(helper.start()) << helper.standardError();
    ASSERT_EQ(helper.request("lease\n"), "OK awake\n");
    // Taken once the answer is in, so the helper's own count began slightly earlier. The
    // half-second offset set up below keeps that small gap from touching the 60-second lower
    // bound.
    const auto leased = Clock::now();
    // A request half-way restarts the helper's wait for clients at a half second: with a pass
    // once a second the give-back then comes about 60.5 s after the lease, with a pass every 2
    // seconds or more at 61.5 s or later.
    std::this_thread::sleep_until(leased + 29500ms);
    // A ping must not renew the lease: the bounds at the end still count from the moment it was
    // granted.
    ASSERT_EQ(helper.request("ping\n"), "OK 2\n");
    std::this_thread::sleep_until(leased + 59s);
    ASSERT_EQ(LiveHelper::sleepDisabled(), true) << "given back before the lease ran out";
    while (LiveHelper::sleepDisabled() == true && Clock::now() - leased < 65s) std::this_thread::sleep_for(50ms);
    const auto givenBack = Clock::now() - leased;
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
    EXPECT_GE(givenBack, 60s);
    // By the reckoning above, a pass once a second lands at about 60.5 s and a slower one at 61.5
    // s or later, so this limit parts the two with half a second on either side.
    EXPECT_LE(givenBack, 61s) << "the expiry check does not run once a second";
    // The marker goes once the helper has read the setting back as normal, just after the restore
    // this test saw.
    const auto seen = Clock::now();
    while (exists(LiveHelper::markerPath) && Clock::now() - seen < 10s) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(exists(LiveHelper::markerPath));
}

// A renewal of the lease it holds starts no tool while what the tool keeps is unchanged; once
// the setting was changed behind the helper's back, the next renewal has the tool disable sleep
// again.
TEST_F(HelperProcess, RenewalsStartNoToolUntilTheSettingChangesBehindTheHelper) {
    LiveHelper helper(nobodyUid());
    ASSERT_TRUE(helper.start()) << helper.standardError();
    const char *log = "/run/tool-runs";
    // The script notes its arguments, one line for each run, and then becomes the real tool
    // through exec, so the helper still gets the true output and exit status.
    replaceTool(std::string("echo \"$*\" >> ") + log + "\nexec /usr/local/libexec/real-pmset \"$@\"");
    // A missing log reads as an empty text, so after an unlink "" means that no tool was started
    // since.
    const auto runs = [&] {
        std::ifstream in(log);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    ASSERT_EQ(helper.request("lease\n"), "OK awake\n");
    // One real change takes three runs: read the setting, disable sleep, read it back.
    EXPECT_EQ(runs(), "-g\n-a disablesleep 1\n-g\n");
    unlink(log);
    for (int renewal = 0; renewal < 3; ++renewal) ASSERT_EQ(helper.request("lease\n"), "OK awake\n");
    EXPECT_EQ(runs(), "");

    // Somebody else gives sleep back with the tool itself.
    const auto restored = LiveHelper::runProgram({"/usr/local/libexec/real-pmset", "-a", "disablesleep", "0"});
    ASSERT_EQ(restored.exitStatus, 0) << restored.output;
    EXPECT_EQ(helper.request("lease\n"), "OK awake\n");
    // The outside change called real-pmset by its own path, past the logging script, so these
    // three runs are the helper's alone. They match those of the first lease: the renewal noticed
    // the change and did the whole work again.
    EXPECT_EQ(runs(), "-g\n-a disablesleep 1\n-g\n");
    EXPECT_EQ(LiveHelper::sleepDisabled(), true);
    unlink(log);
    EXPECT_EQ(helper.request("normal\n"), "OK normal\n");
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
    ASSERT_EQ(rename("/usr/local/libexec/real-pmset", LiveHelper::installedTool), 0);
}

}  // namespace
}  // namespace nocturo::test
