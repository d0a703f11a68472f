// The benchmark's half inside the container: a real systemd, system bus and logind (the path a
// Debian laptop takes), the helper installed by the real install script and run by systemd, and
// each subject under Xvfb with a private session bus and a panel stand-in, so tray programs
// export their item as they would on a desktop.

#include "footprint_inside.h"

#include "control_line.h"
#include "harness/as_user.h"
#include "harness/live_helper.h"
#include "harness/private_bus.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace nocturo::bench {

namespace {

using test::LiveHelper;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Connects to the measuring half over a Unix socket, brings up what the subjects share (services,
// display, session bus, panel log, signal monitor), then takes three subjects through it in turn:
// a bare logind lock, caffeine-indicator and nocturo. A subject is launched, awaited by a visible
// sign that it is ready, left to settle, and then named by its process ids in a request; the other
// half measures and answers with time windows. For tray programs those windows are matched against
// the signal log. Messages on the socket take turns: a line goes out, then its answer is read. The
// first failure ends the run.
const std::string stage = NOCTURO_STAGE_DIR;
const std::string here = NOCTURO_BENCH_DIR;

// CLOCK_MONOTONIC is one clock for all processes of the machine, so these values can be subtracted
// from times another process logged. 12 s and 345,000,000 ns give 12.345.
double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void say(const std::string &line) {
    std::fprintf(stderr, "footprint: %s\n", line.c_str());
}

// Polls every 10 ms. The condition is tested once more after the deadline, so something that came
// true during the last sleep still counts, and a zero limit still means one test.
bool waitFor(const std::function<bool()> &done, milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// The result borrows the strings' own buffers: `strings` must outlive it and stay unchanged while
// it is in use. The closing null is the end mark execve needs for both arguments and environment.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (auto &s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

struct User {
    uid_t uid;
    gid_t gid;
};

// Starts argv with exactly `environment`; the child dies with this program. Standard output and
// error go to `log`.
pid_t launch(std::vector<std::string> argv, std::vector<std::string> environment, const std::string &log,
             std::optional<User> as = std::nullopt) {
    // From here on the child never returns into the caller's code: it either becomes the program
    // or leaves through _exit, which skips the parent's exit handlers and buffered output. The
    // parent gets the pid, or -1 when fork failed.
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_RDONLY);
    // Opened before the user changes, so the log need not be writable for that user. O_APPEND lets
    // several programs share one log without writing over each other.
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Any failure ends the child with 126 rather than running the program with the wrong
    // rights.
    if (as && (setgroups(0, nullptr) != 0 || setgid(as->gid) != 0 || setuid(as->uid) != 0)) _exit(126);
    auto args = pointers(argv);
    auto envp = pointers(environment);
    // execve does not search PATH, so the first argument has to be a full path. A program that
    // cannot be started shows up as exit status 127.
    execve(args[0], args.data(), envp.data());
    _exit(127);
}

void end(pid_t pid) {
    // Lets callers pass a pid that was never set. It also keeps kill from getting -1 or 0, which
    // would signal every reachable process or the whole process group.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto limit = Clock::now() + 5s;
    int status = 0;
    // Asks with SIGTERM and gives the program 5 seconds to leave by itself. waitpid also reaps it,
    // so `pid` must be a direct child of this process and is not to be used after this.
    while (Clock::now() < limit) {
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

// Blocks without a time limit until the program is done. Gives its exit status, or -1 when it
// could not be forked or was killed by a signal; 126 and 127 come from launch when the user change
// or the execve failed.
int runToEnd(std::vector<std::string> argv, std::vector<std::string> environment, const std::string &log,
        std::optional<User> as = std::nullopt) {
    const pid_t pid = launch(std::move(argv), std::move(environment), log, as);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The main process of a systemd unit of the container (0 when it has none).
pid_t mainPid(const std::string &unit) {
    const auto shown = LiveHelper::runProgram({"/usr/bin/systemctl", "show", "--property=MainPID", "--value", unit});
    // atoi gives 0 for text that is no number, so a failed systemctl call looks like a unit
    // without a process. Callers therefore test for a pid above 0.
    return static_cast<pid_t>(std::atoi(trimmed(shown.output).c_str()));
}

// Xvfb on a free display, and a watcher of the windows programs map on it (the popover that
// opens once the application has read its first state).
class VirtualDisplay {
public:
    ~VirtualDisplay() {
        // The watcher has to be finished before Xvfb is ended, since it is still using the
        // connection. It looks at the flag after each wait of at most 50 ms, so the join is short.
        m_stop = true;
        if (m_watcher.joinable()) m_watcher.join();
        end(m_xvfb);
    }

    std::string start(const std::string &log) {
        int fds[2];
        if (pipe(fds) != 0) return "no pipe";
        m_xvfb = fork();
        if (m_xvfb == 0) {
            // The child keeps the write end of the pipe open across exec, because Xvfb writes its
            // display number to that descriptor. The read end is of no use to it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(fds[0]);
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(out, 1);
            dup2(out, 2);
            const std::string fd = std::to_string(fds[1]);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x800x24",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        // The parent must drop its own copy of the write end: otherwise the read below would never
        // see the end of the pipe if Xvfb died without writing a number, and would block forever.
        close(fds[1]);
        // Xvfb picks a free display and writes its number and a newline once it accepts clients,
        // so this read is also the wait for readiness. "99\n" becomes ":99"; an early end of the
        // pipe leaves the number empty.
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return "Xvfb did not start (see " + log + ")";
        m_display = ":" + number;
        m_connection = xcb_connect(m_display.c_str(), nullptr);
        if (xcb_connection_has_error(m_connection)) return "cannot connect to " + m_display;
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        // On the root window this mask reports the mapping and unmapping of its direct children,
        // whichever client owns them. It is set before any subject is launched, so no early window
        // is missed.
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, screen->root, XCB_CW_EVENT_MASK, &mask);
        const char name[] = "_NET_WM_PID";
        // The 0 asks the server to create the atom if no program has used it yet, so its value is
        // known before the first window appears. The length leaves out the closing zero byte: 11
        // characters.
        auto *atom =
            xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, sizeof name - 1, name), nullptr);
        m_pidAtom = atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
        free(atom);
        xcb_flush(m_connection);
        // From here on the watcher thread is the one user of the connection, and it disconnects it
        // when it ends. Other threads get their answers from m_maps under the mutex.
        m_watcher = std::thread([this] { watch(); });
        return {};
    }

    const std::string &display() const { return m_display; }

    // Whether every window `pid` mapped at least `minWidth` wide is unmapped again.
    bool allUnmapped(pid_t pid, int minWidth) {
        // Also true when `pid` never mapped such a window, so a caller that wants to see one close
        // must first have seen it through mappedBy.
        std::lock_guard lock(m_mutex);
        for (const auto &map : m_maps)
            if (map.pid == pid && map.width >= minWidth && !map.unmapped) return false;
        return true;
    }

    // When `pid` first mapped a window at least `minWidth` wide (monotonic seconds).
    std::optional<double> mappedBy(pid_t pid, int minWidth) {
        // m_maps is in order of arrival, so the first match is the earliest one. Width is what
        // keeps a program's small windows from being taken for its popover.
        std::lock_guard lock(m_mutex);
        for (const auto &map : m_maps)
            if (map.pid == pid && map.width >= minWidth) return map.at;
        return std::nullopt;
    }

private:
    // One entry for each map event, not for each window: a window shown again gets a new entry,
    // while the earlier one stays marked as unmapped. `pid` is -1 and `width` 0 when the server
    // gave no answer for them.
    struct Map {
        pid_t pid;
        int width;
        double at;
        xcb_window_t window;
        bool unmapped;
    };

    void watch() {
        const int fd = xcb_get_file_descriptor(m_connection);
        while (!m_stop) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            // The 50 ms limit is there so that m_stop is noticed while no events arrive.
            timeval tick{0, 50000};
            select(fd + 1, &set, nullptr, nullptr, &tick);
            // Drains everything queued, including events that xcb read while waiting for a reply
            // further down; select would not wake for those, as they have already left the socket.
            while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
                // The top bit of response_type marks events sent by another client, so it is
                // masked off before comparing.
                if ((event->response_type & 0x7f) == XCB_UNMAP_NOTIFY) {
                    const auto window = reinterpret_cast<xcb_unmap_notify_event_t *>(event)->window;
                    std::lock_guard lock(m_mutex);
                    for (auto &map : m_maps)
                        if (map.window == window) map.unmapped = true;
                }
                if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                    // Taken before the two round trips to the server below, so that their duration
                    // does not add to the measured launch time.
                    const double at = monotonicSeconds();
                    const auto window = reinterpret_cast<xcb_map_notify_event_t *>(event)->window;
                    Map map{-1, 0, at, window, false};
                    if (auto *geometry =
                            xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr)) {
                        map.width = geometry->width;
                        free(geometry);
                    }
                    if (auto *property = xcb_get_property_reply(
                            m_connection, xcb_get_property(m_connection, 0, window, m_pidAtom, XCB_ATOM_CARDINAL, 0, 1),
                            nullptr)) {
                        // The request asks for one 32-bit unit, and the length is counted in
                        // bytes: 4 means the property is there. A window without it keeps pid -1
                        // and matches no program.
                        if (xcb_get_property_value_length(property) == 4)
                            map.pid = static_cast<pid_t>(*static_cast<uint32_t *>(xcb_get_property_value(property)));
                        free(property);
                    }
                    // The lock is taken after the round trips, so threads asking about windows do
                    // not wait for the X server.
                    std::lock_guard lock(m_mutex);
                    m_maps.push_back(map);
                }
                free(event);
            }
            // xcb_poll_for_event gives null both for an empty queue and for a broken connection.
            // Without this test the loop would keep spinning on a dead socket until m_stop is set.
            if (xcb_connection_has_error(m_connection)) break;
        }
        xcb_disconnect(m_connection);
    }

    pid_t m_xvfb = -1;
    std::string m_display;
    xcb_connection_t *m_connection = nullptr;
    xcb_atom_t m_pidAtom = XCB_ATOM_NONE;
    std::thread m_watcher;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<Map> m_maps;
};

// The panel stand-in's registrations: "registered <owner> <path> <monotonic seconds>".
struct Registration {
    std::string owner, path;
    double at = 0;
};

std::vector<Registration> registrations(const std::string &log) {
    std::vector<Registration> out;
    std::ifstream in(log);
    std::string word;
    Registration r;
    while (in >> word)
        if (word == "registered" && in >> r.owner >> r.path >> r.at) out.push_back(r);
    return out;
}

// What a panel is sent when a tray item changes: a new picture, tooltip, title or status, and a
// changed menu. dbus-monitor (a bus monitor: BecomeMonitor) writes each with its time.
const char *const traySignals[] = {"org.kde.StatusNotifierItem\tNewIcon",
                                   "org.kde.StatusNotifierItem\tNewToolTip",
                                   "org.kde.StatusNotifierItem\tNewTitle",
                                   "org.kde.StatusNotifierItem\tNewStatus",
                                   "org.kde.StatusNotifierItem\tNewAttentionIcon",
                                   "org.kde.StatusNotifierItem\tNewOverlayIcon",
                                   "com.canonical.dbusmenu\tLayoutUpdated",
                                   "com.canonical.dbusmenu\tItemsPropertiesUpdated"};

// The tray signals sent within each window ("sig TIME SERIAL SENDER DESTINATION PATH INTERFACE
// MEMBER" lines of dbus-monitor --profile).
std::vector<int> traySignalsIn(const std::string &log, const std::vector<std::pair<double, double>> &windows) {
    std::vector<int> counts(windows.size(), 0);
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto parts = fields(line);
        if (parts.size() < 8 || parts[0] != "sig") continue;
        // Interface and member are joined by a tab because the entries of traySignals are written
        // that way. Both must match, so a member of the same name on another interface is not
        // counted.
        const std::string member = parts[6] + "\t" + parts[7];
        bool tray = false;
        for (const char *signal : traySignals) tray = tray || member == signal;
        if (!tray) continue;
        const double at = std::atof(parts[1].c_str());
        // A window includes its start and excludes its end, so a signal exactly on the border of
        // two adjoining windows counts once. With windows 10 to 20 and 20 to 30, a signal at 20.0
        // goes to the second. The bounds must come from the same clock as the monitor's times.
        for (std::size_t i = 0; i < windows.size(); ++i)
            if (at >= windows[i].first && at < windows[i].second) ++counts[i];
    }
    return counts;
}

class Inside {
public:
    Inside(Options options, int control) : m_options(options), m_control(control) {}

    int run() {
        char pattern[] = "/tmp/nocturo-footprint-XXXXXX";
        if (!mkdtemp(pattern)) return fail("no temporary folder");
        m_folder = pattern;
        // mkdtemp makes the folder accessible to its owner alone; nocturo runs as another user and
        // has to pass through it to reach its home.
        chmod(m_folder.c_str(), 0755);
        m_log = m_folder + "/programs.log";

        if (access("/run/systemd/system", F_OK) != 0) return fail("not booted with systemd");
        // The system bus and logind, up before anything is measured.
        if (LiveHelper::runProgram({"/usr/bin/systemctl", "start", "dbus.service", "systemd-logind.service"}).exitStatus !=
            0)
            return fail("could not start the system bus and logind");
        // Read once and used in all phases, which relies on neither service being restarted during
        // the run.
        m_services = {mainPid("dbus.service"), mainPid("systemd-logind.service")};
        if (m_services[0] <= 0 || m_services[1] <= 0) return fail("no system bus or logind process");

        if (const auto why = m_display.start(m_folder + "/xvfb.log"); !why.empty()) return fail(why);
        // Set before the private bus starts, so that programs inheriting this process's
        // environment find the display. The measured subjects get theirs through baseEnvironment
        // instead.
        setenv("DISPLAY", m_display.display().c_str(), 1);
        m_session = std::make_unique<test::PrivateBus>(test::PrivateBusOptions{.folder = m_folder + "/session"});
        if (const auto why = m_session->start(); !why.empty()) return fail(why);
        m_panelLog = m_folder + "/panel.log";
        if (const auto why = m_session->startService(
                {"/usr/bin/python3", std::string(NOCTURO_SOURCE_DIR) + "/tests/harness/fake_status_notifier_watcher.py",
                 m_panelLog},
                "org.kde.StatusNotifierWatcher");
            !why.empty())
            return fail("panel stand-in: " + why);
        m_monitorLog = m_folder + "/tray-signals.log";
        // The match rules and the file name are passed as $0, $1 and $2, so their quotes need no
        // escaping in the shell text. With exec, dbus-monitor replaces the shell instead of
        // running below it.
        m_monitor = m_session->spawn({"/bin/sh", "-c", "exec /usr/bin/dbus-monitor --session --profile \"$0\" \"$1\" > \"$2\"",
                                      "type='signal',interface='org.kde.StatusNotifierItem'",
                                      "type='signal',interface='com.canonical.dbusmenu'", m_monitorLog});
        // A missing and an empty file both peek as EOF, so this waits for the monitor's first
        // output. Launching a subject earlier could lose signals.
        if (!waitFor([&] { return std::ifstream(m_monitorLog).peek() != EOF; }, 10s))
            return fail("dbus-monitor did not start on the session bus");

        // The first subject that fails stops the rest. Its reason is in m_failure, and what the
        // programs printed is shown along with it.
        const bool ok = floor() && caffeine() && nocturo();
        if (!ok) {
            std::ifstream in(m_log);
            std::ostringstream text;
            text << in.rdbuf();
            std::fprintf(stderr, "footprint: the programs' output:\n%s\n", text.str().c_str());
            return fail(m_failure);
        }
        sendLine(m_control, "end");
        // Waits for the answer before returning, so the connection is not closed while the other
        // half is still handling the last line.
        readLine(m_control);
        return 0;
    }

private:
    // For errors that end the run: tells the other half, waits for its answer and gives the exit
    // status. Steps inside a subject use failed() instead, which stores the reason and leaves the
    // reporting to run().
    int fail(const std::string &why) {
        sendLine(m_control, "fail\t" + why);
        readLine(m_control);
        say(why);
        return 1;
    }
    bool failed(const std::string &why) {
        m_failure = why;
        return false;
    }

    // The host half measures the phase; the windows it measured come back.
    std::optional<std::vector<std::pair<double, double>>> measure(
        const std::string &subject, const std::string &phase, const std::string &note,
        const std::vector<std::pair<std::string, std::vector<pid_t>>> &roles) {
        // Builds one tab-separated line, such as "measure", "nocturo", "idle", the note, then
        // "nocturo=812" and "system bus + logind=71,75". An empty note still takes up its field,
        // so the roles always begin at the fifth.
        std::string request = "measure\t" + subject + "\t" + phase + "\t" + note;
        for (const auto &[name, pids] : roles) {
            request += "\t" + name + "=";
            for (std::size_t i = 0; i < pids.size(); ++i) request += (i ? "," : "") + std::to_string(pids[i]);
        }
        say(subject + ", " + phase + ": measuring");
        if (!sendLine(m_control, request)) return std::nullopt;
        const auto answer = readLine(m_control);
        if (!answer) return std::nullopt;
        const auto parts = fields(*answer);
        if (parts.empty() || parts[0] != "windows") {
            // m_failure is set for a refusal that came back as an answer. When the connection
            // itself fails it is left alone, and phase() supplies a general message.
            m_failure = parts.size() > 1 ? parts[1] : "the measuring half gave up";
            return std::nullopt;
        }
        std::vector<std::pair<double, double>> windows;
        // The fields after the first are start and end in pairs: "windows", "10.5", "20.5",
        // "30.5", "40.5" gives two windows. A start without an end is dropped.
        for (std::size_t i = 1; i + 1 < parts.size(); i += 2)
            windows.emplace_back(std::atof(parts[i].c_str()), std::atof(parts[i + 1].c_str()));
        return windows;
    }
    // Measures and, for a tray program, reports the tray signals of each window.
    bool phase(const std::string &subject, const std::string &phase, const std::string &note,
               const std::vector<std::pair<std::string, std::vector<pid_t>>> &roles, bool tray) {
        const auto windows = measure(subject, phase, note, roles);
        if (!windows) return failed(m_failure.empty() ? subject + " " + phase + ": not measured" : m_failure);
        if (!tray) return true;
        std::string line = "tray\t" + subject + "\t" + phase;
        // dbus-monitor writes each signal as it comes; the last window's may still be on its way.
        std::this_thread::sleep_for(200ms);
        // One count for each window, in the order the windows were given: "tray", "caffeine",
        // "idle", "0", "2", "0" says that two signals fell into the second of three.
        for (const int count : traySignalsIn(m_monitorLog, *windows)) line += "\t" + std::to_string(count);
        sendLine(m_control, line);
        return readLine(m_control).has_value();
    }
    // The times of each launch, in milliseconds.
    void launchTimes(const std::string &subject, const std::string &what, const std::vector<double> &milliseconds) {
        std::string line = "launch\t" + subject + "\t" + what;
        for (const double value : milliseconds) {
            char text[32];
            // Rounded to whole milliseconds: 1234.6 is sent as 1235.
            std::snprintf(text, sizeof text, "\t%.0f", value);
            line += text;
        }
        sendLine(m_control, line);
        readLine(m_control);
    }
    std::vector<std::pair<std::string, std::vector<pid_t>>> withServices(
        std::vector<std::pair<std::string, std::vector<pid_t>>> roles) const {
        // The shared services go into each phase's roles, so work that a subject causes in the bus
        // or in logind is measured next to the subject's own. `roles` is a copy, so the caller's
        // list is not changed.
        roles.emplace_back("system bus + logind", m_services);
        return roles;
    }

    std::vector<std::string> baseEnvironment(const std::string &home) const {
        // launch passes exactly these entries, so nothing from this process's own environment
        // reaches a subject. XDG_RUNTIME_DIR relies on the "run" folder that homeFor creates.
        return {"PATH=/usr/local/bin:/usr/bin:/bin",
                "HOME=" + home,
                "DISPLAY=" + m_display.display(),
                m_session->environmentEntry(),
                "LANG=C.UTF-8",
                "NO_AT_BRIDGE=1",
                "XDG_RUNTIME_DIR=" + home + "/run"};
    }

    std::string homeFor(const std::string &name, User owner) {
        // Each subject gets a home of its own, so settings written by one are not seen by another.
        // The folders are made by this process and handed over afterwards, since with mode 0700
        // the subject could not use them otherwise.
        const std::string home = m_folder + "/home-" + name;
        mkdir(home.c_str(), 0700);
        mkdir((home + "/run").c_str(), 0700);
        chown(home.c_str(), owner.uid, owner.gid);
        chown((home + "/run").c_str(), owner.uid, owner.gid);
        return home;
    }

    void settle() { std::this_thread::sleep_for(m_options.settle); }

    bool floor() {
        auto environment = baseEnvironment(homeFor("floor", {0, 0}));
        const pid_t pid = launch({"/usr/bin/systemd-inhibit", "--what=sleep:idle:handle-lid-switch", "--who=footprint",
                                  "--why=floor", "--mode=block", "/usr/bin/sleep", "infinity"},
                                 environment, m_log);
        // Starting the process is not enough: the lock has to show in logind's list under the
        // --who name given above before the phase may be called "lock held".
        if (!waitFor(
                [] {
                    return LiveHelper::runProgram({"/usr/bin/systemd-inhibit", "--list", "--no-pager"})
                               .output.find("footprint") != std::string::npos;
                },
                10s))
            return failed("systemd-inhibit did not take its lock from logind");
        settle();
        const bool ok = phase("floor", "lock held", "systemd-inhibit + sleep, a block lock of logind",
                              withServices({{"floor", {pid}}}), false);
        end(pid);
        return ok;
    }

    bool caffeine() {
        auto environment = baseEnvironment(homeFor("caffeine", {0, 0}));
        // Launched as often as a phase has windows, each time until its tray item is there; the
        // last one stays for the measuring. On a loaded machine caffeine-indicator has been seen
        // to start without a bus connection (a GLib critical, and no tray item ever): a second
        // start is still a fair comparison, and its time is the one of the start that worked.
        pid_t pid = -1;
        std::vector<double> times;
        for (int launchNumber = 0; launchNumber < m_options.windows; ++launchNumber) {
            end(pid);
            for (int attempt = 1;; ++attempt) {
                // The panel log keeps the items of earlier launches, so a new item is recognised
                // by the count growing. With 2 entries before, the wait ends at the third.
                const auto before = registrations(m_panelLog).size();
                const double launched = monotonicSeconds();
                pid = launch({"/usr/bin/caffeine-indicator"}, environment, m_log);
                if (waitFor([&] { return registrations(m_panelLog).size() > before; }, 30s)) {
                    times.push_back((registrations(m_panelLog).back().at - launched) * 1000.0);
                    break;
                }
                end(pid);
                if (attempt == 2) return failed("caffeine-indicator exported no tray item");
            }
        }
        // The last entry belongs to the process that is still running; its owner and path address
        // the menu click below. This needs at least one launch, so the options must ask for one
        // window or more.
        const Registration item = registrations(m_panelLog).back();
        launchTimes("caffeine", "its tray item", times);
        settle();
        if (!phase("caffeine", "idle", "", withServices({{"caffeine", {pid}}}), true)) {
            end(pid);
            return false;
        }
        // Its menu's first entry switches the inhibition on, as a click in the panel would.
        if (runToEnd({"/usr/bin/python3", here + "/dbusmenu_click.py", item.owner, item.path, "Activate"}, environment,
                m_log) != 0) {
            end(pid);
            return failed("could not activate caffeine through its menu");
        }
        settle();
        const bool ok = phase("caffeine", "active", "", withServices({{"caffeine", {pid}}}), true);
        end(pid);
        return ok;
    }

    // The helper as a user's machine has it: installed by the real install script, as pkexec
    // runs it, and started by systemd.
    bool installHelper(User user) {
        std::ifstream in("/nocturo-step/install.sh");
        // The script's text is handed to the shell with -c, and env -i clears the environment
        // first, so the script sees just the variables listed here. PKEXEC_UID tells it which user
        // the helper is installed for.
        std::ostringstream script;
        script << in.rdbuf();
        const auto install = LiveHelper::runProgram(
            {"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "USER=root", "LOGNAME=root",
             "SHELL=/bin/sh", "PKEXEC_UID=" + std::to_string(user.uid), "/bin/sh", "-c", script.str()});
        if (install.exitStatus != 0) return failed("the install script failed: " + install.output);
        // Asks as the user who will run nocturo, so this shows that the helper answers that user
        // and not merely that its unit is running. The main pid is read after this, when the
        // process surely exists.
        if (!waitFor([&] { return LiveHelper::requestAs(user.uid, "ping\n", 2s) == "OK 2\n"; }, 20s))
            return failed("the installed helper does not answer");
        m_helper = mainPid("local.plenor.vigilum.helper.service");
        if (m_helper <= 0) return failed("the helper's unit has no main process");
        return true;
    }

    // The tool's detached holder of the logind lock, as the tool recorded it.
    static pid_t holder() {
        // Stays 0 when the file is missing or holds no number; the caller takes that as no holder.
        std::ifstream in("/run/local.plenor.vigilum.pmset/holder");
        pid_t pid = 0;
        in >> pid;
        return pid;
    }

    // `count` processes of `user` that do nothing (`sleep infinity`), for the growth phase.
    static std::vector<pid_t> idleProcesses(User user, int count) {
        // A fork that fails is left out of the list, so the caller must compare the size with
        // `count`. The children have to be ended with endAll.
        std::vector<pid_t> pids;
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                const int null = open("/dev/null", O_RDWR);
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
                if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(126);
                execl("/usr/bin/sleep", "sleep", "infinity", static_cast<char *>(nullptr));
                _exit(127);
            }
            if (pid > 0) pids.push_back(pid);
        }
        return pids;
    }
    static void endAll(const std::vector<pid_t> &pids) {
        // Signals all of them before waiting for the first, so they end side by side rather than
        // one after another.
        for (const pid_t pid : pids) kill(pid, SIGKILL);
        for (const pid_t pid : pids) waitpid(pid, nullptr, 0);
    }

    bool nocturo() {
        const std::string program = stage + "/bin/nocturo";
        const std::string control = stage + "/bin/nocturoctl";
        // Checked before the helper is installed, so a missing build changes nothing on the
        // system.
        if (access(program.c_str(), X_OK) != 0 || access(control.c_str(), X_OK) != 0)
            return failed("nocturo is not built");
        const User user{test::nobodyUid(), test::nobodyGid()};
        if (!installHelper(user)) return false;
        auto environment = baseEnvironment(homeFor("nocturo", user));

        // Launched as often as a phase has windows, each time until the popover has opened by
        // itself and the tray item is there; the last one stays for the measuring.
        pid_t pid = -1;
        std::vector<double> shownTimes, trayTimes;
        for (int launchNumber = 0; launchNumber < m_options.windows; ++launchNumber) {
            end(pid);
            const auto before = registrations(m_panelLog).size();
            const double launched = monotonicSeconds();
            pid = launch({program}, environment, m_log, user);
            std::optional<double> shown;
            if (!waitFor(
                    [&] {
                        // Keeps the time the window was mapped as well as the fact. Windows
                        // narrower than 200 pixels are ignored.
                        shown = m_display.mappedBy(pid, 200);
                        return shown.has_value();
                    },
                    30s)) {
                end(pid);
                return failed("nocturo opened no popover after its first state");
            }
            if (!waitFor([&] { return registrations(m_panelLog).size() > before; }, 10s)) {
                end(pid);
                return failed("nocturo exported no tray item");
            }
            // Both times come from what was recorded when the event happened, so waiting for the
            // popover before the tray item does not lengthen the tray item's time, whichever came
            // first.
            shownTimes.push_back((*shown - launched) * 1000.0);
            trayTimes.push_back((registrations(m_panelLog).back().at - launched) * 1000.0);
        }
        const Registration item = registrations(m_panelLog).back();
        launchTimes("nocturo", "its tray item", trayTimes);
        launchTimes("nocturo", "its first state (the popover open)", shownTimes);
        // Sitting in the tray: the popover that opened by itself is closed, as a click elsewhere
        // or on the icon closes it.
        if (runToEnd({"/usr/bin/python3", here + "/dbusmenu_click.py", item.owner, item.path, "--activate"}, environment,
                m_log, user) != 0 ||
            !waitFor([&] { return m_display.allUnmapped(pid, 200); }, 10s)) {
            end(pid);
            return failed("the popover did not close on a click on the tray icon");
        }
        settle();
        // Used for both idle phases, so their figures cover the same processes. The extra
        // processes are not a role; what is compared is how nocturo and the helper react to their
        // presence.
        const auto idleRoles = withServices({{"nocturo", {pid}}, {"helper", {m_helper}}});
        bool ok = phase("nocturo", "idle", "in the tray, popover closed, no rules", idleRoles, true);
        if (ok) {
            const auto extra = idleProcesses(user, m_options.extraProcesses);
            if (static_cast<int>(extra.size()) != m_options.extraProcesses) {
                endAll(extra);
                end(pid);
                return failed("could not start the user's extra processes");
            }
            settle();
            ok = phase("nocturo", "idle + 2,000 processes",
                       std::to_string(extra.size()) + " `sleep` processes of the same user", idleRoles, true);
            endAll(extra);
        }

        // A session started by the scripting client, measured while it keeps sleep disabled; a
        // timed one shows its countdown in the icon and tooltip by minutes until its last one.
        const auto sessionPhase = [&](const std::vector<std::string> &start, const std::string &name,
                                      const std::string &note) {
            std::vector<std::string> argv{control};
            argv.insert(argv.end(), start.begin(), start.end());
            // The client runs as the same user and in the same environment as the program. Its
            // success says the request was accepted; whether sleep is really disabled is waited
            // for separately.
            if (runToEnd(argv, environment, m_log, user) != 0) return failed("nocturoctl refused the " + name);
            if (!waitFor([] { return LiveHelper::sleepDisabled() == true; }, 15s))
                return failed("the " + name + " did not disable sleep");
            settle();
            // Read anew for each session, after sleep is known to be disabled, so it names the
            // holder that belongs to this session.
            const pid_t lockHolder = holder();
            if (lockHolder <= 0) return failed("the tool recorded no holder of the logind lock");
            const bool measured = phase(
                "nocturo", name, note,
                withServices({{"nocturo", {pid}}, {"helper", {m_helper}}, {"holder", {lockHolder}}}), true);
            // Runs even when the measuring failed. Waiting for sleep to be enabled again matters
            // for the next session: otherwise its own wait could be satisfied by what this one
            // left behind.
            runToEnd({control, "stop", "session"}, environment, m_log, user);
            waitFor([] { return LiveHelper::sleepDisabled() == false; }, 15s);
            return measured;
        };
        // A phase that failed skips the sessions after it, but control still reaches the end()
        // below, so the program is stopped in either case.
        ok = ok && sessionPhase({"start", "session"}, "indefinite session", "sleep disabled, popover closed") &&
             sessionPhase({"start session for minutes 30"}, "30-minute session",
                          "over a minute from its end, popover closed");
        end(pid);
        return ok;
    }

    Options m_options;
    int m_control;
    // m_log collects the output of all subjects and is printed when one fails; m_panelLog and
    // m_monitorLog are written by other processes and read again at each use.
    std::string m_folder, m_log, m_panelLog, m_monitorLog, m_failure;
    // Declared before m_session, so it is destroyed after it: the session bus goes first, while
    // the display is still there.
    VirtualDisplay m_display;
    std::unique_ptr<test::PrivateBus> m_session;
    pid_t m_monitor = -1;
    // The system bus first, logind second.
    std::vector<pid_t> m_services;
    // Set by installHelper; the roles of nocturo's phases depend on it.
    pid_t m_helper = -1;
};

}  // namespace

int runInside(const Options &options, const std::string &control) {
    // Close-on-exec keeps the launched programs from inheriting the socket, so the other half sees
    // the connection end when this program does.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit into sun_path, closing zero included, as snprintf cuts off whatever is
    // longer.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", control.c_str());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        say("cannot reach the measuring half at " + control + ": " + std::strerror(errno));
        return 1;
    }
    // If the other half goes away, a write then returns an error that can be reported, rather than
    // killing this program without a word.
    signal(SIGPIPE, SIG_IGN);
    // The temporary object is destroyed at the end of this statement, so the display and the
    // session are taken down before the socket is closed.
    const int status = Inside(options, fd).run();
    close(fd);
    return status;
}

}  // namespace nocturo::bench
