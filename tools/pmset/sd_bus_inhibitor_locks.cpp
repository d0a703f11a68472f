#include "sd_bus_inhibitor_locks.h"

#include "pmset_error.h"

#include <systemd/sd-bus.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <fstream>
#include <iterator>

namespace nocturo::pmset {

namespace {

constexpr const char *logindName = "org.freedesktop.login1";
constexpr const char *logindPath = "/org/freedesktop/login1";
constexpr const char *logindManager = "org.freedesktop.login1.Manager";

// How long the tool waits for the holder to say whether it has the lock: its bus call's limit
// and a little for connecting.
constexpr int holderReportLimitMilliseconds = 2500;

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

// libsystemd is loaded the first time the logind backend needs it, not at every start of the
// tool: the helper runs the tool for each request, and where the state file holds the setting
// the library's start-up cost would be spent for nothing.
struct SdBusLibrary {
    decltype(&::sd_bus_open_system) openSystem = nullptr;
    decltype(&::sd_bus_set_method_call_timeout) setMethodCallTimeout = nullptr;
    decltype(&::sd_bus_call_method) callMethod = nullptr;
    decltype(&::sd_bus_message_enter_container) enterContainer = nullptr;
    decltype(&::sd_bus_message_read) read = nullptr;
    decltype(&::sd_bus_message_unref) unrefMessage = nullptr;
    decltype(&::sd_bus_error_free) freeError = nullptr;
    decltype(&::sd_bus_flush_close_unref) flushCloseUnref = nullptr;
    std::string failure;
};

template <typename Function>
bool resolve(void *library, const char *name, Function &function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

const SdBusLibrary &sdBus() {
    static const SdBusLibrary library = [] {
        SdBusLibrary loaded;
        void *handle = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr || !(resolve(handle, "sd_bus_open_system", loaded.openSystem) &&
                                   resolve(handle, "sd_bus_set_method_call_timeout", loaded.setMethodCallTimeout) &&
                                   resolve(handle, "sd_bus_call_method", loaded.callMethod) &&
                                   resolve(handle, "sd_bus_message_enter_container", loaded.enterContainer) &&
                                   resolve(handle, "sd_bus_message_read", loaded.read) &&
                                   resolve(handle, "sd_bus_message_unref", loaded.unrefMessage) &&
                                   resolve(handle, "sd_bus_error_free", loaded.freeError) &&
                                   resolve(handle, "sd_bus_flush_close_unref", loaded.flushCloseUnref))) {
            const char *why = dlerror();
            return SdBusLibrary{.failure = why != nullptr ? why : "a function is missing"};
        }
        return loaded;
    }();
    if (!library.failure.empty()) throw PmsetError("could not load libsystemd: " + library.failure + ".");
    return library;
}

// One connection to the system bus and one call on it, freed on every path.
class BusCall {
public:
    BusCall() = default;
    ~BusCall() {
        if (m_library == nullptr) return;
        m_library->unrefMessage(m_reply);
        m_library->freeError(&m_error);
        m_library->flushCloseUnref(m_bus);
    }
    BusCall(const BusCall &) = delete;
    BusCall &operator=(const BusCall &) = delete;

    // 0 or a negative error number; failureText() then says why. Throws PmsetError when
    // libsystemd cannot be loaded.
    template <typename... Arguments>
    int call(const char *method, const char *signature, Arguments... arguments) {
        m_library = &sdBus();
        int result = m_library->openSystem(&m_bus);
        if (result >= 0) result = m_library->setMethodCallTimeout(m_bus, busCallTimeLimitMicroseconds);
        if (result >= 0)
            result = m_library->callMethod(m_bus, logindName, logindPath, logindManager, method, &m_error, &m_reply,
                                           signature, arguments...);
        return result < 0 ? result : 0;
    }
    sd_bus_message *reply() const { return m_reply; }
    const SdBusLibrary &library() const { return *m_library; }
    std::string failureText(int result) const {
        if (m_error.name != nullptr && m_error.message != nullptr) return m_error.message;
        return std::strerror(-result);
    }

private:
    const SdBusLibrary *m_library = nullptr;
    sd_bus *m_bus = nullptr;
    sd_bus_message *m_reply = nullptr;
    sd_bus_error m_error = SD_BUS_ERROR_NULL;
};

bool readAll(int fd, void *data, std::size_t size) {
    auto *bytes = static_cast<char *>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = read(fd, bytes + done, size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

void writeAll(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) _exit(1);  // nobody waits for the answer: hold nothing
        done += static_cast<std::size_t>(wrote);
    }
}

// The lock's descriptor, or -1 with `failure` said. The bus connection is closed again by the
// time it returns: the holder keeps nothing of it.
int takeLock(std::string &failure) {
    BusCall inhibit;
    const int result = inhibit.call("Inhibit", "ssss", inhibitorWhat, inhibitorWho, inhibitorWhy, "block");
    if (result < 0) {
        failure = inhibit.failureText(result);
        return -1;
    }
    int received = -1;
    if (inhibit.library().read(inhibit.reply(), "h", &received) < 0) {
        failure = "logind's answer held no lock descriptor.";
        return -1;
    }
    const int lock = fcntl(received, F_DUPFD_CLOEXEC, 3);
    if (lock < 0) failure = std::strerror(errno);
    return lock;
}

// The holder's whole life, in the detached grandchild. Standard streams are the null device
// and the only other descriptors are the two pipes to the tool (3: the go-ahead, 4: the report)
// until it holds the lock; from then on it keeps nothing but the lock's descriptor, and dying
// is the unlock.
[[noreturn]] void holdLock(int goAhead, int report) {
    char go = 0;
    if (!readAll(goAhead, &go, 1) || go != 'g') _exit(1);
    close(goAhead);
    std::string failure;
    int lock = -1;
    try {
        lock = takeLock(failure);
    } catch (const std::exception &error) {
        failure = error.what();
    }
    if (lock < 0) {
        writeAll(report, "E" + failure);
        _exit(1);
    }
    writeAll(report, "L");
    close(report);
    for (;;) ::pause();
}

}  // namespace

std::vector<Inhibitor> SdBusInhibitorLocks::listInhibitors() {
    BusCall list;
    const auto fail = [&](int result) {
        return PmsetError("could not list the logind inhibitor locks: " + list.failureText(result));
    };
    int result = list.call("ListInhibitors", "");
    if (result < 0) throw fail(result);
    sd_bus_message *reply = list.reply();
    result = list.library().enterContainer(reply, SD_BUS_TYPE_ARRAY, "(ssssuu)");
    if (result < 0) throw PmsetError("could not read the logind inhibitor locks.");
    std::vector<Inhibitor> inhibitors;
    for (;;) {
        const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
        std::uint32_t uid = 0, pid = 0;
        result = list.library().read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
        if (result < 0) throw PmsetError("could not read the logind inhibitor locks.");
        if (result == 0) break;
        inhibitors.push_back({what, who, why, mode, uid, pid});
    }
    return inhibitors;
}

pid_t SdBusInhibitorLocks::startHolder(const std::function<void(pid_t)> &recordHolder) {
    // The holder outlives this tool and whoever ran it. If it kept any descriptor it inherited
    // (the helper's output pipe above all), the caller's read of our output would never end.
    int goPipe[2], reportPipe[2];
    if (pipe2(goPipe, O_CLOEXEC) != 0) throw PmsetError(systemFailure("could not start the inhibitor holder"));
    Descriptor goRead(goPipe[0]), goWrite(goPipe[1]);
    if (pipe2(reportPipe, O_CLOEXEC) != 0) throw PmsetError(systemFailure("could not start the inhibitor holder"));
    Descriptor reportRead(reportPipe[0]), reportWrite(reportPipe[1]);

    const pid_t middle = fork();
    if (middle == 0) {
        if (setsid() < 0) _exit(1);
        const pid_t holder = fork();
        if (holder != 0) {
            // The holder's pid is the first thing on the report pipe.
            if (holder < 0 || write(reportWrite.get(), &holder, sizeof holder) != sizeof holder) _exit(1);
            _exit(0);
        }
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0 || dup2(goRead.get(), 3) < 0 ||
            dup2(reportWrite.get(), 4) < 0)
            _exit(1);
        close_range(5, ~0U, 0);
        signal(SIGHUP, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        prctl(PR_SET_NAME, "pmset-holder");
        holdLock(3, 4);
    }
    reportWrite.reset();
    goRead.reset();
    if (middle < 0) throw PmsetError(systemFailure("could not start the inhibitor holder"));
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = waitpid(middle, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_t holder = -1;
    const bool reported = readAll(reportRead.get(), &holder, sizeof holder) && holder > 0;
    // A status that cannot be collected is no success: the holder then does not go ahead.
    if (reaped != middle || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !reported) {
        if (reported) kill(holder, SIGKILL);
        throw PmsetError("could not start the inhibitor holder.");
    }
    try {
        recordHolder(holder);
    } catch (...) {
        kill(holder, SIGKILL);  // it has not asked for the lock yet
        throw;
    }
    if (write(goWrite.get(), "g", 1) != 1) {
        kill(holder, SIGKILL);
        throw PmsetError(systemFailure("could not start the inhibitor holder"));
    }
    goWrite.reset();

    std::string answer;
    char buffer[512];
    timespec began{};
    clock_gettime(CLOCK_MONOTONIC, &began);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long elapsed = (now.tv_sec - began.tv_sec) * 1000 + (now.tv_nsec - began.tv_nsec) / 1'000'000;
        if (elapsed >= holderReportLimitMilliseconds) break;
        pollfd ready{reportRead.get(), POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(holderReportLimitMilliseconds - elapsed));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        const ssize_t got = read(reportRead.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(got));
        if (answer.size() > 1024) break;
    }
    if (answer == "L") return holder;
    kill(holder, SIGKILL);
    if (answer.size() > 1 && answer[0] == 'E')
        throw PmsetError("could not take the logind inhibitor lock: " + answer.substr(1, 600));
    throw PmsetError("the inhibitor holder did not get the lock in time.");
}

std::optional<unsigned long long> SdBusInhibitorLocks::startTime(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks and parentheses itself: the fields after
    // it start behind the last ')'. The start time is field 22.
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

bool SdBusInhibitorLocks::stop(pid_t pid) {
    return kill(pid, SIGTERM) == 0;
}

void SdBusInhibitorLocks::pause() {
    timespec wait{0, 20'000'000};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}

}  // namespace nocturo::pmset
