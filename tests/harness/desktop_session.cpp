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
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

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

constexpr auto briefly = std::chrono::milliseconds(20);

std::optional<int> reap(pid_t pid, bool block) {
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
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
    int stdoutFd = -1;
    bool dropToNobody = false;
    uid_t uid = 0;
    gid_t gid = 0;
    int keepFd = -1;  // left open across exec (Xvfb's -displayfd)

    pid_t start() const {
        std::vector<char *> args;
        for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        std::vector<char *> env;
        for (const std::string &entry : environment) env.push_back(const_cast<char *>(entry.c_str()));
        env.push_back(nullptr);
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        const pid_t pid = ::fork();
        if (pid != 0) {
            if (devNull >= 0) ::close(devNull);
            return pid;
        }
        ::setpgid(0, 0);
        if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
        const int out = stdoutFd >= 0 ? stdoutFd : devNull;
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
        if (dropToNobody && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(125);
        // Set after the change of user, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
};

bool chownToNobody(const std::string &path) {
    return ::chown(path.c_str(), nobodyUid(), nobodyGid()) == 0;
}

}  // namespace

SessionProcess::~SessionProcess() {
    kill();
}

bool SessionProcess::running() {
    if (m_status) return false;
    m_status = reap(m_pid, false);
    return !m_status;
}

void SessionProcess::signal(int number) {
    if (running()) ::kill(m_pid, number);
}

std::optional<int> SessionProcess::waitForExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(briefly);
    }
    return m_status;
}

std::string SessionProcess::output() const {
    std::ifstream in(m_logPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void SessionProcess::kill() {
    if (!running()) return;
    ::kill(m_pid, SIGKILL);
    m_status = reap(m_pid, true);
}

DesktopSession::DesktopSession(DesktopSessionOptions options) : m_options(options) {}

DesktopSession::~DesktopSession() {
    for (SessionProcess *process : m_processes) process->kill();
    m_bus.reset();
    stopCompositor();
    if (!m_folder.empty()) {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }
}

void DesktopSession::stopCompositor() {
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
        m_xserver = -1;
    }
}

std::string DesktopSession::displayName() const {
    if (m_options.compositor == Compositor::sway) return m_waylandDisplay;
    return ":" + std::to_string(m_display);
}

std::string DesktopSession::builtApplication() {
    return std::string(NOCTURO_STAGE_DIR) + "/bin/nocturo";
}

std::string DesktopSession::start() {
    char pattern[] = "/tmp/nocturo-desktop-XXXXXX";
    if (!::mkdtemp(pattern)) return std::string("mkdtemp: ") + std::strerror(errno);
    m_folder = pattern;
    // Reachable by nobody; everything the application writes lies below its home.
    ::chmod(m_folder.c_str(), 0755);
    for (const char *sub :
         {"/home", "/home/.config", "/home/.local", "/home/.local/share", "/home/.cache", "/runtime"}) {
        const std::string path = m_folder + sub;
        if (::mkdir(path.c_str(), 0700) != 0 || !chownToNobody(path)) return "cannot prepare " + path;
    }

    PrivateBusOptions busOptions;
    busOptions.folder = m_folder + "/bus";
    busOptions.inheritEnvironment = false;
    m_bus = std::make_unique<PrivateBus>(busOptions);
    if (std::string failure = m_bus->start(); !failure.empty()) return "session bus: " + failure;

    if (m_options.compositor == Compositor::sway) return startSway();
    if (std::string failure = startXServer(); !failure.empty()) return failure;

    if (m_options.statusNotifierWatcher) {
        const std::string script = std::string(NOCTURO_SOURCE_DIR) + "/tests/harness/fake_status_notifier_watcher.py";
        if (std::string failure = m_bus->startService({"/usr/bin/python3", script}, "org.kde.StatusNotifierWatcher");
            !failure.empty())
            return "tray watcher: " + failure;
    }
    return {};
}

std::string DesktopSession::startXServer() {
    // A free display number: Xvfb picks it and writes it to the pipe.
    // The X servers' socket folder, as the system makes it (the umask would take the write bits).
    if (::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    ChildPlan server;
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
    if (server.stdoutFd >= 0) ::close(server.stdoutFd);
    if (m_xserver < 0) {
        ::close(pipeFds[0]);
        return "cannot start Xvfb";
    }
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd waiting{pipeFds[0], POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0) continue;
        char buffer[32];
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    if (number.find('\n') == std::string::npos) return "Xvfb did not report its display";
    m_display = std::stoi(number);
    return {};
}

std::string DesktopSession::startSway() {
    const std::string config = m_folder + "/sway.conf";
    {
        std::ofstream out(config);
        // No XWayland: the application must run natively or not at all.
        out << "xwayland disable\n"
            << "output HEADLESS-1 resolution " << m_options.width << "x" << m_options.height << "\n"
            << "default_floating_border normal\n";
    }
    ChildPlan sway;
    sway.argv = {"/usr/bin/sway", "--config", config};
    sway.environment = {"PATH=/usr/bin:/bin",
                        "HOME=" + home(),
                        "XDG_RUNTIME_DIR=" + m_folder + "/runtime",
                        "WLR_BACKENDS=headless",
                        "WLR_RENDERER=pixman",
                        "WLR_LIBINPUT_NO_DEVICES=1",
                        m_bus->environmentEntry(),
                        "LANG=C.UTF-8"};
    sway.dropToNobody = true;
    sway.uid = nobodyUid();
    sway.gid = nobodyGid();
    const std::string log = m_folder + "/sway.log";
    sway.stdoutFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    m_xserver = sway.start();
    if (sway.stdoutFd >= 0) ::close(sway.stdoutFd);
    if (m_xserver < 0) return "cannot start sway";

    // Ready once both its Wayland socket and its IPC socket are there.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_waylandDisplay.empty() || m_swaySocket.empty()) {
        std::error_code ignored;
        for (const auto &entry : fs::directory_iterator(m_folder + "/runtime", ignored)) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_socket()) continue;
            if (name.rfind("wayland-", 0) == 0) m_waylandDisplay = name;
            if (name.rfind("sway-ipc.", 0) == 0) m_swaySocket = entry.path().string();
        }
        if (!m_waylandDisplay.empty() && !m_swaySocket.empty()) break;
        if (reap(m_xserver, false)) {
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
    if (!m_keyboard) return "cannot start the session's keyboard";

    if (m_options.statusNotifierWatcher) {
        const std::string bar = m_folder + "/waybar.json";
        const std::string style = m_folder + "/waybar.css";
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
        const auto watcherEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (runTool({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                        "string:org.kde.StatusNotifierWatcher"},
                       true, std::chrono::seconds(10))
                   .output.find("boolean true") == std::string::npos) {
            if (!waybar->running() || std::chrono::steady_clock::now() >= watcherEnd)
                return "waybar's tray watcher did not appear:\n" + waybar->output();
            pauseBriefly();
        }
        m_panel = std::move(waybar);
    }
    return {};
}

std::vector<std::string> DesktopSession::environment() const {
    const std::string home = this->home();
    std::vector<std::string> entries;
    if (m_options.compositor == Compositor::sway)
        entries = {"WAYLAND_DISPLAY=" + m_waylandDisplay, "XDG_SESSION_TYPE=wayland", "SWAYSOCK=" + m_swaySocket};
    else
        entries = {"DISPLAY=" + displayName(), "QT_QPA_PLATFORM=xcb"};
    entries.insert(entries.end(),
                   {m_bus ? m_bus->environmentEntry() : std::string("DBUS_SESSION_BUS_ADDRESS=disabled:"),
                    "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                    "XDG_DATA_HOME=" + home + "/.local/share", "XDG_CACHE_HOME=" + home + "/.cache",
                    "XDG_RUNTIME_DIR=" + m_folder + "/runtime", "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                    "USER=nobody", "LOGNAME=nobody"});
    return entries;
}

std::unique_ptr<SessionProcess> DesktopSession::launchAsUser(const std::vector<std::string> &argv,
                                                             const std::vector<std::string> &extraEnvironment) {
    ChildPlan plan;
    plan.argv = argv;
    plan.environment = environment();
    for (const std::string &entry : extraEnvironment) {
        const std::string key = entry.substr(0, entry.find('=') + 1);
        std::erase_if(plan.environment, [&](const std::string &e) { return e.rfind(key, 0) == 0; });
        plan.environment.push_back(entry);
    }
    plan.dropToNobody = true;
    plan.uid = nobodyUid();
    plan.gid = nobodyGid();
    const std::string log = m_folder + "/process-" + std::to_string(++m_launches) + ".log";
    plan.stdoutFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = plan.start();
    if (plan.stdoutFd >= 0) ::close(plan.stdoutFd);
    if (pid < 0) return nullptr;
    auto process = std::make_unique<SessionProcess>(pid, log);
    m_processes.push_back(process.get());
    return process;
}

std::unique_ptr<SessionProcess> DesktopSession::launch(const std::vector<std::string> &arguments,
                                                       const std::vector<std::string> &extraEnvironment) {
    std::vector<std::string> argv{builtApplication()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return launchAsUser(argv, extraEnvironment);
}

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
        while (!(status = reap(pid, false))) {
            if (std::chrono::steady_clock::now() >= end) {
                ::kill(pid, SIGKILL);
                status = reap(pid, true);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        run.exitStatus = status.value_or(-1);
    }
    ::close(out);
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

std::vector<XWindow> DesktopSession::windows() {
    if (m_options.compositor == Compositor::sway) return swayWindows();
    std::vector<XWindow> found;
    const Run run = runTool({std::string(NOCTURO_BINARY_DIR) + "/tests/harness/x_display_tool", "windows"}, false,
                            std::chrono::seconds(10));
    if (run.exitStatus != 0) return found;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        XWindow window;
        int mapped = 0, overrideRedirect = 0;
        if (!(fields >> window.id >> window.x >> window.y >> window.width >> window.height >> mapped >>
              overrideRedirect))
            continue;
        window.mapped = mapped != 0;
        window.overrideRedirect = overrideRedirect != 0;
        std::getline(fields >> std::ws, window.name);
        found.push_back(window);
    }
    return found;
}

namespace {

void collectSwayWindows(const QJsonObject &node, std::vector<XWindow> &found) {
    const QString type = node.value(QStringLiteral("type")).toString();
    if (type == QLatin1String("con") || type == QLatin1String("floating_con")) {
        if (node.value(QStringLiteral("pid")).toInt() > 0) {
            const QJsonObject rect = node.value(QStringLiteral("rect")).toObject();
            const QJsonObject inner = node.value(QStringLiteral("window_rect")).toObject();
            XWindow window;
            window.id = static_cast<unsigned long>(node.value(QStringLiteral("id")).toInteger());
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
    for (const char *children : {"nodes", "floating_nodes"})
        for (const QJsonValue child : node.value(QLatin1String(children)).toArray())
            collectSwayWindows(child.toObject(), found);
}

}  // namespace

std::vector<XWindow> DesktopSession::swayWindows() {
    std::vector<XWindow> found;
    const Run run = runTool({"/usr/bin/swaymsg", "-r", "-t", "get_tree"}, true, std::chrono::seconds(10));
    if (run.exitStatus != 0) return found;
    collectSwayWindows(QJsonDocument::fromJson(QByteArray::fromStdString(run.output)).object(), found);
    return found;
}

std::string DesktopSession::screenshot(const std::string &path) {
    if (m_options.compositor == Compositor::sway) {
        const Run run = runTool({"/usr/bin/grim", path}, false, std::chrono::seconds(10));
        return run.exitStatus == 0 ? std::string() : "grim failed: " + run.output;
    }
    const Run run = runTool({std::string(NOCTURO_BINARY_DIR) + "/tests/harness/x_display_tool", "shot", path}, false,
                            std::chrono::seconds(10));
    return run.exitStatus == 0 ? std::string() : "screenshot failed: " + run.output;
}

std::string DesktopSession::screenshot(const std::string &path, const XWindow &window) {
    if (m_options.compositor == Compositor::sway) {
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

void DesktopSession::pauseBriefly() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace nocturo::test
