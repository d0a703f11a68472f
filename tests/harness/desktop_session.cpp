/*
 * Builds a throwaway desktop in a temporary folder and runs programs in it as nobody. start()
 * makes the folder and the session bus, then the display server for the chosen compositor and its
 * helpers; each step returns an empty string on success or a text that tells what failed. It must
 * come before launching, since environment() passes on the display, socket and bus found on the
 * way. Processes started with launchAsUser enter a list shared with the session, which the
 * destructor uses to end them before the bus, the display server and the folder go.
 */
#include "harness/desktop_session.h"

#include "harness/as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusArgument>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QImage>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace nocturo::test {

namespace fs = std::filesystem;

namespace {

// The sleep between two looks at a child in the waiting loops, so an exit is noticed about 20 ms
// late at worst.
constexpr auto briefly = std::chrono::milliseconds(20);

// Collects a child's end as a shell would show it: exit code 3 gives 3, death by SIGKILL (9) gives
// 128 + 9 = 137. An empty result means nothing was collected. Once a value came back the pid is
// free for reuse, so callers must remember the value and neither wait for nor signal that pid
// again.
std::optional<int> reap(pid_t pid, bool block) {
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    // With WNOHANG waitpid returns 0 while the child still runs, which differs from pid and so
    // gives the empty result.
    if (done != pid) return std::nullopt;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Everything a forked child needs, prepared before the fork: after it only async-signal-safe
// calls are made (the test process may have threads by then).
struct ChildPlan {
    std::vector<std::string> argv;
    std::vector<std::string> environment;
    // Takes both standard output and standard error; with -1 they go to /dev/null.
    int stdoutFd = -1;
    // The ids below count only when this is set; otherwise the child keeps the rights of the test
    // process.
    bool dropToNobody = false;
    uid_t uid = 0;
    gid_t gid = 0;
    int keepFd = -1;  // left open across exec (Xvfb's -displayfd)

    // Forks and executes the plan, and returns the pid or -1 when the fork failed. Later failures
    // show only as the child's exit status: 125 when it could not change user, 127 when the
    // program could not be executed.
    pid_t start() const {
        // The pointers lead into argv and environment, so both must stay unchanged until the exec.
        // execve finds the end of each array by its null entry.
        std::vector<char *> args;
        for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<char *> env;
        for (const std::string &entry : environment) env.push_back(const_cast<char *>(entry.c_str()));
        env.push_back(nullptr);
        // Opened before the fork and closed by itself on exec. The copies dup2 makes on
        // descriptors 0 to 2 do not inherit that flag, so they stay open in the new program.
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const pid_t pid = ::fork();
        if (pid != 0) {
            if (devNull >= 0) ::close(devNull);
            return pid;
        }
        ::setpgid(0, 0);
        if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
        // Without a log file, or when opening it failed and left -1, the output is dropped rather
        // than mixed into the test's own.
        const int out = stdoutFd >= 0 ? stdoutFd : devNull;
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        // Clears the close-on-exec flag in this child alone; the parent's descriptor keeps it, so
        // other children do not carry the pipe along.
        if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
        // The groups must change while the child is still root, so setuid comes last. Any failure
        // ends the child instead of running the program with too many rights.
        if (dropToNobody && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(125);
        // Set after the change of user, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A blocked signal mask is inherited through fork and exec. Emptying it lets the program
        // receive SIGTERM and the like even when the forking thread had them blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
};

// Giving a file away takes root, so the whole session has to be started by a root test process.
bool chownToNobody(const std::string &path) {
    return ::chown(path.c_str(), nobodyUid(), nobodyGid()) == 0;
}

}  // namespace

// Leaves the session's list before the object goes, so the session's destructor never follows a
// pointer to a destroyed process. The list pointer is set by launchAsUser after construction,
// hence the null check.
SessionProcess::~SessionProcess() {
    if (m_started) std::erase(*m_started, this);
    kill();
}

// Reaps the child as soon as it has ended and keeps its status. After that it answers from
// m_status, because a pid can be collected only once and may then belong to another process.
bool SessionProcess::running() {
    if (m_status) return false;
    m_status = reap(m_pid, false);
    return !m_status;
}

// Asking running() first keeps the signal from a pid that was already collected. A child that ends
// between the two calls stays a zombie and holds its pid, so the signal still cannot reach a
// stranger.
void SessionProcess::signal(int number) {
    if (running()) ::kill(m_pid, number);
}

// Returns the exit status, or nothing when the limit passes; the process then goes on running and
// can be waited for again. The status is looked at before the clock, so a limit of zero still
// reports a process that has already ended.
std::optional<int> SessionProcess::waitForExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(briefly);
    }
    return m_status;
}

// Reads the log from its start on every call, so it also works while the process runs and then
// gives what has been written so far. A log that cannot be opened gives an empty string.
std::string SessionProcess::output() const {
    std::ifstream in(m_logPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void SessionProcess::kill() {
    if (!running()) return;
    ::kill(m_pid, SIGKILL);
    // This wait may block, since SIGKILL can be neither caught nor ignored.
    m_status = reap(m_pid, true);
}

DesktopSession::DesktopSession(DesktopSessionOptions options) : m_options(options) {}

// Tears down in the reverse order of use: programs first, while their bus and display still
// answer, then the harness's own connection, the bus and the display server. The folder goes last
// because it holds the logs and sockets of all of them.
DesktopSession::~DesktopSession() {
    // kill() only ends a process and leaves the list as it is, so walking the list here is sound.
    // Objects the test still holds find their process already ended when they are destroyed later.
    for (SessionProcess *process : *m_processes) process->kill();
    if (!m_shellConnection.empty()) QDBusConnection::disconnectFromBus(QString::fromStdString(m_shellConnection));
    m_bus.reset();
    stopCompositor();
    if (!m_folder.empty()) {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }
}

// Asks the display server to end, gives it five seconds and then kills it. m_xserver holds the pid
// of whichever server was started, be it Xvfb, sway or gnome-shell.
void DesktopSession::stopCompositor() {
    // The check matters beyond "nothing to stop": kill() with -1 would signal every process the
    // caller may signal, and with 0 the test's own process group.
    if (m_xserver > 0) {
        ::kill(m_xserver, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!reap(m_xserver, false)) {
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(m_xserver, SIGKILL);
                reap(m_xserver, true);
                break;
            }
            std::this_thread::sleep_for(briefly);
        }
        // Marks the server as gone, so a second call does nothing.
        m_xserver = -1;
    }
}

// The value a client needs to find the display: a Wayland socket name such as wayland-1 under
// sway, or a number in X form, so 99 becomes ":99".
std::string DesktopSession::displayName() const {
    if (m_options.compositor == Compositor::sway) return m_waylandDisplay;
    return ":" + std::to_string(m_display);
}

// The folder is compiled in through NOCTURO_STAGE_DIR, so the tests run the staged build whatever
// is installed on the machine.
std::string DesktopSession::builtApplication() {
    return std::string(NOCTURO_STAGE_DIR) + "/bin/nocturo";
}

// Brings the session up step by step and stops at the first failure, returning its text. What was
// started by then stays with the session and is ended by the destructor.
std::string DesktopSession::start() {
    char pattern[] = "/tmp/nocturo-desktop-XXXXXX";
    // mkdtemp replaces the six X in pattern itself, which is why it is a writable array and is
    // read back as the folder's name.
    if (!::mkdtemp(pattern)) return std::string("mkdtemp: ") + std::strerror(errno);
    m_folder = pattern;
    std::error_code error;
    // Reachable by nobody; everything the application writes lies below its home.
    ::chmod(m_folder.c_str(), 0755);
    // Parents stand before their children because mkdir makes one level at a time. Mode 0700 with
    // nobody as owner is what programs expect of a runtime folder.
    for (const char *sub :
         {"/home", "/home/.config", "/home/.local", "/home/.local/share", "/home/.cache", "/runtime"}) {
        const std::string path = m_folder + sub;
        if (::mkdir(path.c_str(), 0700) != 0 || !chownToNobody(path)) return "cannot prepare " + path;
    }

    PrivateBusOptions busOptions;
    busOptions.folder = m_folder + "/bus";
    busOptions.inheritEnvironment = false;
    // GNOME Shell and Plasma need a system bus, a desktop entry and services started on demand;
    // sway and the bare X server do without.
    const bool realDesktop =
        m_options.compositor == Compositor::gnomeShell || m_options.compositor == Compositor::plasma;
    if (realDesktop) {
        // A desktop's session bus is the user's own and starts the desktop's services on demand
        // (GNOME: the shell's notification and screen saver services; Plasma: the activity
        // manager, global shortcuts, the screen configuration...), as the user.
        busOptions.daemonAsNobody = true;
        busOptions.serviceFolder = m_folder + "/services";
        ::mkdir(busOptions.serviceFolder.c_str(), 0755);
        const bool gnome = m_options.compositor == Compositor::gnomeShell;
        // Only the services linked here can be started on demand. For GNOME two exact names match;
        // for Plasma the prefix decides, so org.kde.kded5.service is linked and an org.freedesktop
        // one is not. A missing source folder only sets error and leaves the new folder empty.
        for (const auto &entry : fs::directory_iterator("/usr/share/dbus-1/services", error)) {
            const std::string name = entry.path().filename().string();
            if (gnome ? (name == "org.gnome.Shell.Notifications.service" || name == "org.gnome.ScreenSaver.service")
                      : name.rfind("org.kde.", 0) == 0)
                fs::create_symlink(entry.path(), busOptions.serviceFolder + "/" + name, error);
        }
    }
    m_bus = std::make_unique<PrivateBus>(busOptions);
    if (std::string failure = m_bus->start(); !failure.empty()) return "session bus: " + failure;
    // Both must be in place before the shell starts: the system bus because its address goes into
    // the shell's environment, the desktop entry so the application's windows can be matched to
    // it.
    if (realDesktop) {
        if (std::string failure = startSystemBus(); !failure.empty()) return failure;
        installDesktopEntry();
    }

    // sway and GNOME Shell are display servers themselves and leave here. Plasma and the plain
    // session are X clients, so Xvfb has to be up first.
    if (m_options.compositor == Compositor::sway) return startSway();
    if (m_options.compositor == Compositor::gnomeShell) return startGnomeShell();
    if (std::string failure = startXServer(); !failure.empty()) return failure;
    if (m_options.compositor == Compositor::plasma) return startPlasma();

    if (m_options.windowManager) {
        // The window manager reads its settings through xfconfd, so that daemon has to be on the
        // bus before it.
        if (std::string failure = startSettingsDaemon(); !failure.empty()) return failure;
        auto manager = launchAsUser({"/usr/bin/xfwm4", "--compositor=off"});
        if (!manager) return "cannot start xfwm4";
        // Handed over before the wait, so the session owns the process on the failure path too,
        // and its output can still be read for the report.
        m_desktopProcesses.push_back(std::move(manager));
        // Running once it has claimed the screen: its check window carries its name.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        bool running = false;
        while (!running && std::chrono::steady_clock::now() < until) {
            for (const XWindow &window : windows())
                if (window.name == "xfwm4") running = true;
            if (!running) pauseBriefly();
        }
        if (!running) return "xfwm4 did not start: " + m_desktopProcesses.back()->output();
    }

    // Reached only in the plain X session, as the other compositors have returned above. There is
    // no panel to serve the tray name here, so a small script owns it on the session bus.
    if (m_options.statusNotifierWatcher) {
        const std::string script = std::string(NOCTURO_SOURCE_DIR) + "/tests/harness/fake_status_notifier_watcher.py";
        if (std::string failure = m_bus->startService({"/usr/bin/python3", script}, "org.kde.StatusNotifierWatcher");
            !failure.empty())
            return "tray watcher: " + failure;
    }
    return {};
}

// Starts Xvfb and learns its display number through a pipe. Letting the server choose avoids a
// clash with other X servers on the machine, as when several sessions run at once.
std::string DesktopSession::startXServer() {
    // A free display number: Xvfb picks it and writes it to the pipe.
    // The X servers' socket folder, as the system makes it (the umask would take the write bits).
    if (::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
    int pipeFds[2];
    // Close-on-exec on both ends keeps the pipe out of other children; keepFd below lifts it for
    // the write end in the Xvfb child only.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    ChildPlan server;
    // The descriptor number is passed as text, since the child keeps the same number across the
    // fork. A width of 1280 and a height of 800 give the screen 1280x800x24, the last being the
    // colour depth. With -noreset the server lives on when its last client leaves, as happens
    // between two tool runs.
    server.argv = {"/usr/bin/Xvfb",
                   "-displayfd",
                   std::to_string(pipeFds[1]),
                   "-nolisten",
                   "tcp",
                   "-screen",
                   "0",
                   std::to_string(m_options.width) + "x" + std::to_string(m_options.height) + "x24",
                   "-noreset"};
    server.environment = {"PATH=/usr/bin:/bin"};
    server.keepFd = pipeFds[1];
    const std::string serverLog = m_folder + "/xvfb.log";
    server.stdoutFd = ::open(serverLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    m_xserver = server.start();
    ::close(pipeFds[1]);
    // The child has its own copies by now. The parent's write end of the pipe is closed above for
    // a further reason: otherwise the read below would never see the end of file if Xvfb died.
    if (server.stdoutFd >= 0) ::close(server.stdoutFd);
    if (m_xserver < 0) {
        ::close(pipeFds[0]);
        return "cannot start Xvfb";
    }
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The number may arrive in pieces, such as "1" and then "2\n" for display 12, so only the
    // newline shows that it is complete.
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd waiting{pipeFds[0], POLLIN, 0};
        // Wakes at least every 100 ms to look at the deadline. A timeout or an interrupted poll
        // simply goes round again.
        if (::poll(&waiting, 1, 100) <= 0) continue;
        char buffer[32];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        // Zero bytes mean that the write end is closed, so Xvfb has ended and waiting longer is
        // pointless.
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    if (number.find('\n') == std::string::npos) return "Xvfb did not report its display";
    // stoi stops at the newline, so "99\n" gives 99.
    m_display = std::stoi(number);
    return {};
}

// Starts sway without screen or graphics card, waits for its two sockets, then adds a lasting
// keyboard and, if asked for, waybar with a tray.
std::string DesktopSession::startSway() {
    const std::string config = m_folder + "/sway.conf";
    {
        // The inner block closes the file, and so writes it out, before sway is started and reads
        // it.
        std::ofstream out(config);
        // No XWayland: the application must run natively or not at all.
        out << "xwayland disable\n"
            << "output HEADLESS-1 resolution " << m_options.width << "x" << m_options.height << "\n"
            << "default_floating_border normal\n";
    }
    ChildPlan sway;
    sway.argv = {"/usr/bin/sway", "--config", config};
    // Written out by hand, because environment() names the Wayland socket that sway has yet to
    // make. The WLR entries choose virtual outputs, drawing on the processor, and a start without
    // input devices.
    sway.environment = {"PATH=/usr/bin:/bin",
                        "HOME=" + home(),
                        "XDG_RUNTIME_DIR=" + m_folder + "/runtime",
                        "WLR_BACKENDS=headless",
                        "WLR_RENDERER=pixman",
                        "WLR_LIBINPUT_NO_DEVICES=1",
                        m_bus->environmentEntry(),
                        "LANG=C.UTF-8"};
    // The runtime folder belongs to nobody with mode 0700, and clients run as nobody, so the
    // compositor has to be the same user.
    sway.dropToNobody = true;
    sway.uid = nobodyUid();
    sway.gid = nobodyGid();
    const std::string log = m_folder + "/sway.log";
    sway.stdoutFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Kept in the same member as Xvfb's pid, so stopCompositor() ends either of them.
    m_xserver = sway.start();
    if (sway.stdoutFd >= 0) ::close(sway.stdoutFd);
    if (m_xserver < 0) return "cannot start sway";

    // Ready once both its Wayland socket and its IPC socket are there.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The sockets may appear in different rounds; a name once found is kept while the loop waits
    // for the other.
    while (m_waylandDisplay.empty() || m_swaySocket.empty()) {
        std::error_code ignored;
        for (const auto &entry : fs::directory_iterator(m_folder + "/runtime", ignored)) {
            const std::string name = entry.path().filename().string();
            // Skips the lock file that lies beside the Wayland socket and starts with the same
            // name, such as wayland-1.lock.
            if (!entry.is_socket()) continue;
            if (name.rfind("wayland-", 0) == 0) m_waylandDisplay = name;
            // Kept as a full path, because SWAYSOCK is read as one, while WAYLAND_DISPLAY holds a
            // name relative to the runtime folder.
            if (name.rfind("sway-ipc.", 0) == 0) m_swaySocket = entry.path().string();
        }
        if (!m_waylandDisplay.empty() && !m_swaySocket.empty()) break;
        if (reap(m_xserver, false)) {
            // reap() has collected the pid, so it is forgotten here and the destructor cannot
            // signal a process that got the same number later.
            m_xserver = -1;
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            return "sway ended: " + text.str();
        }
        if (std::chrono::steady_clock::now() >= end) return "sway did not open its sockets";
        pauseBriefly();
    }
    // The compositor answers its IPC once it has an output.
    if (runTool({"/usr/bin/swaymsg", "-t", "get_outputs"}, true, std::chrono::seconds(10)).exitStatus != 0)
        return "sway does not answer swaymsg";

    // A keyboard for the whole session: the headless backend has none, and a window loses the
    // focus whenever the only keyboard goes (each wtype run brings one and takes it away).
    m_keyboard = launchAsUser({"/usr/bin/wtype", "-s", "86400000"});
    // The sleep given to wtype is in milliseconds: 86400000 of them are 24 hours, far longer than
    // a test, so the keyboard stays until the session ends this process.
    if (!m_keyboard) return "cannot start the session's keyboard";


    // waybar stands in for a desktop's panel: its tray module both serves the tray watcher and
    // draws the icons. The bar holds nothing else, so what is drawn in it comes from the tray.
    if (m_options.statusNotifierWatcher) {
        const std::string bar = m_folder + "/waybar.json";
        const std::string style = m_folder + "/waybar.css";
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before waybar is launched.
        std::ofstream(bar) << R"({"layer": "top", "position": "top", "height": 30, "modules-right": ["tray"],)"
                           << R"( "tray": {"icon-size": 22, "spacing": 6}})" << "\n";
        std::ofstream(style) << "* { font-family: DejaVu Sans; font-size: 12px; }\n"
                             << "window#waybar { background: #2b2b30; }\n";
        ::chmod(bar.c_str(), 0644);
        ::chmod(style.c_str(), 0644);
        // GTK's accessibility bus would be one more daemon for nothing.
        auto waybar = launchAsUser({"/usr/bin/waybar", "--config", bar, "--style", style},
                                   {"NO_AT_BRIDGE=1", "GTK_A11Y=none"});
        if (!waybar) return "cannot start waybar";
        // Readiness is the watcher's name on the bus, since an application that looks for the tray
        // earlier would find none. dbus-send prints the answer as "boolean true" or "boolean
        // false".
        const auto watcherEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (runTool({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.kde.StatusNotifierWatcher"},
                       true, std::chrono::seconds(10))
                   .output.find("boolean true") == std::string::npos) {
            // A waybar that has ended can no longer claim the name, so the wait stops at once. The
            // message is built before the local pointer destroys the process.
            if (!waybar->running() || std::chrono::steady_clock::now() >= watcherEnd)
                return "waybar's tray watcher did not appear:\n" + waybar->output();
            pauseBriefly();
        }
        // The session takes the panel over only when its tray works; on the failure path above the
        // local owner ends it.
        m_panel = std::move(waybar);
    }
    return {};
}

namespace {

// One panel across the top of the screen holding only the notification area. Without a
// configuration of its own the panel would lay out Debian's default two panels.
const char panelConfiguration[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="dark-mode" type="bool" value="true"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="@SIZE@"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";

}  // namespace

// Runs a panel whose only item is an XEmbed tray, for icons that do not use the bus. It is ready
// when a mapped window at the top edge has the full screen width and the height panelHeight, the
// same size the configuration asks for.
std::string DesktopSession::startXEmbedPanel() {
    const std::string configuration = m_folder + "/tint2rc";
    std::ofstream(configuration) << "rounded = 0\nborder_width = 0\nbackground_color = #2b2b30 100\n"
                                 << "border_color = #000000 0\n"
                                 << "panel_items = S\npanel_position = top left horizontal\n"
                                 << "panel_size = 100% " << panelHeight << "\npanel_margin = 0 0\npanel_padding = 4 0 4\n"
                                 << "panel_background_id = 1\nwm_menu = 0\npanel_dock = 0\nstrut_policy = follow_size\n"
                                 << "systray_padding = 4 4 6\nsystray_background_id = 0\nsystray_icon_size = 22\n";
    ::chmod(configuration.c_str(), 0644);
    auto panel = launchAsUser({"/usr/bin/tint2", "-c", configuration});
    if (!panel) return "cannot start tint2";
    // Taken before the move: the pointer changes owner but the object stays where it is, so the
    // reference remains valid.
    SessionProcess &started = *panel;
    m_desktopProcesses.push_back(std::move(panel));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The windows are looked at before the clock and the process, so a panel that is up in the
    // last round still counts.
    for (;;) {
        for (const XWindow &window : windows())
            if (window.mapped && window.y == 0 && window.width == m_options.width && window.height == panelHeight)
                return {};
        if (std::chrono::steady_clock::now() >= until || !started.running())
            return "tint2 did not show its panel: " + started.output();
        pauseBriefly();
    }
}

// Asks the bus itself through dbus-send, as nobody. False also covers a tool that failed or took
// longer than 10 s, so callers ask again until their own limit passes instead of trusting one
// answer.
bool DesktopSession::busNameHasOwner(const std::string &name) {
    const Run run = runTool({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                            true, std::chrono::seconds(10));
    return run.exitStatus == 0 && run.output.find("boolean true") != std::string::npos;
}

// Needed by the window manager and by the panel, whichever comes first. The flag makes later calls
// return at once and is set only at the end, so a failed start is not taken for a running daemon.
std::string DesktopSession::startSettingsDaemon() {
    if (m_settingsDaemon) return {};
    // The panel's and the window manager's settings, read from the configuration folder.
    const std::string folder = home() + "/.config/xfce4/xfconf/xfce-perchannel-xml";
    std::error_code error;
    fs::create_directories(folder, error);
    // The folders were just made by root, so each new level is given to nobody:
    // xfce-perchannel-xml, xfconf, xfce4 and .config. The walk stops when the path is no longer
    // than home, which already belongs to nobody.
    for (std::string path = folder; path.size() > home().size(); path = fs::path(path).parent_path().string())
        chownToNobody(path);
    std::string configuration = panelConfiguration;
    // The mark is 6 characters long and stands once in the text above. It must stay there: without
    // it find() gives npos and replace() throws.
    configuration.replace(configuration.find("@SIZE@"), 6, std::to_string(panelHeight));
    const std::string file = folder + "/xfce4-panel.xml";
    // Written and handed over before the daemon starts, so that it finds this panel layout and not
    // a default one.
    std::ofstream(file) << configuration;
    chownToNobody(file);
    auto daemon = launchAsUser({"/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"});
    if (!daemon) return "cannot start xfconfd";
    m_desktopProcesses.push_back(std::move(daemon));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Names are claimed some time after the process starts, so the bus is asked until the name has
    // an owner or the daemon has ended.
    while (!busNameHasOwner("org.xfce.Xfconf")) {
        if (std::chrono::steady_clock::now() >= until || !m_desktopProcesses.back()->running())
            return "xfconfd did not start: " + m_desktopProcesses.back()->output();
        pauseBriefly();
    }
    m_settingsDaemon = true;
    return {};
}

// Starts the Xfce panel with the layout that startSettingsDaemon() wrote, and waits until its tray
// has the watcher's name on the bus. The extra option lets it start without a window manager on
// the screen.
std::string DesktopSession::startPanel() {
    if (std::string failure = startSettingsDaemon(); !failure.empty()) return failure;
    auto panel = launchAsUser({"/usr/bin/xfce4-panel", "--disable-wm-check"});
    if (!panel) return "cannot start xfce4-panel";
    SessionProcess &started = *panel;
    m_desktopProcesses.push_back(std::move(panel));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!busNameHasOwner("org.kde.StatusNotifierWatcher")) {
        if (std::chrono::steady_clock::now() >= until || !started.running())
            return "xfce4-panel's notification area did not start: " + started.output();
        pauseBriefly();
    }
    return {};
}

// Finds the icon by its pixels, as it has no window or name that could be asked for. The result is
// the mean of all light pixels, so it marks one icon's centre only while nothing else light is in
// the strip.
std::optional<ScreenPoint> DesktopSession::waitForTrayIcon(std::chrono::milliseconds limit) {
    // The panel is dark; the icon is drawn light (with a dark rim). Its centre is the centre of
    // the light pixels in the panel's strip.
    const std::string shot = m_folder + "/panel.png";
    const auto until = std::chrono::steady_clock::now() + limit;
    // At least one picture is taken, even with a limit of zero.
    do {
        XWindow strip;
        strip.width = m_options.width;
        strip.height = panelHeight;
        // An empty string means that the picture was written; a failed shot is just tried again in
        // the next round.
        if (screenshot(shot, strip).empty()) {
            const QImage image(QString::fromStdString(shot));
            long sumX = 0, sumY = 0, count = 0;
            // qGray runs from 0 to 255. The background #2b2b30 used for tint2 and waybar gives 43,
            // far below the bound of 200, so only the light part of the icon is counted.
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (qGray(image.pixel(x, y)) > 200) {
                        sumX += x;
                        sumY += y;
                        ++count;
                    }
            // Fewer than 12 light pixels are not taken for an icon. For 100 pixels whose x values
            // add up to 126050 the integer division gives x = 1260.
            if (count >= 12) return ScreenPoint{int(sumX / count), int(sumY / count)};
        }
        pauseBriefly();
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

// Builds the full environment for programs in the session; nothing is taken over from the test
// process. The display part depends on the compositor and is right only after start() has found
// the socket or number, while the bus, home and user part is the same for all.
std::vector<std::string> DesktopSession::environment() const {
    const std::string home = this->home();
    std::vector<std::string> entries;
    if (m_options.compositor == Compositor::sway)
        entries = {"WAYLAND_DISPLAY=" + m_waylandDisplay, "XDG_SESSION_TYPE=wayland", "SWAYSOCK=" + m_swaySocket};
    else if (m_options.compositor == Compositor::gnomeShell)
        entries = {"WAYLAND_DISPLAY=" + m_waylandDisplay, "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=GNOME",
                   "XDG_SESSION_DESKTOP=gnome", "DESKTOP_SESSION=gnome",
                   m_systemBus ? m_systemBus->environmentEntry() : std::string()};
    else if (m_options.compositor == Compositor::plasma)
        entries = {"DISPLAY=" + displayName(),
                   "QT_QPA_PLATFORM=xcb",
                   "XDG_SESSION_TYPE=x11",
                   "XDG_CURRENT_DESKTOP=KDE",
                   "XDG_SESSION_DESKTOP=KDE",
                   "DESKTOP_SESSION=plasma",
                   "KDE_FULL_SESSION=true",
                   "KDE_SESSION_VERSION=5",
                   m_systemBus ? m_systemBus->environmentEntry() : std::string()};
    else
        entries = {"DISPLAY=" + displayName(), "QT_QPA_PLATFORM=xcb"};
    // Without a session bus the address is one that cannot be connected to, which keeps programs
    // from looking for or starting another bus.
    entries.insert(entries.end(),
                   {m_bus ? m_bus->environmentEntry() : std::string("DBUS_SESSION_BUS_ADDRESS=disabled:"),
                    "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                    "XDG_DATA_HOME=" + home + "/.local/share", "XDG_CACHE_HOME=" + home + "/.cache",
                    "XDG_RUNTIME_DIR=" + m_folder + "/runtime", "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                    "USER=nobody", "LOGNAME=nobody"});
    // A missing system bus left an empty string above; it is taken out because each entry must
    // read NAME=value.
    std::erase(entries, std::string());
    return entries;
}

// Starts a program as nobody with its own log, and registers it so the session can end it. The
// caller owns the returned object, and destroying it kills the program. Null means only that the
// fork failed; a program that could not be executed shows as exit status 127.
std::unique_ptr<SessionProcess> DesktopSession::launchAsUser(const std::vector<std::string> &argv,
                                                             const std::vector<std::string> &extraEnvironment) {
    ChildPlan plan;
    plan.argv = argv;
    plan.environment = environment();
    for (const std::string &entry : extraEnvironment) {
        // The key keeps its '=', so GTK_A11Y=none replaces GTK_A11Y= and leaves longer names with
        // the same beginning alone. Every extra entry must contain '=': without it npos + 1 is 0,
        // the key is empty and matches all variables.
        const std::string key = entry.substr(0, entry.find('=') + 1);
        std::erase_if(plan.environment, [&](const std::string &e) { return e.rfind(key, 0) == 0; });
        plan.environment.push_back(entry);
    }
    plan.dropToNobody = true;
    plan.uid = nobodyUid();
    plan.gid = nobodyGid();
    // The counter goes up before each use, so no two launches share a log.
    const std::string log = m_folder + "/process-" + std::to_string(++m_launches) + ".log";
    plan.stdoutFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = plan.start();
    if (plan.stdoutFd >= 0) ::close(plan.stdoutFd);
    if (pid < 0) return nullptr;
    auto process = std::make_unique<SessionProcess>(pid, log);
    // The list is shared in both directions: the session kills what is in it, and the process
    // removes itself when it is destroyed first.
    process->m_started = m_processes;
    m_processes->push_back(process.get());
    return process;
}

std::unique_ptr<SessionProcess> DesktopSession::launch(const std::vector<std::string> &arguments,
                                                       const std::vector<std::string> &extraEnvironment) {
    std::vector<std::string> argv{builtApplication()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return launchAsUser(argv, extraEnvironment);
}

// Runs a short-lived program to its end, or to the limit, and returns its status and its output
// with standard error mixed in. The output goes to a file and not to a pipe, so a talkative tool
// cannot fill a buffer and block while this side only waits.
DesktopSession::Run DesktopSession::runTool(const std::vector<std::string> &argv, bool asUser,
                                            std::chrono::milliseconds limit) {
    Run run;
    char pattern[] = "/tmp/nocturo-run-XXXXXX";
    const int out = ::mkstemp(pattern);
    if (out < 0) return run;
    ::fchmod(out, 0666);
    ChildPlan plan;
    plan.argv = argv;
    plan.environment = environment();
    plan.dropToNobody = asUser;
    plan.uid = nobodyUid();
    plan.gid = nobodyGid();
    plan.stdoutFd = out;
    const pid_t pid = plan.start();
    if (pid > 0) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::optional<int> status;
        // Polls every 5 ms, shorter than the other waits, because this function runs once per
        // round in many waiting loops and its delay adds up there.
        while (!(status = reap(pid, false))) {
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(pid, SIGKILL);
                // A tool that ran out of time is collected after the kill and so reports 128 + 9 =
                // 137, which callers treat like any other failure.
                status = reap(pid, true);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        run.exitStatus = status.value_or(-1);
    }
    ::close(out);
    // Opened anew under the name mkstemp put into pattern. The descriptor given to the child
    // shares its position with this side and would stand at the end of the text.
    std::ifstream in(pattern);
    std::stringstream text;
    text << in.rdbuf();
    run.output = text.str();
    ::unlink(pattern);
    return run;
}

DesktopSession::Run DesktopSession::runAsUser(const std::vector<std::string> &argv, std::chrono::milliseconds limit) {
    return runTool(argv, true, limit);
}

// Lists the windows in the form each compositor offers. A failed query gives an empty list, the
// same as no windows, so waiting loops simply ask again. On X neither focused nor appId is filled
// in.
std::vector<XWindow> DesktopSession::windows() {
    if (m_options.compositor == Compositor::sway) return swayWindows();
    if (m_options.compositor == Compositor::gnomeShell) return gnomeShellWindows();
    std::vector<XWindow> found;
    const Run run = runTool({std::string(NOCTURO_BINARY_DIR) + "/tests/harness/x_display_tool", "windows"}, false,
                            std::chrono::seconds(10));
    if (run.exitStatus != 0) return found;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        XWindow window;
        int mapped = 0, overrideRedirect = 0;
        // The tool prints one window per line: "12 0 0 1280 30 1 0 My panel" is id 12 at 0,0, 1280
        // by 30, mapped, without override-redirect. A line that does not begin with seven numbers
        // is skipped.
        if (!(fields >> window.id >> window.x >> window.y >> window.width >> window.height >> mapped >>
              overrideRedirect))
            continue;
        window.mapped = mapped != 0;
        window.overrideRedirect = overrideRedirect != 0;
        // The name is the rest of the line and may hold spaces, so it is not read with >>. A
        // window without a name keeps an empty one.
        std::getline(fields >> std::ws, window.name);
        found.push_back(window);
    }
    return found;
}

namespace {

// Walks sway's tree from the given node down and adds each application window to found. Outputs,
// workspaces and split containers are passed through for the sake of their children.
void collectSwayWindows(const QJsonObject &node, std::vector<XWindow> &found) {
    const QString type = node.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("con") || type == QLatin1String("floating_con")) {
        // Split containers have the type con as well; only a node with a process id is a client's
        // window.
        if (node.value(QStringLiteral("pid")).toInt() > 0) {
            const QJsonObject rect = node.value(QStringLiteral("rect")).toObject();
            const QJsonObject inner = node.value(QStringLiteral("window_rect")).toObject();
            XWindow window;
            window.id = static_cast<unsigned long>(node.value(QStringLiteral("id")).toInteger());
            // window_rect is relative to rect, so the two are added: a container at x 100 with its
            // content at 2 puts the window at 102. Position and size therefore describe the
            // content without border and title bar.
            window.x = rect.value(QStringLiteral("x")).toInt() + inner.value(QStringLiteral("x")).toInt();
            window.y = rect.value(QStringLiteral("y")).toInt() + inner.value(QStringLiteral("y")).toInt();
            window.width = inner.value(QStringLiteral("width")).toInt();
            window.height = inner.value(QStringLiteral("height")).toInt();
            window.mapped = node.value(QStringLiteral("visible")).toBool();
            window.focused = node.value(QStringLiteral("focused")).toBool();
            window.name = node.value(QStringLiteral("name")).toString().toStdString();
            window.appId = node.value(QStringLiteral("app_id")).toString().toStdString();
            found.push_back(window);
        }
    }
    // sway keeps floating windows in an array of their own, so both have to be followed.
    for (const char *children : {"nodes", "floating_nodes"})
        for (const QJsonValue child : node.value(QLatin1String(children)).toArray())
            collectSwayWindows(child.toObject(), found);
}

}  // namespace

std::vector<XWindow> DesktopSession::swayWindows() {
    std::vector<XWindow> found;
    const Run run = runTool({"/usr/bin/swaymsg", "-r", "-t", "get_tree"}, true, std::chrono::seconds(10));
    if (run.exitStatus != 0) return found;
    // Output that is not valid JSON becomes an empty object and so gives no windows.
    collectSwayWindows(QJsonDocument::fromJson(QByteArray::fromStdString(run.output)).object(), found);
    return found;
}

// Takes the whole screen and returns an empty string or what went wrong. The outside tools run
// with the rights of the test process, so path may lie where nobody could not write.
std::string DesktopSession::screenshot(const std::string &path) {
    if (m_options.compositor == Compositor::gnomeShell) return gnomeShellScreenshot(path, false);
    if (m_options.compositor == Compositor::sway) {
        const Run run = runTool({"/usr/bin/grim", path}, false, std::chrono::seconds(10));
        return run.exitStatus == 0 ? std::string() : "grim failed: " + run.output;
    }
    const Run run = runTool({std::string(NOCTURO_BINARY_DIR) + "/tests/harness/x_display_tool", "shot", path}, false,
                            std::chrono::seconds(10));
    return run.exitStatus == 0 ? std::string() : "screenshot failed: " + run.output;
}

// Takes one window's area. Under GNOME the window argument is not used: the shell is asked for the
// window that has the focus, so the wanted one must be focused first.
std::string DesktopSession::screenshot(const std::string &path, const XWindow &window) {
    if (m_options.compositor == Compositor::gnomeShell) return gnomeShellScreenshot(path, true);
    if (m_options.compositor == Compositor::sway) {
        // The form grim expects is position, space, size: "100,50 640x480".
        const std::string geometry = std::to_string(window.x) + "," + std::to_string(window.y) + " " +
                                     std::to_string(window.width) + "x" + std::to_string(window.height);
        const Run run = runTool({"/usr/bin/grim", "-g", geometry, path}, false, std::chrono::seconds(10));
        return run.exitStatus == 0 ? std::string() : "grim failed: " + run.output;
    }
    const Run run = runTool(
        {std::string(NOCTURO_BINARY_DIR) + "/tests/harness/x_display_tool", "shot", path, std::to_string(window.x),
         std::to_string(window.y), std::to_string(window.width), std::to_string(window.height)},
        false, std::chrono::seconds(10));
    return run.exitStatus == 0 ? std::string() : "screenshot failed: " + run.output;
}

namespace {

// GNOME's settings as the session starts with them, in GLib's key file backend (no dconf daemon
// needed): the AppIndicator extension on, and no animations, which only slow a test down.
const char gnomeSettings[] = R"([org/gnome/shell]
enabled-extensions=['ubuntu-appindicators@ubuntu.com']

[org/gnome/desktop/interface]
enable-animations=false
)";

// Keeps a failure report readable by cutting a long log at its front, since the last lines tell
// most about an end. A text of 5000 bytes becomes the ellipsis and its last 4000.
std::string tail(const std::string &text, std::size_t characters = 4000) {
    return text.size() <= characters ? text : "…" + text.substr(text.size() - characters);
}

}  // namespace

// Reads the log anew on each call, which lets startGnomeShell() watch it grow while it waits for a
// certain line.
std::string DesktopSession::shellLog() const {
    std::ifstream in(m_folder + "/gnome-shell.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The real desktops' system bus: logind (GNOME Shell will not start without it, and the screen
// option asks it whether this session is the active one), and for PowerDevil UPower.
std::string DesktopSession::startSystemBus() {
    PrivateBusOptions systemOptions;
    systemOptions.kind = BusKind::system;
    systemOptions.folder = m_folder + "/system-bus";
    systemOptions.exportAddress = false;
    systemOptions.inheritEnvironment = false;
    // From here on environment() passes this bus on to programs launched under GNOME Shell and
    // Plasma.
    m_systemBus = std::make_unique<PrivateBus>(systemOptions);
    if (std::string failure = m_systemBus->start(); !failure.empty()) return "system bus: " + failure;
    if (std::string failure = m_systemBus->startMock(
            {"--system", "--template", NOCTURO_SOURCE_DIR "/tests/fakes/fake_screen_logind.py", "-p", "{}"},
            "org.freedesktop.login1");
        !failure.empty())
        return "logind: " + failure;
    // PowerDevil reads the power sources from UPower.
    if (m_options.compositor == Compositor::plasma)
        if (std::string failure =
                m_systemBus->startMock({"--system", "--template", "upower"}, "org.freedesktop.UPower");
            !failure.empty())
            return "upower: " + failure;
    return {};
}

// Gives a file and each folder above it, up to but not including home, to nobody: for
// .config/glib-2.0/settings/keyfile that is the file and three folders. The path must lie below
// home, because only its length tells the walk where to stop.
void DesktopSession::ownBelowHome(const std::string &path) {
    for (std::string part = path; part.size() > home().size(); part = fs::path(part).parent_path().string())
        chownToNobody(part);
}

// The desktop entry and icon an installed Nocturo leaves, so the desktop knows whose window it is.
void DesktopSession::installDesktopEntry() {
    // Collects errors from the folder and copy calls so that they do not throw; none of them ends
    // the start-up.
    std::error_code error;
    const std::string applications = home() + "/.local/share/applications";
    const std::string icons = home() + "/.local/share/icons/hicolor/scalable/apps";
    fs::create_directories(applications, error);
    fs::create_directories(icons, error);
    // Desktops ignore an entry whose program is not there: it names the built one.
    {
        std::ifstream in(NOCTURO_BINARY_DIR "/package/applications/local.plenor.Nocturo.desktop");
        std::stringstream text;
        text << in.rdbuf();
        std::string entry = text.str();
        // Turns "Exec=/usr/bin/nocturo" into the staged path. The searched text is 10 characters
        // long, and its '=' limits the match to the start of a value. The loop ends because the
        // replacement does not contain that text again, so the stage folder must not be /usr.
        for (std::size_t at; (at = entry.find("=/usr/bin/")) != std::string::npos;)
            entry.replace(at, 10, "=" NOCTURO_STAGE_DIR "/bin/");
        std::ofstream(applications + "/local.plenor.Nocturo.desktop") << entry;
    }
    ownBelowHome(applications + "/local.plenor.Nocturo.desktop");
    for (const char *icon : {"local.plenor.Nocturo.svg", "local.plenor.Nocturo-symbolic.svg"}) {
        fs::copy_file(std::string(NOCTURO_SOURCE_DIR "/packaging/icons/") + icon, icons + "/" + icon,
                      fs::copy_options::overwrite_existing, error);
        ownBelowHome(icons + "/" + icon);
    }
}

// GNOME Shell 43 as a session brings it up, minus the display manager and gnome-session: a
// system bus with logind (the shell will not start without it), the user's session bus, a fresh
// runtime folder (a crashed run's marker there would turn the extensions off), and the shell as
// the user, headless, natively on Wayland.
std::string DesktopSession::startGnomeShell() {
    std::error_code error;
    // GLib's key file backend looks for glib-2.0/settings/keyfile in the configuration folder. The
    // file has to be there before the shell starts, or it would come up without the extension that
    // serves the tray.
    const std::string settings = home() + "/.config/glib-2.0/settings";
    fs::create_directories(settings, error);
    std::ofstream(settings + "/keyfile") << gnomeSettings;
    ownBelowHome(settings + "/keyfile");
    // The shell tells a user once that it cannot lock the screen without GDM; this user has seen it.
    const std::string shellData = home() + "/.local/share/gnome-shell";
    fs::create_directories(shellData, error);
    // Only the file's existence counts: opening the temporary stream creates it empty.
    std::ofstream(shellData + "/lock-warning-shown");
    ownBelowHome(shellData + "/lock-warning-shown");
    // The shell starts ibus-daemon when it finds one, and GNOME Shell 43 can hang on that child;
    // this session has no input method.
    const std::string bin = m_folder + "/bin";
    fs::create_directories(bin, error);
    // This folder stands first in the shell's PATH below, so the name ibus-daemon leads to
    // /bin/true, which ends at once.
    fs::create_symlink("/bin/true", bin + "/ibus-daemon", error);

    ChildPlan shell;
    shell.argv = {"/usr/bin/gnome-shell",
                  "--headless",
                  "--wayland",
                  "--no-x11",
                  "--virtual-monitor",
                  std::to_string(m_options.width) + "x" + std::to_string(m_options.height)};
    // Set by hand because the Wayland socket that environment() would name does not exist yet.
    shell.environment = {"PATH=" + bin + ":/usr/bin:/bin",
                         "HOME=" + home(),
                         "XDG_CONFIG_HOME=" + home() + "/.config",
                         "XDG_DATA_HOME=" + home() + "/.local/share",
                         "XDG_CACHE_HOME=" + home() + "/.cache",
                         "XDG_RUNTIME_DIR=" + m_folder + "/runtime",
                         "XDG_CURRENT_DESKTOP=GNOME",
                         "XDG_SESSION_TYPE=wayland",
                         "GSETTINGS_BACKEND=keyfile",
                         "NO_AT_BRIDGE=1",
                         m_bus->environmentEntry(),
                         m_systemBus->environmentEntry(),
                         "LANG=C.UTF-8",
                         "USER=nobody",
                         "LOGNAME=nobody"};
    shell.dropToNobody = true;
    shell.uid = nobodyUid();
    shell.gid = nobodyGid();
    const std::string log = m_folder + "/gnome-shell.log";
    shell.stdoutFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    m_xserver = shell.start();
    if (shell.stdoutFd >= 0) ::close(shell.stdoutFd);
    if (m_xserver < 0) return "cannot start gnome-shell";

    // Up once its Wayland socket is there, the extension serves the tray watcher and the shell's
    // notification service (which the shell starts) has the notifications' name.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    const auto failed = [&](const std::string &what) {
        if (reap(m_xserver, false)) {
            m_xserver = -1;
            return "gnome-shell ended before " + what + ":\n" + tail(shellLog());
        }
        return "gnome-shell did not come up (" + what + ") within 45 s:\n" + tail(shellLog());
    };
    while (m_waylandDisplay.empty()) {
        for (const auto &entry : fs::directory_iterator(m_folder + "/runtime", error))
            if (entry.is_socket() && entry.path().filename().string().rfind("wayland-", 0) == 0)
                m_waylandDisplay = entry.path().filename().string();
        if (!m_waylandDisplay.empty()) break;
        if (std::chrono::steady_clock::now() >= end || reap(m_xserver, false)) return failed("its Wayland socket");
        pauseBriefly();
    }
    for (const char *name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"}) {
        while (!busNameHasOwner(name)) {
            if (std::chrono::steady_clock::now() >= end || reap(m_xserver, false)) return failed(name);
            pauseBriefly();
        }
    }

    // The harness's own connection: the shell lets a screenshot tool and the desktop portal read
    // what is on screen, so it owns their names.
    m_shellConnection =
        "nocturo-gnome-shell-" + std::to_string(::getpid()) + "-" + m_folder.substr(m_folder.size() - 6);
    // Qt keeps connections by name for the whole process, so the name joins the pid and the
    // folder's six random characters to keep sessions apart. The window list and the screenshots
    // later pick up this same connection by that name.
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(m_bus->address()),
                                                        QString::fromStdString(m_shellConnection));
    if (!bus.isConnected()) return "cannot join the session bus: " + bus.lastError().message().toStdString();
    for (const char *name : {"org.gnome.Screenshot", "org.freedesktop.impl.portal.desktop.gnome"})
        if (!bus.registerService(QString::fromLatin1(name))) return std::string("cannot own ") + name;

    // GNOME starts in the overview; a user's first Escape leaves it for the desktop.
    const auto overview = [&](const QVariant *set) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.gnome.Shell"), QStringLiteral("/org/gnome/Shell"),
            QStringLiteral("org.freedesktop.DBus.Properties"), set ? QStringLiteral("Set") : QStringLiteral("Get"));
        call << QStringLiteral("org.gnome.Shell") << QStringLiteral("OverviewActive");
        if (set) call << QVariant::fromValue(QDBusVariant(*set));
        const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
        return reply.type() == QDBusMessage::ReplyMessage && !set &&
               qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toBool();
    };
    // It is open once the shell's start-up is done, which the shell logs.
    while (shellLog().find("GNOME Shell started at") == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end || reap(m_xserver, false)) return failed("its start-up");
        pauseBriefly();
    }
    const QVariant hidden(false);
    // Asked once; the loop then reads the property until the shell reports the overview closed,
    // since windows are not shown in their normal place before that.
    overview(&hidden);
    while (overview(nullptr)) {
        if (std::chrono::steady_clock::now() >= end) return failed("the overview closing");
        pauseBriefly();
    }
    return {};
}

// Asks the shell itself for its windows over the harness's connection. The positions are not
// filled in, only size, state, title and class; a failed call gives an empty list.
std::vector<XWindow> DesktopSession::gnomeShellWindows() {
    std::vector<XWindow> found;
    // Picks up the connection opened in startGnomeShell() by its name; no new one is made, and so
    // the bus names it owns still count.
    QDBusConnection bus(QString::fromStdString(m_shellConnection));
    const QDBusMessage reply =
        bus.call(QDBusMessage::createMethodCall(
                     QStringLiteral("org.gnome.Shell.Introspect"), QStringLiteral("/org/gnome/Shell/Introspect"),
                     QStringLiteral("org.gnome.Shell.Introspect"), QStringLiteral("GetWindows")),
                 QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return found;
    // a{ta{sv}}: each window's id and its properties.
    const QDBusArgument windows = qvariant_cast<QDBusArgument>(reply.arguments().constFirst());
    // The map has to be read in the order it was sent: open the map, then for each entry open it,
    // take the id, take the properties, and close it. Leaving a begin or end out would put the
    // reader in the wrong place.
    windows.beginMap();
    while (!windows.atEnd()) {
        qulonglong id = 0;
        QVariantMap properties;
        windows.beginMapEntry();
        windows >> id >> properties;
        windows.endMapEntry();
        XWindow window;
        window.id = static_cast<unsigned long>(id);
        window.width = properties.value(QStringLiteral("width")).toInt();
        window.height = properties.value(QStringLiteral("height")).toInt();
        // The shell reports the opposite, and a property that is absent reads as false, so a
        // window counts as mapped unless it is said to be hidden.
        window.mapped = !properties.value(QStringLiteral("is-hidden")).toBool();
        window.focused = properties.value(QStringLiteral("has-focus")).toBool();
        window.name = properties.value(QStringLiteral("title")).toString().toStdString();
        // A Wayland client's app_id is its window class here.
        window.appId = properties.value(QStringLiteral("wm-class")).toString().toStdString();
        found.push_back(window);
    }
    windows.endMap();
    return found;
}

std::string DesktopSession::gnomeShellScreenshot(const std::string &path, bool focusedWindow) {
    // The shell writes the file as the user: into the session's folder first.
    const std::string draft = home() + "/.cache/screenshot.png";
    QDBusConnection bus(QString::fromStdString(m_shellConnection));
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.gnome.Shell.Screenshot"), QStringLiteral("/org/gnome/Shell/Screenshot"),
        QStringLiteral("org.gnome.Shell.Screenshot"),
        focusedWindow ? QStringLiteral("ScreenshotWindow") : QStringLiteral("Screenshot"));
    // ScreenshotWindow takes one boolean more than Screenshot, and it comes first. The arguments
    // are matched by position, so this line has to stay before the next.
    if (focusedWindow) call << true;                          // with its frame
    call << false << false << QString::fromStdString(draft);  // no cursor, no flash
    const QDBusMessage reply = bus.call(call, QDBus::Block, 15000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return "the shell took no screenshot: " + reply.errorMessage().toStdString();
    // The call can succeed and still report failure: the first value of the reply tells whether a
    // picture was written.
    if (!reply.arguments().value(0).toBool()) return "the shell could not take the screenshot";
    std::error_code error, ignored;
    // Copied by the test process, which may write to path where the shell's user may not. The
    // removal has its own error variable, so it cannot overwrite the result of the copy.
    fs::copy_file(draft, path, fs::copy_options::overwrite_existing, error);
    fs::remove(draft, ignored);
    return error ? "cannot copy the screenshot: " + error.message() : std::string();
}

// Finds a log by its program's name, which works for the parts startPlasma() renamed; other logs
// are called process- and a number. The slash in front makes "shell" miss "/plasmashell.log". No
// match gives an empty string.
std::string DesktopSession::desktopLog(const std::string &program) const {
    for (const auto &process : m_desktopProcesses)
        if (process->m_logPath.find("/" + program + ".log") != std::string::npos) return process->output();
    return {};
}

// A KDE Plasma 5.27 X11 session as startplasma brings it up, minus the display manager: the
// services learn the session's environment on the bus, then the window manager, the daemon with
// the tray watcher (kded5), the session manager (which serves the freedesktop screen saver),
// the shell with its panel and tray, and PowerDevil.
std::string DesktopSession::startPlasma() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    // The tool runs with environment() and hands all of it to the bus, so services the bus starts
    // on demand get the display and the session's variables too. It therefore comes before the
    // first part.
    const Run update =
        runTool({"/usr/bin/dbus-update-activation-environment", "--all"}, true, std::chrono::seconds(10));
    if (update.exitStatus != 0) return "dbus-update-activation-environment failed: " + update.output;
    // One program of the session, with the name its log gets and the bus names that show it is
    // ready.
    struct Part {
        const char *program;
        std::vector<std::string> argv;
        std::vector<std::string> names;  // up once these are on the bus
    };
    // The order counts, as each part is waited for before the next one starts: the tray watcher in
    // kded5 is on the bus before plasmashell looks for it.
    const std::vector<Part> parts{
        {"kwin_x11", {"/usr/bin/kwin_x11"}, {"org.kde.KWin"}},
        {"kded5", {"/usr/bin/kded5"}, {"org.kde.StatusNotifierWatcher"}},
        {"ksmserver", {"/usr/bin/ksmserver"}, {"org.freedesktop.ScreenSaver"}},
        {"plasmashell", {"/usr/bin/plasmashell"}, {"org.kde.plasmashell", "org.freedesktop.Notifications"}},
        {"powerdevil",
         {"/usr/lib/x86_64-linux-gnu/libexec/org_kde_powerdevil"},
         {"org.freedesktop.PowerManagement.Inhibit", "org.kde.Solid.PowerManagement.PolicyAgent"}},
    };
    for (const Part &part : parts) {
        auto process = launchAsUser(part.argv);
        if (!process) return std::string("cannot start ") + part.program;
        // Its log under the program's name, for a failure's report.
        const std::string named = m_folder + "/" + part.program + ".log";
        ::rename(process->m_logPath.c_str(), named.c_str());
        // The program writes through its open descriptor and so goes on in the renamed file. The
        // path has to follow, because output() opens the log by name.
        process->m_logPath = named;
        SessionProcess &started = *process;
        m_desktopProcesses.push_back(std::move(process));
        // All names must have an owner. The process is checked in every round, so a part that
        // ended is reported at once with its log and not after the whole 45 s.
        for (const std::string &name : part.names)
            while (!busNameHasOwner(name)) {
                if (!started.running())
                    return std::string(part.program) + " ended before " + name + " was on the bus:\n" +
                           tail(started.output());
                if (std::chrono::steady_clock::now() >= end)
                    return std::string(part.program) + " did not put " + name + " on the bus within 45 s:\n" +
                           tail(started.output());
                pauseBriefly();
            }
    }
    // The shell's tray is the host the watcher knows.
    while (runTool({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.kde.StatusNotifierWatcher",
                    "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties.Get",
                    "string:org.kde.StatusNotifierWatcher", "string:IsStatusNotifierHostRegistered"},
                   true, std::chrono::seconds(10))
               .output.find("boolean true") == std::string::npos) {
        // The names alone do not prove a usable tray: the panel loads it after plasmashell is on
        // the bus, and an application may ask the watcher whether a host is there.
        if (std::chrono::steady_clock::now() >= end)
            return "plasmashell's tray did not register with the watcher:\n" + tail(desktopLog("plasmashell"));
        pauseBriefly();
    }
    return {};
}

// The step of the loops that wait for the desktop. At 50 ms a limit of 20 s allows at most 400
// rounds, fewer when each round also runs a tool.
void DesktopSession::pauseBriefly() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace nocturo::test
