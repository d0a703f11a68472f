/*
 * Runs a built helper as a child process, talks to it over its UNIX socket as a chosen user, and
 * runs the sleep tool for comparison. prepareInstallation() comes first, because it enters the
 * private namespace and lays down the folder and tool that later calls rely on. start() spawns the
 * child and pings it through requestAs() until it answers; the stop, kill and wait paths all go
 * through running(), which reaps the child and updates m_pid and m_exit together. One-off programs
 * take a separate route: spawn, drain the pipe, then reap under the same deadline.
 */
#include "harness/live_helper.h"

#include "harness/private_namespace.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace nocturo::test {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno as it stands at the call, so anything run in between that changes errno also changes
// the message.
std::string why(const std::string &what) { return what + ": " + std::strerror(errno); }

// Returns an empty string on success. O_TRUNC lets a repeated call overwrite an older copy.
std::string copyFile(const std::string &from, const std::string &to, mode_t mode) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return why("open " + from);
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0) {
        close(in);
        return why("create " + to);
    }
    char buffer[65536];
    std::string failure;
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) failure = why("read " + from);
        if (got <= 0) break;
        if (write(out, buffer, static_cast<std::size_t>(got)) != got) {
            failure = why("write " + to);
            break;
        }
    }
    close(in);
    // The mode given to open() is cut by the umask and ignored for an existing file, so it is set
    // again here. Ownership goes first because a chown can clear mode bits. A failure here
    // replaces an earlier read or write message.
    if (fchown(out, 0, 0) != 0 || fchmod(out, mode) != 0) failure = why("chown/chmod " + to);
    close(out);
    return failure;
}

// Reads everything from fd until end of file or the deadline.
std::string drain(int fd, Clock::time_point deadline) {
    std::string text;
    char buffer[4096];
    for (;;) {
        // Worked out anew each turn, so a slow trickle of bytes cannot stretch the total wait. The
        // cast truncates: with 0.9 ms left this is 0 and the loop ends, returning what has arrived
        // so far.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd ready{fd, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// Waits for a child, killing it when the deadline passes; returns the exit status or -1.
int reap(pid_t pid, Clock::time_point deadline) {
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return -1;
        // Sent again every 2 ms until waitpid collects the child. The pid cannot be reused before
        // then, and the signal death makes the result -1.
        if (Clock::now() >= deadline) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// posix_spawn with standard input on the null device and both outputs into outFd.
pid_t spawn(const std::vector<std::string> &argv, int outFd, const std::vector<std::string> &extraEnvironment = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The signal mask and ignored signals survive an exec. Resetting both keeps a SIGTERM blocked
    // or ignored in the test process from being blocked or ignored in the child, where stop()
    // depends on it.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char *> args;
    for (const auto &argument : argv) args.push_back(const_cast<char *>(argument.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> variables{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    variables.insert(variables.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char *> environment;
    // Stores pointers into the strings of `variables`, so the list must be complete before this
    // loop and outlive the posix_spawn call.
    for (const auto &variable : variables) environment.push_back(const_cast<char *>(variable.c_str()));
    environment.push_back(nullptr);
    pid_t pid = -1;
    // args[0] is used as a path, with no search through PATH. posix_spawn returns its error
    // instead of setting errno, and pid is unspecified on failure, hence the explicit -1.
    if (posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environment.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

}  // namespace

// Adjacent literals are joined at compile time, so NOCTURO_STAGE_DIR must be defined as a string
// literal.
std::string LiveHelper::builtHelper() { return NOCTURO_STAGE_DIR "/libexec/nocturo/local.plenor.vigilum.helper"; }
std::string LiveHelper::builtTool() { return NOCTURO_STAGE_DIR "/libexec/nocturo/pmset"; }

std::string LiveHelper::prepareInstallation() {
    if (std::string reason = enterPrivateSystemNamespace(); !reason.empty()) return reason;
    if (mkdir(stateDirectory, 0755) != 0 && errno != EEXIST) return why("mkdir " + std::string(stateDirectory));
    // Needed even after a successful mkdir, whose mode is cut by the umask; it also corrects a
    // folder that already existed.
    if (chown(stateDirectory, 0, 0) != 0 || chmod(stateDirectory, 0755) != 0) return why("chmod state folder");
    return copyFile(builtTool(), installedTool, 0755);
}

LiveHelper::LiveHelper(uid_t allowedUid) : LiveHelper(allowedUid, std::to_string(allowedUid)) {}

LiveHelper::LiveHelper(uid_t allowedUid, std::string uidArgument)
    : m_allowedUid(allowedUid), m_uidArgument(std::move(uidArgument)) {
    char name[] = "/tmp/nocturo-live-helper-XXXXXX";
    m_stderrFd = mkostemp(name, O_CLOEXEC | O_APPEND);
    // The file loses its name at once but lives on through the descriptor, so nothing is left in
    // /tmp.
    if (m_stderrFd >= 0) unlink(name);
}

LiveHelper::~LiveHelper() {
    kill();
    if (m_stderrFd >= 0) close(m_stderrFd);
}

bool LiveHelper::start(std::chrono::milliseconds limit) {
    if (running()) return false;
    // Otherwise waitForExit() could report the status of the previous run.
    m_exit.reset();
    m_pid = spawn({builtHelper(), "--allowed-uid", m_uidArgument}, m_stderrFd);
    if (m_pid < 0) return false;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (!running()) return false;
        // Before the socket exists the client cannot connect and the answer is empty, so the loop
        // tries again. The deadline is only checked between pings: with a 10 s limit, one begun at
        // 9.9 s may last until about 12.4 s. After a timeout the child is left running.
        if (requestAs(m_allowedUid, "ping\n", std::chrono::milliseconds(2500)) == "OK 2\n") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool LiveHelper::running() {
    if (m_pid < 0) return false;
    int status = 0;
    const pid_t done = waitpid(m_pid, &status, WNOHANG);
    if (done == 0) return true;
    if (done == m_pid) m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Forgotten once reaped, because the system may give the number to another process that a
    // later signal would hit.
    m_pid = -1;
    return false;
}

// Looks at the child before the clock, so one that has already ended is reported even with a zero
// limit. The result is also empty when nothing was ever started.
std::optional<int> LiveHelper::waitForExit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (running()) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_exit;
}

void LiveHelper::stop() {
    if (!running()) return;
    ::kill(m_pid, SIGTERM);
    // Tests the optional, not the status inside it: an exit status of 0 counts as ended. The
    // unqualified kill() is the member function, not the system call.
    if (!waitForExit(std::chrono::seconds(10))) kill();
}

void LiveHelper::kill() {
    if (!running()) return;
    ::kill(m_pid, SIGKILL);
    // SIGKILL takes effect asynchronously; without this wait a start() right after could still
    // find the child running and refuse.
    waitForExit(std::chrono::seconds(10));
}

bool LiveHelper::restart(std::chrono::milliseconds limit) {
    stop();
    return start(limit);
}

std::string LiveHelper::standardError() const {
    std::string text;
    if (m_stderrFd < 0) return text;
    char buffer[4096];
    off_t at = 0;
    for (;;) {
        // The child writes through the same open file, so pread with its own offset leaves the
        // shared position alone. Each call starts at 0 and includes the output of earlier runs.
        const ssize_t got = pread(m_stderrFd, buffer, sizeof buffer, at);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
    return text;
}

std::string LiveHelper::requestAs(uid_t uid, const std::string &bytes, std::chrono::milliseconds limit) {
    // The client is a forked child that drops to `uid` (the helper checks its peer's
    // credentials); it hands the answer back over a pipe. Everything it needs is prepared before
    // the fork, since the test process has other threads.
    const passwd *account = getpwuid(uid);
    // A uid without an account gets the group of the same number, for example 4242 for uid 4242.
    const gid_t gid = account != nullptr ? account->pw_gid : static_cast<gid_t>(uid);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath, sizeof address.sun_path - 1);
    int answer[2];
    if (pipe2(answer, O_CLOEXEC) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(answer[0]);
        // Groups go before the user, since after leaving root the process may no longer change
        // them.
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(125);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) _exit(2);
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a closed peer into an error, so the loop ends and an answer sent
            // before the close can still be read.
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        char buffer[4096];
        for (;;) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            if (write(answer[1], buffer, static_cast<std::size_t>(got)) != got) break;
        }
        // _exit skips the exit handlers and stdio buffers copied from the test process.
        _exit(0);
    }
    // While the parent held this end open, drain() would never see end of file and would wait out
    // the whole limit.
    close(answer[1]);
    if (pid < 0) {
        close(answer[0]);
        return {};
    }
    const auto deadline = Clock::now() + limit;
    std::string text = drain(answer[0], deadline);
    close(answer[0]);
    reap(pid, deadline);
    return text;
}

LiveHelper::ToolRun LiveHelper::runProgram(const std::vector<std::string> &argv,
                                           const std::vector<std::string> &environment) {
    ToolRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    const pid_t pid = spawn(argv, out[1], environment);
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return run;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // Drained before reaping, since a program that fills the pipe would block and never exit. Both
    // steps share the 30 s: if output ends after 1 s, 29 s remain for the exit.
    run.output = drain(out[0], deadline);
    close(out[0]);
    run.exitStatus = reap(pid, deadline);
    return run;
}

LiveHelper::ToolRun LiveHelper::runTool(const std::vector<std::string> &arguments) {
    std::vector<std::string> argv{installedTool};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(argv);
}

std::optional<bool> LiveHelper::sleepDisabled() {
    const ToolRun run = runTool({"-g"});
    if (run.exitStatus != 0) return std::nullopt;
    // The newline is part of the match, so a value such as 10 is not taken for 1. Output with
    // neither line gives no value rather than false.
    if (run.output.find("SleepDisabled\t\t1\n") != std::string::npos) return true;
    if (run.output.find("SleepDisabled\t\t0\n") != std::string::npos) return false;
    return std::nullopt;
}

bool LiveHelper::setSleepDisabled(bool disabled) {
    return runTool({"-a", "disablesleep", disabled ? "1" : "0"}).exitStatus == 0;
}

}  // namespace nocturo::test
