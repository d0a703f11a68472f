#include "posix_command_runner.h"

#include "pmset_error.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>

#include <fstream>
#include <iterator>

namespace nocturo::pmset {

namespace {

std::vector<char *> argvOf(const std::vector<std::string> &argv) {
    std::vector<char *> result;
    for (const auto &argument : argv) result.push_back(const_cast<char *>(argument.c_str()));
    result.push_back(nullptr);
    return result;
}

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

// Reaps the child; nothing when its status cannot be collected (SIGCHLD ignored, say).
std::optional<int> reap(pid_t pid) {
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return std::nullopt;
    }
}

// A child run to completion. On every way out, an exception included, it is killed if it may
// still run and reaped, so it neither outlives the tool nor stays a zombie.
class Child {
public:
    explicit Child(pid_t pid) : m_pid(pid) {}
    ~Child() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        reap(m_pid);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    std::optional<int> reapNow() {
        const pid_t pid = m_pid;
        m_pid = -1;
        return reap(pid);
    }
    void kill() const { ::kill(m_pid, SIGKILL); }

private:
    pid_t m_pid;
};

}  // namespace

CommandResult PosixCommandRunner::run(const std::vector<std::string> &argv) {
    CommandResult result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        result.output = systemFailure("could not create a pipe");
        return result;
    }
    Descriptor readEnd(out[0]);
    Descriptor writeEnd(out[1]);
    auto args = argvOf(argv);
    const pid_t pid = fork();
    if (pid == 0) {
        // Close-on-exec: the command must hold no descriptor of this tool but its three streams.
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(writeEnd.get(), STDOUT_FILENO) < 0 ||
            dup2(writeEnd.get(), STDERR_FILENO) < 0)
            _exit(127);
        close_range(3, ~0U, 0);
        execv(args[0], args.data());
        _exit(127);
    }
    writeEnd.reset();
    if (pid < 0) {
        result.output = systemFailure("could not start " + argv[0]);
        return result;
    }
    Child child(pid);
    bool flooded = false;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(readEnd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (result.output.size() + static_cast<std::size_t>(got) > commandOutputLimit) {
            flooded = true;
            child.kill();
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    readEnd.reset();
    const std::optional<int> status = child.reapNow();
    if (flooded) {
        result.output = argv[0] + " wrote more than " + std::to_string(commandOutputLimit / 1024) + " KiB.";
        return result;
    }
    result.exitStatus = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return result;
}

pid_t PosixCommandRunner::startDetached(const std::vector<std::string> &argv) {
    // The holder outlives this tool and whoever ran it. If it kept any descriptor it inherited
    // (the helper's output pipe above all), the caller's read of our output would never end.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) throw PmsetError(systemFailure("could not start the inhibitor holder"));
    Descriptor readEnd(report[0]);
    Descriptor writeEnd(report[1]);
    auto args = argvOf(argv);
    const pid_t middle = fork();
    if (middle == 0) {
        if (setsid() < 0) _exit(1);
        const pid_t holder = fork();
        if (holder != 0) {
            // The holder's pid goes first on the report pipe, then, only if its exec fails, the
            // error number.
            if (holder < 0 || write(writeEnd.get(), &holder, sizeof holder) != sizeof holder) _exit(1);
            _exit(0);
        }
        // Only the report pipe survives, as descriptor 3, and exec closes it.
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || dup2(writeEnd.get(), 3) < 0)
            _exit(1);
        fcntl(3, F_SETFD, FD_CLOEXEC);
        close_range(4, ~0U, 0);
        signal(SIGHUP, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        execv(args[0], args.data());
        const int error = errno;
        (void)!write(3, &error, sizeof error);
        _exit(127);
    }
    writeEnd.reset();
    if (middle < 0) throw PmsetError(systemFailure("could not start the inhibitor holder"));
    const std::optional<int> status = reap(middle);
    // Read to the end: the pipe closes once the holder's exec has succeeded or it has reported
    // why not.
    std::string reported;
    char buffer[64];
    for (;;) {
        const ssize_t got = read(readEnd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        reported.append(buffer, static_cast<std::size_t>(got));
        if (reported.size() > sizeof(pid_t) + sizeof(int)) break;
    }
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || reported.size() < sizeof(pid_t))
        throw PmsetError("could not start the inhibitor holder.");
    pid_t holder = 0;
    reported.copy(reinterpret_cast<char *>(&holder), sizeof holder);
    if (reported.size() == sizeof(pid_t) + sizeof(int)) {
        int error = 0;
        reported.copy(reinterpret_cast<char *>(&error), sizeof error, sizeof(pid_t));
        errno = error;
        throw PmsetError(systemFailure("could not start " + argv[0]));
    }
    return holder;
}

std::optional<unsigned long long> PosixCommandRunner::startTime(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks and parentheses itself: the fields after
    // it start behind the last ')'. The start time is field 22, the 20th after that.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::size_t at = close + 1;
    for (int field = 3; field < 22; ++field) {
        at = text.find(' ', at + 1);
        if (at == std::string::npos) return std::nullopt;
    }
    try {
        return std::stoull(text.substr(at + 1));
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

bool PosixCommandRunner::stop(pid_t pid) {
    // systemd-inhibit ends its child when it dies, and dropping its descriptor is the unlock.
    return kill(pid, SIGTERM) == 0;
}

void PosixCommandRunner::pause() {
    timespec wait{0, 20'000'000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

}  // namespace nocturo::pmset
