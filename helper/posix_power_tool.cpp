// executePMSet on POSIX: posix_spawn with one pipe for both outputs and a watchdog thread.
#include "power_tool.h"

#include "helper_failure.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace nocturo {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// The launched tool. Whatever way the run ends, an exception included, the child is killed if
// it may still run and is reaped, so it neither outlives the request nor stays a zombie.
class Child {
public:
    explicit Child(pid_t pid) : m_pid(pid) {}
    ~Child() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGKILL);
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    pid_t pid() const { return m_pid; }

    // Blocks until the child has exited, leaving it unreaped so its pid cannot be reused yet.
    bool waitForExit() const {
        siginfo_t info{};
        for (;;) {
            if (waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) == 0) return true;
            if (errno != EINTR) return false;
        }
    }
    // Reaps it; nothing when its status cannot be collected (someone else reaped it).
    std::optional<int> reap() {
        int status = 0;
        for (;;) {
            if (waitpid(m_pid, &status, 0) == m_pid) {
                m_pid = -1;
                return status;
            }
            if (errno != EINTR) {
                m_pid = -1;
                return std::nullopt;
            }
        }
    }

private:
    pid_t m_pid;
};

// Kills the child once the time limit has passed unless cancelled first. It is cancelled only
// after the child has exited but before it is reaped, so its pid cannot have been reused.
class KillTimer {
public:
    KillTimer(pid_t pid, std::chrono::steady_clock::time_point deadline)
        : m_thread([this, pid, deadline] {
              std::unique_lock lock(m_mutex);
              if (!m_wake.wait_until(lock, deadline, [this] { return m_cancelled; })) kill(pid, SIGKILL);
          }) {}
    ~KillTimer() { cancel(); }

    void cancel() {
        {
            std::lock_guard lock(m_mutex);
            m_cancelled = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_cancelled = false;
    std::thread m_thread;
};

// After the kill a stray descendant could still hold the pipe open; the helper must not wait on
// it forever, so reading stops this long after the limit.
constexpr std::chrono::milliseconds readGraceAfterKill{1000};

}  // namespace

std::string executePMSet(const std::vector<std::string> &arguments, const std::string &toolPath,
                         std::chrono::milliseconds timeLimit) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw HelperFailure::unavailable();
    Descriptor readEnd(pipeFds[0]);
    Descriptor writeEnd(pipeFds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    // Whatever the helper inherited from whoever started it stays out of the tool.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // A default signal mask and dispositions for the tool, whatever the helper inherited.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(toolPath.c_str()));
    for (const auto &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    char pathVariable[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
    char localeVariable[] = "LC_ALL=C";
    char *environment[] = {pathVariable, localeVariable, nullptr};

    pid_t pid = -1;
    const auto launched = std::chrono::steady_clock::now();
    const int spawnError = posix_spawn(&pid, toolPath.c_str(), &actions, &attributes, argv.data(), environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    writeEnd.reset();
    if (spawnError != 0) throw HelperFailure::unavailable();
    Child child(pid);

    std::optional<KillTimer> timer;
    try {
        timer.emplace(pid, launched + timeLimit);
    } catch (...) {
        // Without a watchdog the tool must not run at all; the child's guard ends it.
        throw HelperFailure::unavailable();
    }
    std::string output;
    bool overflowed = false;
    char buffer[4096];
    const auto readUntil = launched + timeLimit + readGraceAfterKill;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= readUntil) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(readUntil - now).count() + 1;
        pollfd ready{readEnd.get(), POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        const ssize_t got = read(readEnd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (output.size() + static_cast<std::size_t>(got) > powerToolOutputLimit) {
            // A tool that floods its output is not one whose reading can be trusted; it is
            // stopped here rather than let it grow the helper.
            overflowed = true;
            kill(pid, SIGKILL);
            break;
        }
        output.append(buffer, static_cast<std::size_t>(got));
    }
    readEnd.reset();

    const bool exited = child.waitForExit();
    timer->cancel();
    const std::optional<int> status = child.reap();
    // A status that cannot be collected (SIGCHLD ignored, or reaped elsewhere) is no success.
    if (!exited || !status || overflowed || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        throw HelperFailure::commandFailed();
    // Kept as bytes: the reading of the output only ever compares ASCII words, which decoding
    // with replacement would leave exactly as they are.
    return output;
}

}  // namespace nocturo
