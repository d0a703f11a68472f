#include "posix_command_runner.h"

#include "pmset_error.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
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

std::string linkTarget(const std::string &path) {
    char buffer[256];
    const ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

void waitFor(pid_t pid, int *status) {
    while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

CommandResult PosixCommandRunner::run(const std::vector<std::string> &argv) {
    CommandResult result;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        result.output = systemFailure("could not create a pipe");
        return result;
    }
    auto args = argvOf(argv);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
            dup2(out[1], STDERR_FILENO) < 0)
            _exit(127);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        result.output = systemFailure("could not start " + argv[0]);
        return result;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    int status = 0;
    waitFor(pid, &status);
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void PosixCommandRunner::startDetached(const std::vector<std::string> &argv) {
    // The holder outlives this tool and whoever ran it. If it kept any descriptor it inherited
    // (the helper's output pipe above all), the caller's read of our output would never end.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) throw PmsetError(systemFailure("could not start the inhibitor holder"));
    auto args = argvOf(argv);
    const pid_t middle = fork();
    if (middle == 0) {
        if (setsid() < 0) _exit(1);
        const pid_t holder = fork();
        if (holder != 0) _exit(holder < 0 ? 1 : 0);
        // Only the report pipe survives, as descriptor 3, and exec closes it.
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || dup2(report[1], 3) < 0)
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
    close(report[1]);
    if (middle < 0) {
        close(report[0]);
        throw PmsetError(systemFailure("could not start the inhibitor holder"));
    }
    int status = 0;
    waitFor(middle, &status);
    int error = 0;
    ssize_t got;
    while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw PmsetError("could not start the inhibitor holder.");
    if (got == static_cast<ssize_t>(sizeof error)) {
        errno = error;
        throw PmsetError(systemFailure("could not start " + argv[0]));
    }
}

int PosixCommandRunner::stopMatching(const std::vector<std::string> &argv) {
    std::string wanted;
    for (const auto &argument : argv) {
        wanted += argument;
        wanted.push_back('\0');
    }
    // A holder in another mount namespace belongs to another system view (a container, a
    // test's private namespace) and is not this tool's to end.
    const std::string ownNamespace = linkTarget("/proc/self/ns/mnt");
    int stopped = 0;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return 0;
    while (const dirent *entry = readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == getpid()) continue;
        const std::string folder = std::string("/proc/") + entry->d_name;
        struct stat info {};
        // Only a holder root started is ours to end.
        if (stat(folder.c_str(), &info) != 0 || info.st_uid != 0) continue;
        std::ifstream cmdline(folder + "/cmdline", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (text != wanted || linkTarget(folder + "/ns/mnt") != ownNamespace) continue;
        // systemd-inhibit ends its child when it dies, and dropping its descriptor is the unlock.
        if (kill(static_cast<pid_t>(pid), SIGTERM) == 0) ++stopped;
    }
    closedir(proc);
    return stopped;
}

void PosixCommandRunner::pause() {
    timespec wait{0, 20'000'000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

}  // namespace nocturo::pmset
