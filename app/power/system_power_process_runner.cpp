#include "power/system_power_process_runner.h"

#include "power/power_control_error.h"

#include <QByteArray>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace nocturo {

namespace {

QString systemText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// This process's environment, with LC_ALL replaced by "C" so the tool's output is never
// translated into a language the reader does not expect.
std::vector<std::string> childEnvironment() {
    std::vector<std::string> env;
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "LC_ALL=", 7) != 0) env.emplace_back(*entry);
    }
    env.emplace_back("LC_ALL=C");
    return env;
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

class SpawnActions {
public:
    SpawnActions() { m_error = posix_spawn_file_actions_init(&m_actions); }
    ~SpawnActions() {
        if (m_error == 0) posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnActions(const SpawnActions &) = delete;
    SpawnActions &operator=(const SpawnActions &) = delete;
    int error() const { return m_error; }
    posix_spawn_file_actions_t *get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions{};
    int m_error = 0;
};

PowerControlError launchFailure(const QString &executable, int error) {
    return PowerControlError::commandFailed(
        QStringLiteral("Could not start %1: %2.").arg(executable, systemText(error)));
}

int exitStatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    // A child ended by a signal has no exit status; report it the way a shell does.
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return -1;
}

PowerProcessResult runBlocking(const QString &executable, const QStringList &arguments) {
    // Close-on-exec keeps the pipe out of the child except where it is duplicated onto 1 and 2,
    // so the read below ends when the child (and whatever it leaves running with the pipe) exits.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw launchFailure(executable, errno);
    Descriptor readEnd(ends[0]);
    Descriptor writeEnd(ends[1]);

    SpawnActions actions;
    if (actions.error() != 0) throw launchFailure(executable, actions.error());
    int error = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (error == 0) error = posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    if (error == 0) error = posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDERR_FILENO);
    if (error != 0) throw launchFailure(executable, error);

    const QByteArray path = executable.toLocal8Bit();
    std::vector<QByteArray> argumentBytes;
    argumentBytes.push_back(path);
    for (const QString &argument : arguments) argumentBytes.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &argument : argumentBytes) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> env = childEnvironment();
    std::vector<char *> envp;
    for (std::string &entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // glibc's posix_spawn reports a failed exec (missing file, no permission) as its result.
    pid_t pid = -1;
    error = posix_spawn(&pid, path.constData(), actions.get(), nullptr, argv.data(), envp.data());
    if (error != 0) throw launchFailure(executable, error);
    writeEnd.reset();

    QByteArray output;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(readEnd.get(), buffer, sizeof buffer);
        if (count > 0) {
            output.append(buffer, count);
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    readEnd.reset();

    int waitStatus = 0;
    while (::waitpid(pid, &waitStatus, 0) < 0) {
        // Someone else reaped the child: its status is lost, and a lost status is no success.
        if (errno != EINTR) return PowerProcessResult{-1, QString::fromUtf8(output)};
    }
    return PowerProcessResult{exitStatusOf(waitStatus), QString::fromUtf8(output)};
}

}  // namespace

SystemPowerProcessRunner::SystemPowerProcessRunner()
    : m_queue(QStringLiteral("local.vigilum.power-process"), SerialQueue::Priority::userInitiated) {}

QCoro::Task<PowerProcessResult> SystemPowerProcessRunner::run(const QString &executable, const QStringList &arguments) {
    // Copied before the first suspension, so the caller's references need not outlive the call;
    // a named local because GCC 12 destroys a capturing lambda temporary twice inside a co_await.
    auto launch = [executable = QString(executable), arguments = QStringList(arguments)] {
        return runBlocking(executable, arguments);
    };
    co_return co_await m_queue.run(std::move(launch));
}

}  // namespace nocturo
