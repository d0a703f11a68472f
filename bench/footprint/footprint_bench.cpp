// The running application's footprint beside two other ways of keeping a Linux machine awake,
// measured the same way in the same run: CPU time, wakeups (context switches) and processes
// started per minute and resident memory, the median of three windows per phase (the helper
// beside the application), idle, while keeping the machine awake and during a timed session, and
// the time from launch to the first state.
//
//   footprint_bench                 three 60-second windows per phase (about twenty minutes)
//   footprint_bench --window 20     shorter windows
//   footprint_bench --smoke         1-second windows: proves the measuring works (CTest)
//
// Subjects, each under Xvfb with a private session bus and a panel stand-in (a
// StatusNotifierWatcher), so tray programs export their item as they would on a desktop:
//   floor      systemd-inhibit --what=sleep:idle:handle-lid-switch ... sleep infinity, against a
//              mock logind on a private system bus (the least a keep-awake can cost)
//   caffeine   Debian's caffeine-indicator, idle and after its menu's "Activate"
//   nocturo    the built application as `nobody`, idle and during a session started with
//              nocturoctl, against the real helper in a private mount namespace
//
// Run as root (the namespace and the helper need it). Goals for nocturo: under 0.1 % of one core
// idle and during a session, under 60 MB resident, launch to first state under 300 ms.

#include "harness/as_user.h"
#include "harness/live_helper.h"
#include "harness/private_bus.h"
#include "process_footprint.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace nocturo;
using namespace nocturo::bench;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

const std::string stage = NOCTURO_STAGE_DIR;
const std::string here = NOCTURO_BENCH_DIR;

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool waitFor(const std::function<bool()> &done, milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (auto &s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts argv with exactly `environment`; the child dies with this program. Standard output and
// error go to `log`.
pid_t launch(std::vector<std::string> argv, std::vector<std::string> environment, const std::string &log,
             std::optional<uid_t> asUser = std::nullopt, std::optional<gid_t> asGroup = std::nullopt) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    if (asUser) {
        if (setgroups(0, nullptr) != 0 || setgid(*asGroup) != 0 || setuid(*asUser) != 0) _exit(126);
    }
    auto args = pointers(argv);
    auto envp = pointers(environment);
    execve(args[0], args.data(), envp.data());
    _exit(127);
}

void end(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    const auto limit = Clock::now() + 5s;
    int status = 0;
    while (Clock::now() < limit) {
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

int run(std::vector<std::string> argv, std::vector<std::string> environment, const std::string &log,
        std::optional<uid_t> asUser = std::nullopt, std::optional<gid_t> asGroup = std::nullopt) {
    const pid_t pid = launch(std::move(argv), std::move(environment), log, asUser, asGroup);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Xvfb on a free display, and a watcher of the windows programs map on it (the popover that
// opens once the application has read its first state).
class VirtualDisplay {
public:
    ~VirtualDisplay() {
        m_stop = true;
        if (m_watcher.joinable()) m_watcher.join();
        end(m_xvfb);
    }

    std::string start(const std::string &log) {
        int fds[2];
        if (pipe(fds) != 0) return "no pipe";
        m_xvfb = fork();
        if (m_xvfb == 0) {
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
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return "Xvfb did not start (see " + log + ")";
        m_display = ":" + number;
        m_connection = xcb_connect(m_display.c_str(), nullptr);
        if (xcb_connection_has_error(m_connection)) return "cannot connect to " + m_display;
        xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, screen->root, XCB_CW_EVENT_MASK, &mask);
        const char name[] = "_NET_WM_PID";
        auto *atom =
            xcb_intern_atom_reply(m_connection, xcb_intern_atom(m_connection, 0, sizeof name - 1, name), nullptr);
        m_pidAtom = atom ? atom->atom : xcb_atom_t{XCB_ATOM_NONE};
        free(atom);
        xcb_flush(m_connection);
        m_watcher = std::thread([this] { watch(); });
        return {};
    }

    const std::string &display() const { return m_display; }

    // Whether every window `pid` mapped at least `minWidth` wide is unmapped again.
    bool allUnmapped(pid_t pid, int minWidth) {
        std::lock_guard lock(m_mutex);
        for (const auto &map : m_maps)
            if (map.pid == pid && map.width >= minWidth && !map.unmapped) return false;
        return true;
    }

    // When `pid` first mapped a window at least `minWidth` wide (monotonic seconds).
    std::optional<double> mappedBy(pid_t pid, int minWidth) {
        std::lock_guard lock(m_mutex);
        for (const auto &map : m_maps)
            if (map.pid == pid && map.width >= minWidth) return map.at;
        return std::nullopt;
    }

private:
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
            timeval tick{0, 20000};
            select(fd + 1, &set, nullptr, nullptr, &tick);
            while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
                if ((event->response_type & 0x7f) == XCB_UNMAP_NOTIFY) {
                    const auto window = reinterpret_cast<xcb_unmap_notify_event_t *>(event)->window;
                    std::lock_guard lock(m_mutex);
                    for (auto &map : m_maps)
                        if (map.window == window) map.unmapped = true;
                }
                if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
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
                        if (xcb_get_property_value_length(property) == 4)
                            map.pid = static_cast<pid_t>(*static_cast<uint32_t *>(xcb_get_property_value(property)));
                        free(property);
                    }
                    std::lock_guard lock(m_mutex);
                    m_maps.push_back(map);
                }
                free(event);
            }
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

// The panel stand-in's registrations: "registered <sender> <path> <monotonic seconds>".
struct Registration {
    std::string sender, path;
    double at = 0;
};

std::vector<Registration> registrations(const std::string &log) {
    std::vector<Registration> out;
    std::ifstream in(log);
    std::string word;
    Registration r;
    while (in >> word)
        if (word == "registered" && in >> r.sender >> r.path >> r.at) out.push_back(r);
    return out;
}

struct Row {
    std::string subject, phase;
    WindowFigures figures;
    std::optional<double> launchMs;
    std::string launchWhat;
    std::string note;
};

std::string megabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", bytes / (1024.0 * 1024.0));
    return text;
}

void print(const std::vector<Row> &rows, milliseconds window) {
    std::printf("\nmedians of %d windows of %.0f s per phase (wakeups and started: low-high); CPU counts the "
                "program and every process it started\n\n",
                rows.empty() ? 0 : rows.front().figures.windows, std::chrono::duration<double>(window).count());
    std::printf("%-10s %-8s %12s %9s %17s %15s %9s %9s %9s %6s  %s\n", "subject", "phase", "CPU s/min", "% core",
                "wakeups/min", "started/min", "RSS MB", "RSS max", "PSS MB", "procs", "launch");
    for (const auto &row : rows) {
        const auto &f = row.figures;
        std::string launch = "-";
        if (row.launchMs) {
            char text[64];
            std::snprintf(text, sizeof text, "%.0f ms to %s", *row.launchMs, row.launchWhat.c_str());
            launch = text;
        }
        std::string started = "?";
        if (f.processesStarted) {
            char text[48];
            std::snprintf(text, sizeof text, "%.1f (%.0f-%.0f)", f.startedPerMinute(), f.startedLow, f.startedHigh);
            started = text;
        }
        char wakeups[48];
        std::snprintf(wakeups, sizeof wakeups, "%.1f (%.0f-%.0f)", f.switchesPerMinute(), f.switchesLow, f.switchesHigh);
        std::printf("%-10s %-8s %12.4f %9.4f %17s %15s %9s %9s %9s %6d  %s%s%s\n", row.subject.c_str(),
                    row.phase.c_str(), f.cpuSecondsPerMinute(), f.percentOfOneCore(), wakeups, started.c_str(),
                    megabytes(f.rssMeanBytes).c_str(),
                    megabytes(static_cast<double>(f.rssMaxBytes)).c_str(), megabytes(f.pssMeanBytes).c_str(),
                    f.processesMax, launch.c_str(), row.note.empty() ? "" : "  ", row.note.c_str());
    }
}

struct Options {
    milliseconds window = 60s;
    int windows = 3;  // per phase; the table gives their medians
    milliseconds settle = 5s;
    bool smoke = false;
};

class Bench {
public:
    explicit Bench(Options options) : m_options(options) {}

    int run() {
        char pattern[] = "/tmp/nocturo-footprint-XXXXXX";
        if (!mkdtemp(pattern)) return fail("no temporary folder");
        m_folder = pattern;
        chmod(m_folder.c_str(), 0755);
        m_log = m_folder + "/programs.log";

        if (geteuid() != 0) return fail("run as root: the helper runs in a private mount namespace");
        if (const auto why = test::LiveHelper::prepareInstallation(); !why.empty()) return fail(why);
        if (const auto why = m_display.start(m_folder + "/xvfb.log"); !why.empty()) return fail(why);
        setenv("DISPLAY", m_display.display().c_str(), 1);

        m_session = std::make_unique<test::PrivateBus>(test::PrivateBusOptions{.folder = m_folder + "/session"});
        m_system = std::make_unique<test::PrivateBus>(
            test::PrivateBusOptions{.kind = test::BusKind::system, .folder = m_folder + "/system"});
        if (const auto why = m_session->start(); !why.empty()) return fail(why);
        if (const auto why = m_system->start(); !why.empty()) return fail(why);
        m_panelLog = m_folder + "/panel.log";
        if (const auto why = m_session->startService(
                {"/usr/bin/python3", std::string(NOCTURO_SOURCE_DIR) + "/tests/harness/fake_status_notifier_watcher.py",
                 m_panelLog},
                "org.kde.StatusNotifierWatcher");
            !why.empty())
            return fail("panel stand-in: " + why);
        if (const auto why = m_system->startMock({"--system", "--template", "logind"}, "org.freedesktop.login1");
            !why.empty())
            return fail("mock logind: " + why);

        bool ok = floor() && caffeine() && nocturo();
        print(m_rows, m_options.window);
        if (!ok) {
            std::fprintf(stderr, "\nfootprint: %s\nprograms' output: %s\n", m_failure.c_str(), m_log.c_str());
            return 1;
        }
        goals();
        std::error_code error;
        return 0;
    }

private:
    int fail(const std::string &why) {
        std::fprintf(stderr, "footprint: %s\n", why.c_str());
        return 1;
    }
    bool failed(const std::string &why) {
        m_failure = why;
        return false;
    }

    std::vector<std::string> baseEnvironment(const std::string &home) const {
        return {"PATH=/usr/local/bin:/usr/bin:/bin",
                "HOME=" + home,
                "DISPLAY=" + m_display.display(),
                m_session->environmentEntry(),
                m_system->environmentEntry(),
                "LANG=C.UTF-8",
                "NO_AT_BRIDGE=1",
                "XDG_RUNTIME_DIR=" + home + "/run"};
    }

    std::string homeFor(const std::string &name, uid_t owner, gid_t group) {
        const std::string home = m_folder + "/home-" + name;
        mkdir(home.c_str(), 0700);
        mkdir((home + "/run").c_str(), 0700);
        chown(home.c_str(), owner, group);
        chown((home + "/run").c_str(), owner, group);
        return home;
    }

    void settle() { std::this_thread::sleep_for(m_options.settle); }

    bool floor() {
        auto environment = baseEnvironment(homeFor("floor", 0, 0));
        const pid_t pid = launch({"/usr/bin/systemd-inhibit", "--what=sleep:idle:handle-lid-switch", "--who=footprint",
                                  "--why=floor", "--mode=block", "/usr/bin/sleep", "infinity"},
                                 environment, m_log);
        // The lock is held once sleep runs under systemd-inhibit.
        if (!waitFor([&] { return readTree(pid) && readTree(pid)->processes == 2; }, 10s))
            return failed("systemd-inhibit did not take its lock");
        settle();
        m_rows.push_back({"floor", "held", measureWindows(pid, m_options.window, m_options.windows), {}, {}, "systemd-inhibit + sleep"});
        end(pid);
        return true;
    }

    bool caffeine() {
        auto environment = baseEnvironment(homeFor("caffeine", 0, 0));
        // On a loaded machine caffeine-indicator has been seen to start without a bus connection
        // (a GLib critical, and no tray item ever): a second start is still a fair comparison,
        // and its launch time is the one of the start that worked.
        pid_t pid = -1;
        double launched = 0;
        for (int attempt = 1;; ++attempt) {
            const auto before = registrations(m_panelLog).size();
            launched = monotonicSeconds();
            pid = launch({"/usr/bin/caffeine-indicator"}, environment, m_log);
            if (waitFor([&] { return registrations(m_panelLog).size() > before; }, 30s)) break;
            end(pid);
            if (attempt == 2) return failed("caffeine-indicator exported no tray item");
        }
        const Registration item = registrations(m_panelLog).back();
        settle();
        m_rows.push_back(
            {"caffeine", "idle", measureWindows(pid, m_options.window, m_options.windows), (item.at - launched) * 1000.0, "tray item", ""});
        // Its menu's first entry switches the inhibition on, as a click in the panel would.
        if (::run({"/usr/bin/python3", here + "/dbusmenu_click.py", item.sender, item.path, "Activate"}, environment,
                  m_log) != 0) {
            end(pid);
            return failed("could not activate caffeine through its menu");
        }
        settle();
        m_rows.push_back({"caffeine", "active", measureWindows(pid, m_options.window, m_options.windows), {}, {}, ""});
        end(pid);
        return true;
    }

    bool nocturo() {
        const std::string program = stage + "/bin/nocturo";
        const std::string control = stage + "/bin/nocturoctl";
        if (access(program.c_str(), X_OK) != 0 || access(control.c_str(), X_OK) != 0) {
            m_rows.push_back({"nocturo", "-", {}, {}, {}, "not built yet"});
            return true;
        }
        const uid_t user = test::nobodyUid();
        const gid_t group = test::nobodyGid();
        test::LiveHelper helper(user);
        if (!helper.start()) return failed("the helper did not start: " + helper.standardError());
        auto environment = baseEnvironment(homeFor("nocturo", user, group));

        const auto before = registrations(m_panelLog).size();
        const double launched = monotonicSeconds();
        const pid_t pid = launch({program}, environment, m_log, user, group);
        std::optional<double> shown;
        if (!waitFor(
                [&] {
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
        const Registration item = registrations(m_panelLog).back();
        char text[64];
        std::snprintf(text, sizeof text, "tray item after %.0f ms; popover closed", (item.at - launched) * 1000.0);
        const std::string note = text;
        // Sitting in the tray: the popover that opened by itself is closed, as a click elsewhere
        // or on the icon closes it.
        if (::run({"/usr/bin/python3", here + "/dbusmenu_click.py", item.sender, item.path, "--activate"}, environment,
                  m_log, user, group) != 0 ||
            !waitFor([&] { return m_display.allUnmapped(pid, 200); }, 10s)) {
            end(pid);
            return failed("the popover did not close on a click on the tray icon");
        }
        settle();
        std::string idleNote = note;
        WindowFigures helperIdle;
        std::thread helperWindow([&] { helperIdle = measureWindows(helper.pid(), m_options.window, m_options.windows); });
        const WindowFigures idle = measureWithThreads(pid, idleNote);
        helperWindow.join();
        m_rows.push_back({"nocturo", "idle", idle, (*shown - launched) * 1000.0, "popover", idleNote});
        m_rows.push_back({"helper", "idle", helperIdle, {}, {}, "local.plenor.vigilum.helper and its tool runs"});

        // A session started by the scripting client, measured while it keeps sleep disabled; a
        // timed one shows its countdown in the icon and tooltip by minutes until its last one.
        const auto sessionPhase = [&](const std::vector<std::string> &start, const std::string &phase,
                                      std::string note) {
            std::vector<std::string> argv{control};
            argv.insert(argv.end(), start.begin(), start.end());
            if (::run(argv, environment, m_log, user, group) != 0)
                return failed("nocturoctl refused the " + phase + " session");
            if (!waitFor([] { return test::LiveHelper::sleepDisabled() == true; }, 15s))
                return failed("the " + phase + " session did not disable sleep");
            settle();
            WindowFigures helperFigures;
            std::thread helperWindow(
                [&] { helperFigures = measureWindows(helper.pid(), m_options.window, m_options.windows); });
            const WindowFigures figures = measureWithThreads(pid, note);
            helperWindow.join();
            m_rows.push_back({"nocturo", phase, figures, {}, {}, note});
            m_rows.push_back({"helper", phase, helperFigures, {}, {}, "renewals every 20 s"});
            ::run({control, "stop", "session"}, environment, m_log, user, group);
            waitFor([] { return test::LiveHelper::sleepDisabled() == false; }, 15s);
            return true;
        };
        if (!sessionPhase({"start", "session"}, "session", "sleep disabled; popover closed") ||
            !sessionPhase({"start session for minutes 30"}, "timed", "30-minute session; popover closed")) {
            end(pid);
            return false;
        }
        end(pid);
        m_nocturoMeasured = true;
        return true;
    }

    // The window, with the CPU time of each thread (and of the tools it ran) in the row's note.
    WindowFigures measureWithThreads(pid_t pid, std::string &note) {
        const auto before = threadSeconds(pid);
        const double childrenBefore = readTree(pid) ? readTree(pid)->cpuSeconds : 0;
        double threadsBefore = 0;
        for (const auto &[name, seconds] : before) threadsBefore += seconds;
        const WindowFigures figures = measureWindows(pid, m_options.window, m_options.windows);
        double threadsAfter = 0;
        std::string parts;
        for (const auto &[name, seconds] : threadSeconds(pid)) {
            threadsAfter += seconds;
            double was = 0;
            for (const auto &[oldName, oldSeconds] : before)
                if (oldName == name) was = oldSeconds;
            if (seconds - was > 0) {
                char text[96];
                std::snprintf(text, sizeof text, "%s %.2f s; ", name.c_str(), seconds - was);
                parts += text;
            }
        }
        const double children =
            (readTree(pid) ? readTree(pid)->cpuSeconds : 0) - childrenBefore - (threadsAfter - threadsBefore);
        char text[64];
        std::snprintf(text, sizeof text, "tools it ran %.2f s", children > 0 ? children : 0.0);
        note += "; threads: " + parts + text;
        return figures;
    }

    void goals() {
        if (!m_nocturoMeasured) return;
        std::printf("\ngoals for nocturo:\n");
        for (const auto &row : m_rows) {
            if (row.subject != "nocturo") continue;
            const auto &f = row.figures;
            std::printf("  %-8s CPU %.4f %% of one core (goal < 0.1): %s; RSS max %s MB (goal < 60): %s\n",
                        row.phase.c_str(), f.percentOfOneCore(), f.percentOfOneCore() < 0.1 ? "met" : "MISSED",
                        megabytes(static_cast<double>(f.rssMaxBytes)).c_str(),
                        f.rssMaxBytes < 60ull * 1024 * 1024 ? "met" : "MISSED");
            if (row.launchMs)
                std::printf("  launch to first state %.0f ms (goal < 300): %s\n", *row.launchMs,
                            *row.launchMs < 300 ? "met" : "MISSED");
        }
        if (m_options.smoke) std::printf("  (smoke windows are too short for these figures to mean much)\n");
    }

    Options m_options;
    std::string m_folder, m_log, m_panelLog, m_failure;
    VirtualDisplay m_display;
    std::unique_ptr<test::PrivateBus> m_session, m_system;
    std::vector<Row> m_rows;
    bool m_nocturoMeasured = false;
};

}  // namespace

int main(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--smoke") {
            options.smoke = true;
            options.window = 1s;
            options.settle = 1s;
        } else if (argument == "--window" && i + 1 < argc) {
            options.window = milliseconds(static_cast<long>(std::atof(argv[++i]) * 1000));
        } else {
            std::fprintf(stderr, "usage: footprint_bench [--smoke | --window SECONDS]\n");
            return 64;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    return Bench(options).run();
}
