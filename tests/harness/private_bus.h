#pragma once

// A private dbus-daemon for one test process, and the fake services (python3-dbusmock templates,
// small fake programs) the test starts on it. Plain C++ and POSIX: usable from any test program.
//
//   PrivateBus bus({.kind = BusKind::system});
//   ASSERT_EQ(bus.start(), "");          // DBUS_SYSTEM_BUS_ADDRESS now points at it
//   ASSERT_EQ(bus.startMock({"--system", "--template", "logind"}, "org.freedesktop.login1"), "");
//   ...
//   bus.stop("org.freedesktop.login1");  // or leave it to the destructor
//
// The destructor ends every service, newest first, then the daemon, and removes its folder. Every
// wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace nocturo::test {

enum class BusKind { session, system };

// The `{}` on class-type members keeps GCC 12 quiet when a designated initializer leaves them out.
struct PrivateBusOptions {
    BusKind kind = BusKind::session;
    // Where the socket and the config go: "" is a fresh temporary folder only this user can
    // enter. A folder named here must not exist yet; it is made 0755, so that programs run as
    // other users can reach the socket.
    std::string folder{};
    // Sets DBUS_{SESSION,SYSTEM}_BUS_ADDRESS in this process, so its own connections land on this
    // bus (Qt reads it once, at the first connection). Off for tests that hand the address to the
    // programs they run instead (environmentEntry()).
    bool exportAddress = true;
    // The daemon and every service get SIGKILL when the thread that started them ends, so a
    // crashed or timed-out test leaves nothing running.
    bool dieWithTestProcess = true;
    // Services run with this process's environment; off: only PATH. Either way plus the address.
    bool inheritEnvironment = true;
    // Services' standard error goes to the test's, for a mock that fails to load; off: /dev/null.
    bool forwardServiceErrors = false;
    // A folder of D-Bus activation files (*.service) the daemon starts programs from when a call
    // names a bus name nobody owns; "": no activation.
    std::string serviceFolder{};
    // The daemon runs as `nobody`, as a user's own session bus does; then the programs it starts
    // for activation run as that user too. Its folder is handed to that user.
    bool daemonAsNobody = false;
};

// How to wait until a service owns its bus name.
struct NameWait {
    std::chrono::milliseconds limit = std::chrono::seconds(10);
    // True once the service is there. Unset: asks the bus daemon whether the name has an owner.
    std::function<bool()> ready{};
    // Waits until `done` holds or `limit` passes and says whether it held. Unset: checks every
    // 20 ms. A Qt test passes processEventsUntil, so that a QDBusServiceWatcher's signal can set
    // what `ready` reads.
    std::function<bool(const std::function<bool()> &done, std::chrono::milliseconds limit)> until{};
};

class PrivateBus {
public:
    explicit PrivateBus(PrivateBusOptions options = {});
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // Starts the daemon and waits until it accepts connections. Returns "" or what went wrong.
    std::string start();

    // The address the daemon printed, and "DBUS_..._BUS_ADDRESS=<address>" for a program's
    // environment.
    const std::string &address() const { return m_address; }
    std::string environmentEntry() const;

    // Starts a program on this bus (stdin and stdout /dev/null) and returns its pid, or -1. It is
    // ended with the bus unless stop() ends it first.
    pid_t spawn(const std::vector<std::string> &argv, const std::string &name = {});
    // spawn(), then waitForName(); returns "" or what went wrong.
    std::string startService(const std::vector<std::string> &argv, const std::string &name, const NameWait &wait = {});
    // /usr/bin/python3 -m dbusmock <arguments>, owning `name`.
    std::string startMock(const std::vector<std::string> &dbusmockArguments, const std::string &name,
                          const NameWait &wait = {});
    // Waits until the newest service started for `name` owns it; gives up early when that
    // service exits. Returns "" or what went wrong.
    std::string waitForName(const std::string &name, const NameWait &wait = {});

    // Sends `signal` and waits (a bounded while, then SIGKILL) until the process is gone.
    void stop(pid_t pid, int signal = SIGTERM);
    // The same for every service started for `name`.
    void stop(const std::string &name, int signal = SIGTERM);
    // Ends the daemon itself, as a session that went away: every connection to it drops.
    void stopDaemon() { stop(m_daemon, SIGKILL); }

private:
    struct Service {
        std::string name;
        pid_t pid = -1;
    };

    std::string variable() const;
    std::vector<std::string> environment() const;
    pid_t launch(const std::vector<std::string> &argv, const std::vector<std::string> &environment, int stdoutFd,
                 int stderrFd, bool asNobody = false) const;
    bool nameHasOwner(const std::string &name) const;

    PrivateBusOptions m_options;
    std::string m_folder;
    std::string m_address;
    pid_t m_daemon = -1;
    std::vector<Service> m_services;
};

// For programs a test starts by other means (a QProcess child modifier, say): they get SIGKILL
// when the thread that started them ends, as the bus and its services do.
void dieWithTestProcess();

}  // namespace nocturo::test
