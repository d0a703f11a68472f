/*
 * Runs a private dbus-daemon in its own folder and starts test services against it. start() has to
 * succeed first: it writes the configuration, launches the daemon and stores the address it
 * prints, which environment() then passes to later children. All processes are forked by launch(),
 * and spawn() also records its own in m_services, where waitForName() and stop() find them by
 * name. The free function running() reaps a child and sets the caller's pid variable to -1, so a
 * pid above zero means not yet known to have ended. The destructor stops services newest first,
 * then the daemon, then removes the folder.
 */
#include "harness/private_bus.h"

#include "harness/as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char **environ;

namespace nocturo::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Longest wait for the daemon to print its address; stopLimit is the time between the first signal
// and SIGKILL.
constexpr auto startLimit = 10s;
constexpr auto stopLimit = 5s;

// One permissive policy: nobody but the test is on this bus, and dbus-monitor must be able to
// watch it.
std::string config(BusKind kind, const std::string &socket, const std::string &serviceFolder) {
    // Both paths are inserted without XML escaping, so they must not contain characters such as &
    // or <. An empty serviceFolder leaves the servicedir line out.
    return std::string(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>)") +
           (kind == BusKind::system ? "system" : "session") + R"(</type>
  <listen>unix:path=)" +
           socket + R"(</listen>
  <auth>EXTERNAL</auth>
)" + (serviceFolder.empty() ? std::string() : "  <servicedir>" + serviceFolder + "</servicedir>\n") +
           R"(  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";
}

std::string makeFolder(const std::string &wanted, std::string &failure) {
    if (!wanted.empty()) {
        // A folder that already exists is refused, which matters because the destructor deletes
        // the folder with all its contents. chmod undoes the effect of the umask.
        if (mkdir(wanted.c_str(), 0755) != 0 || chmod(wanted.c_str(), 0755) != 0) {
            failure = "cannot make " + wanted + ": " + std::strerror(errno);
            return {};
        }
        return wanted;
    }
    const char *temp = std::getenv("TMPDIR");
    std::string pattern = std::string(temp && *temp ? temp : "/tmp") + "/nocturo-bus-XXXXXX";
    // mkdtemp replaces the X characters in place, so `pattern` holds the real name afterwards. It
    // creates the folder with mode 0700.
    if (!mkdtemp(pattern.data())) {
        failure = "cannot make a temporary folder: " + std::string(std::strerror(errno));
        return {};
    }
    return pattern;
}

std::string contents(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads one line from `fd` within `limit`; false on end of file or timeout.
bool readLine(int fd, std::string &line, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) return false;
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char c = 0;
        // One byte at a time, so nothing after the newline is taken from the descriptor. On a
        // timeout `line` keeps the part read so far.
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
}

// Reaps `pid` if it has ended; true while it runs.
bool running(pid_t &pid) {
    if (pid <= 0) return false;
    int status = 0;
    pid_t result = 0;
    while ((result = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (result == 0) return true;
    // Reached for a reaped child and also when waitpid fails, for instance because the child was
    // collected elsewhere. Either way the caller's variable is cleared, so the old number is not
    // signalled again.
    pid = -1;
    return false;
}

bool pollUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    // Asked before the clock is checked, so `done` runs at least once even with a zero limit.
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

// Acts on the calling process, so it belongs in a child between fork and exec. The setting
// survives an ordinary execve but is not inherited by further forks.
void dieWithTestProcess() {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

PrivateBus::PrivateBus(PrivateBusOptions options) : m_options(std::move(options)) {}

PrivateBus::~PrivateBus() {
    // Newest first, so a service goes before the ones started ahead of it. stop() only changes
    // pids inside m_services and never its size, which keeps the iterators valid.
    for (auto it = m_services.rbegin(); it != m_services.rend(); ++it) stop(it->pid);
    stop(m_daemon);
    if (!m_folder.empty()) {
        // Selects the overload that reports errors instead of throwing, as a destructor must not
        // throw.
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
}

std::string PrivateBus::variable() const {
    return m_options.kind == BusKind::system ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
}

std::string PrivateBus::environmentEntry() const {
    return variable() + "=" + m_address;
}

std::vector<std::string> PrivateBus::environment() const {
    std::vector<std::string> result;
    // The "=" limits the match to this exact variable: DBUS_SESSION_BUS_ADDRESS_X=1 would stay.
    // The inherited entry is dropped so that a child does not see two addresses.
    const std::string prefix = variable() + "=";
    if (m_options.inheritEnvironment) {
        for (char **entry = environ; *entry; ++entry)
            if (std::string(*entry).rfind(prefix, 0) != 0) result.emplace_back(*entry);
    } else {
        result.emplace_back("PATH=/usr/bin:/bin");
    }
    // Still empty when the daemon itself is launched for the first time, so the daemon gets no
    // entry for its own kind of bus.
    if (!m_address.empty()) result.push_back(environmentEntry());
    return result;
}

// Returns the child's pid, or -1 if /dev/null cannot be opened or the fork fails. A failed exec is
// not visible here; it shows up later as exit status 127. A negative stdoutFd or stderrFd sends
// that output to /dev/null.
pid_t PrivateBus::launch(const std::vector<std::string> &argv, const std::vector<std::string> &environment,
                         int stdoutFd, int stderrFd, bool asNobody) const {
    // Everything the child needs is built before fork: after it, in a threaded process, only
    // async-signal-safe calls are allowed.
    std::vector<char *> args;
    for (const std::string &part : argv) args.push_back(const_cast<char *>(part.c_str()));
    args.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &entry : environment) envp.push_back(const_cast<char *>(entry.c_str()));
    envp.push_back(nullptr);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return -1;
    const pid_t parent = getpid();
    // The kernel sends this signal when the thread that forked ends, not just the process, so the
    // bus and its services should be started from a thread that outlives them.
    const bool dieWithParent = m_options.dieWithTestProcess;
    const uid_t uid = asNobody ? nobodyUid() : 0;
    const gid_t gid = asNobody ? nobodyGid() : 0;

    const pid_t pid = fork();
    if (pid == 0) {
        if (asNobody && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(125);
        // Set after the change of user, which clears it. The parent may have gone between fork and
        // prctl; then no signal would come.
        if (dieWithParent && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)) _exit(127);
        // The mask is inherited through fork and exec; a signal blocked in the test would stay
        // blocked in the service and stop() would run into its time limit.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The copies made by dup2 are not close-on-exec, unlike `null` itself, so they stay open
        // in the new program.
        dup2(null, 0);
        dup2(stdoutFd >= 0 ? stdoutFd : null, 1);
        dup2(stderrFd >= 0 ? stderrFd : null, 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(null);
    return pid;
}

std::string PrivateBus::start() {
    if (m_daemon > 0) return "the bus is already running";
    std::string failure;
    m_folder = makeFolder(m_options.folder, failure);
    if (m_folder.empty()) return failure;
    const std::string configPath = m_folder + "/bus.conf";
    const std::string logPath = m_folder + "/dbus-daemon.log";
    std::ofstream file(configPath);
    file << config(m_options.kind, m_folder + "/socket", m_options.serviceFolder);
    // Closed before the check because buffered text may only fail to be written now, and the
    // daemon needs the complete file.
    file.close();
    if (!file) return "cannot write " + configPath;

    int address[2];
    if (pipe2(address, O_CLOEXEC) != 0) return "no pipe: " + std::string(std::strerror(errno));
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The daemon creates its socket in this folder, and a 0700 folder owned by root would shut it
    // out. The log is already open and is passed on as a descriptor.
    if (m_options.daemonAsNobody && chown(m_folder.c_str(), nobodyUid(), nobodyGid()) != 0) {
        close(address[0]);
        close(address[1]);
        if (log >= 0) close(log);
        return "cannot hand " + m_folder + " to nobody: " + std::strerror(errno);
    }
    // The address is printed once the bus accepts connections.
    m_daemon =
        launch({"/usr/bin/dbus-daemon", "--nofork", "--nosyslog", "--print-address=1", "--config-file=" + configPath},
               environment(), address[1], log, m_options.daemonAsNobody);
    // With the parent's copy closed, a daemon that dies early gives end of file, and readLine()
    // returns at once instead of after 10 s.
    close(address[1]);
    if (log >= 0) close(log);
    std::string line;
    const bool printed = m_daemon > 0 && readLine(address[0], line, startLimit);
    close(address[0]);
    if (!printed || line.empty()) {
        stop(m_daemon);
        return "dbus-daemon did not start: " + contents(logPath);
    }
    m_address = line;
    // The final 1 replaces a value already set, so code in the test process that reads the
    // variable from now on finds this bus.
    if (m_options.exportAddress) setenv(variable().c_str(), m_address.c_str(), 1);
    return {};
}

// Does not wait for the service. A positive pid only means the fork worked; a program that cannot
// be executed is noticed in waitForName().
pid_t PrivateBus::spawn(const std::vector<std::string> &argv, const std::string &name) {
    const pid_t pid = launch(argv, environment(), -1, m_options.forwardServiceErrors ? STDERR_FILENO : -1);
    if (pid > 0) m_services.push_back({name, pid});
    return pid;
}

std::string PrivateBus::startService(const std::vector<std::string> &argv, const std::string &name,
                                     const NameWait &wait) {
    if (spawn(argv, name) <= 0) return "cannot start " + argv.at(0) + " for " + name;
    return waitForName(name, wait);
}

std::string PrivateBus::startMock(const std::vector<std::string> &dbusmockArguments, const std::string &name,
                                  const NameWait &wait) {
    std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock"};
    argv.insert(argv.end(), dbusmockArguments.begin(), dbusmockArguments.end());
    return startService(argv, name, wait);
}

bool PrivateBus::nameHasOwner(const std::string &name) const {
    // The exit status is the answer: GetNameOwner replies with an error when nobody owns the name,
    // and dbus-send then fails. launch() is used instead of spawn() to keep this short-lived
    // process out of m_services.
    pid_t pid = launch(
        {"/usr/bin/dbus-send", "--bus=" + m_address, "--print-reply", "--reply-timeout=5000",
         "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner", "string:" + name},
        environment(), -1, -1);
    if (pid <= 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string PrivateBus::waitForName(const std::string &name, const NameWait &wait) {
    // Searched from the back, so after a second start under the same name the newest process is
    // the one watched.
    auto service =
        std::find_if(m_services.rbegin(), m_services.rend(), [&](const Service &s) { return s.name == name; });
    if (service == m_services.rend()) return "nothing was started for " + name;
    // A reference into m_services, so that running() clears the stored pid. The callbacks in
    // `wait` must not start services on this bus, since growing the vector would invalidate it.
    pid_t &pid = service->pid;
    bool exited = false;
    const std::function<bool()> ready = wait.ready ? wait.ready : [&] { return nameHasOwner(name); };
    const std::function<bool()> done = [&] {
        // Ownership is checked before the exit, so a service that is ready counts as ready even if
        // it ends right after.
        if (ready()) return true;
        exited = !running(pid);
        return exited;
    };
    const bool held = wait.until ? wait.until(done, wait.limit) : pollUntil(done, wait.limit);
    // `done` also returns true when the service exits, to cut the wait short, so `held` alone does
    // not mean success.
    if (held && !exited) return {};
    if (exited) return "the service for " + name + " exited before it owned the name";
    return name + " was not on the bus within " + std::to_string(wait.limit.count()) + " ms";
}

// `pid` is a copy on purpose: callers pass service.pid or m_daemon, which are set to -1 below
// while the copy is still needed for signalling and reaping.
void PrivateBus::stop(pid_t pid, int signal) {
    if (pid <= 0) return;
    for (Service &service : m_services)
        if (service.pid == pid) service.pid = -1;
    if (pid == m_daemon) m_daemon = -1;
    kill(pid, signal);
    const auto deadline = Clock::now() + stopLimit;
    while (running(pid)) {
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(2ms);
    }
    // running() has set the copy to -1 if the child was reaped in time. Otherwise 5 s have passed,
    // and SIGKILL is followed by a blocking wait so no zombie remains.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Stops each service recorded under the name, oldest first. Those already ended and cleared hold
// -1, for which the other overload returns at once.
void PrivateBus::stop(const std::string &name, int signal) {
    for (const Service &service : m_services)
        if (service.name == name) stop(service.pid, signal);
}

}  // namespace nocturo::test
