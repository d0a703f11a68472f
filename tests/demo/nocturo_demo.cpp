// The headless demonstration of the whole product (run by scripts/demo as root, about two
// minutes): the real application, installed for an ordinary user, sets up the real helper
// through the real install script, keeps the machine awake for a timed session, gives sleep back
// by itself after a crash, gives it back at once at a normal quit, and leaves nothing behind when
// it uninstalls itself. Every step prints what it shows; the exit status is 0 only when every
// check held.
//
// Nothing on the machine changes: the program boots this machine's own systemd in a container
// (harness/systemd_container.h: a fresh root in memory, the machine's /usr read-only) and runs
// the demonstration there, as a step of that boot, so the helper runs under a real systemd and
// takes its lock from a real logind. Only the approval dialog is a stand-in. A screenshot of the
// popover is saved in the build folder.

#include "harness/as_user.h"
#include "harness/desktop_session.h"
#include "harness/live_helper.h"
#include "harness/status_notifier_view.h"
#include "harness/systemd_container.h"
#include "support/desktop_integration.h"

#include <QCoreApplication>

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace nocturo;
using namespace nocturo::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const fs::path standIns = "/run/nocturo-demo";
const std::string installedTool = LiveHelper::installedTool;

// Raised by check() and read by finish(), which turns it into the exit status.
int failures = 0;

// A word for /bin/sh that stands for `text` exactly.
std::string shellWord(const std::string &text) {
    // A quote inside the text closes the word, adds an escaped quote and opens the word again:
    // it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void step(int number, const std::string &title) {
    // Flushed at once, here and in the two functions below, because the approval agent writes to
    // the same output and the lines should stay in order.
    std::printf("\n== %d. %s\n", number, title.c_str());
    std::fflush(stdout);
}
void show(const std::string &line) {
    std::printf("   %s\n", line.c_str());
    std::fflush(stdout);
}
// Hands the condition back, so that a caller can stop where the next lines depend on it; elsewhere
// the failure is counted and the demonstration goes on.
bool check(bool held, const std::string &what) {
    std::printf("   [%s] %s\n", held ? " ok " : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!held) ++failures;
    return held;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// A file that cannot be opened reads as an empty string, so the callers' comparisons and searches
// simply find nothing.
std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void writeFile(const fs::path &path, const std::string &bytes, fs::perms mode) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are written before
    // the mode is set. Setting the mode explicitly makes it independent of the umask.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    fs::permissions(path, mode);
}

// The condition is tested before the clock, so it gets at least one try even with a limit of zero.
// A slow condition can overrun the limit, as the time is looked at between tries. Qt events are
// handled in every round that waits.
bool waitUntil(const std::function<bool()> &done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The setting as the real tool reads it: the installed copy while there is one, else the
// bundle's, else the built one (after the uninstall).
fs::path g_bundle;
// Looked up again at each call, because the setup and the uninstall change which copies exist.
// With no copy left, the installed path is returned, so that the failing run names it.
std::string toolPath() {
    for (const fs::path &tool : {fs::path(installedTool), g_bundle / "libexec" / "nocturo" / "pmset",
                                 fs::path(NOCTURO_STAGE_DIR) / "libexec" / "nocturo" / "pmset"})
        if (access(tool.c_str(), X_OK) == 0) return tool.string();
    return installedTool;
}
// Empty when the tool fails or prints neither value. Callers compare with true or false
// explicitly, and an empty result equals neither, so an unreadable setting cannot pass for normal
// sleep or for disabled sleep.
std::optional<bool> sleepDisabled() {
    const auto run = LiveHelper::runProgram({toolPath(), "-g"});
    if (run.exitStatus != 0) return std::nullopt;
    if (run.output.find("SleepDisabled\t\t1") != std::string::npos) return true;
    if (run.output.find("SleepDisabled\t\t0") != std::string::npos) return false;
    return std::nullopt;
}
std::string settingLine() {
    const std::string tool = toolPath();
    const auto run = LiveHelper::runProgram({tool, "-g"});
    // The first line is the fallback, which shows an error message when the tool printed no
    // setting. If the setting's line has no newline after it, the substring runs to the end of the
    // output.
    std::string line = run.output.substr(0, run.output.find('\n'));
    const auto at = run.output.find("SleepDisabled");
    if (at != std::string::npos) line = run.output.substr(at, run.output.find('\n', at) - at);
    for (auto &c : line)
        if (c == '\t') c = ' ';
    return tool + " -g: " + trimmed(line) +
           (run.exitStatus == 0 ? "" : " (exit " + std::to_string(run.exitStatus) + ")");
}

// Our lock as logind itself lists it, beside the tool's reading.
std::string logindLine() {
    const auto run = LiveHelper::runProgram({"/usr/bin/systemd-inhibit", "--list", "--no-pager", "--no-legend"});
    if (run.exitStatus != 0) return "systemd-inhibit --list failed: " + trimmed(run.output);
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string who, uid, user, pid, comm, what, mode;
        // A line counts when it has at least these six columns, the lock is ours by name and root
        // holds it, as the helper runs as root. Other programs' locks are passed over.
        if (!(words >> who >> uid >> user >> pid >> comm >> what) || who != "Nocturo" || uid != "0") continue;
        // The reason column may hold several words, so the mode is taken as the last word of the
        // line: after "sleep", the words "keeping awake block" give "block".
        for (std::string word; words >> word;) mode = word;
        return "systemd-inhibit --list: " + who + " " + user + " pid " + pid + " (" + comm + ") " + what + " " + mode;
    }
    return "systemd-inhibit --list: no lock of ours";
}
void showSetting(const std::string &when = "") {
    show(settingLine() + (when.empty() ? "" : "   (" + when + ")"));
    show(logindLine());
}

std::string firstLine(const std::vector<std::string> &argv) {
    const auto run = LiveHelper::runProgram(argv);
    return trimmed(run.output.substr(0, run.output.find('\n')));
}

constexpr const char *unitName = "local.plenor.vigilum.helper.service";
// Gives the bare value. For MainPID systemd answers "0" while the service has no main process,
// which helperKilled() relies on.
std::string unitProperty(const char *property) {
    return firstLine({"/usr/bin/systemctl", "show", "-p", property, "--value", unitName});
}

// Windows are told apart by size alone. A change of the popover's size has to be made here too, or
// the steps that wait for it fail and the uninstall step could take the popover for its alert.
bool isPopover(const XWindow &window) {
    return window.width == 430 && window.height == 640;
}

// Runs the steps in order over shared members: the desktop comes from step 2, the paths from step
// 3, and the application and its tray view are replaced at each new launch. The methods therefore
// cannot be reordered freely.
class Demo {
public:
    int run() {
        // The first five steps end the run when they return false, since what follows has nothing
        // to work on without them. From the screenshot on, every step runs even after a failed
        // one, and the failures add up.
        if (!machineOfItsOwn()) return finish();
        if (!desktop()) return finish();
        if (!installForUser()) return finish();
        if (!launchApplication()) return finish();
        if (!setUpAndStartSession()) return finish();
        screenshot();
        helperKilled();
        crashAndRecovery();
        restartAndQuit();
        uninstallEverything();
        return finish();
    }

private:
    int finish() {
        std::printf("\n== %s\n", failures == 0 ? "Every step showed what it should." : "Some steps did not hold.");
        // The application's own output is printed just for a failed run, and it is that of the
        // latest launch.
        if (failures && m_app) std::printf("application output:\n%s\n", m_app->output().c_str());
        return failures == 0 ? 0 : 1;
    }

    // Needs the desktop and the bundle path, so it works from step 4 on. A failing exit status is
    // appended to the text, where the status check and the reader can see it.
    std::string nocturoctl(const std::string &command) {
        const auto run = m_desktop->runAsUser({(m_bundle / "bin" / "nocturoctl").string(), command});
        return trimmed(run.output) + (run.exitStatus == 0 ? "" : " (exit " + std::to_string(run.exitStatus) + ")");
    }
    std::string status() { return nocturoctl("session status"); }

    bool machineOfItsOwn() {
        step(1, "A machine of its own: this computer's systemd, booted in a container");
        show("systemd-nspawn --volatile=yes -D / --boot: a fresh root in memory with this machine's /usr,");
        show("so nothing on this machine changes, and it all disappears when the demonstration ends.");
        // Reads the name of process 1 from the kernel, so the check fails if the program was
        // started with the inside variable set but not under systemd.
        check(trimmed(readFile("/proc/1/comm")) == "systemd", "PID 1 is systemd: " + firstLine({"/usr/bin/systemctl", "--version"}));
        check(fs::is_directory("/run/systemd/system"), "booted with systemd (/run/systemd/system)");
        const auto locks = LiveHelper::runProgram({"/usr/bin/systemd-inhibit", "--list", "--no-pager"});
        check(locks.exitStatus == 0, "logind answers on the system bus: " + trimmed(locks.output));
        show("systemd, the system bus and logind are real: the helper runs as a real systemd service and");
        show("\"sleep disabled\" is a real logind block lock.");

        // There is no desktop to show polkit's dialog: pkexec is replaced by a stand-in that
        // approves. The install script itself is the real one.
        fs::create_directories(standIns);
        fs::permissions(standIns, fs::perms(0755));
        const std::string source = std::string(NOCTURO_SOURCE_DIR) + "/tests/demo/";
        fs::copy_file(source + "polkit_stand_in.py", standIns / "polkit_stand_in.py");
        // The wrapper puts "ask" and the socket path in front of the arguments pkexec was given.
        // The quoted "$@" keeps each of those as one word, so a whole install script passed to
        // /bin/sh -c arrives in one piece.
        writeFile(standIns / "pkexec",
                  "#!/bin/sh\nexec /usr/bin/python3 " + (standIns / "polkit_stand_in.py").string() + " ask " +
                      (standIns / "polkit.sock").string() + " \"$@\"\n",
                  fs::perms(0755));
        fs::permissions(standIns / "polkit_stand_in.py", fs::perms(0755));
        // The bind mount covers the file without writing to /usr, which is read-only here. Without
        // it no setup could be approved, so a failure ends the run.
        if (!check(mount((standIns / "pkexec").c_str(), "/usr/bin/pkexec", nullptr, MS_BIND, nullptr) == 0,
                   "/usr/bin/pkexec is a stand-in"))
            return false;
        show("/usr/bin/pkexec is the one stand-in, for polkit's approval dialog: it approves, and says so");
        show("below. Everything else is the real product on the real system services.");
        return true;
    }

    bool desktop() {
        step(2, "A desktop of its own: Xvfb, a private session bus, a panel stand-in");
        m_desktop = std::make_unique<DesktopSession>();
        const std::string why = m_desktop->start();
        if (!check(why.empty(), "desktop session" + (why.empty() ? "" : ": " + why))) return false;
        show("X server " + m_desktop->displayName() + " (Xvfb 1280x800), session bus " + m_desktop->bus().address());
        show("org.kde.StatusNotifierWatcher on that bus plays the panel, so the tray icon is exported");
        show("as a StatusNotifierItem that this demonstration reads and clicks.");
        // The polkit stand-in's agent listens for the user the application runs as.
        // Its lines go to this program's output, interleaved with the steps.
        m_agent = fork();
        if (m_agent == 0) {
            // Ties the agent's life to this process: the kernel kills it when the demonstration
            // ends, however it ends. The setting is kept across the exec below.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const std::string script = (standIns / "polkit_stand_in.py").string();
            const std::string socket = (standIns / "polkit.sock").string();
            const std::string uid = std::to_string(nobodyUid());
            execl("/usr/bin/python3", "python3", script.c_str(), "serve", socket.c_str(), uid.c_str(),
                  static_cast<char *>(nullptr));
            // Reached when the exec failed. _exit leaves without flushing the parent's copied
            // output buffers or running its destructors.
            _exit(127);
        }
        // The socket file appearing is the sign that the agent is ready. If the fork failed, the
        // first half is false and nothing is waited for.
        return check(m_agent > 0 && waitUntil([] { return fs::exists(standIns / "polkit.sock"); }, 10s),
                     "the polkit stand-in waits for approval requests");
    }

    bool installForUser() {
        step(3, "Installed for the user `nobody`, as scripts/install does");
        const fs::path home = m_desktop->home();
        m_bundle = home / ".local" / "opt" / "nocturo";
        // toolPath() is a free function and cannot see the member, so it gets its own copy. It
        // must be set before the first reading of the setting in step 4.
        g_bundle = m_bundle;
        // The install runs as root, so the data folder and HOME are passed to it explicitly; they
        // point into the home of nobody.
        m_data = home / ".local" / "share";
        const auto run =
            LiveHelper::runProgram({"/usr/bin/cmake", "--install", NOCTURO_BINARY_DIR, "--prefix", m_bundle.string()},
                                   {"NOCTURO_XDG_DATA_DIR=" + m_data.string(), "HOME=" + home.string()});
        if (!check(run.exitStatus == 0, "cmake --install --prefix " + m_bundle.string())) {
            show(run.output);
            return false;
        }
        // Installed as its user would have: everything below the home folder belongs to nobody.
        for (const auto &entry : fs::recursive_directory_iterator(home))
            if (lchown(entry.path().c_str(), nobodyUid(), nobodyGid()) != 0) return check(false, "chown");
        // Kept for step 11, which looks for the same paths after the bundle itself has gone.
        m_outside = desktopIntegrationFiles(m_bundle, {m_data});
        for (const char *program :
             {"bin/nocturo", "bin/nocturoctl", "libexec/nocturo/local.plenor.vigilum.helper", "libexec/nocturo/pmset"})
            check(access((m_bundle / program).c_str(), X_OK) == 0, "bundle: " + (m_bundle / program).string());
        for (const auto &file : m_outside) show("outside, pointing into it: " + file.string());
        // Compares the file name alone, whatever folder the file was written to.
        const auto written = [&](const std::string &name) {
            for (const auto &file : m_outside)
                if (file.filename() == name) return true;
            return false;
        };
        return check(written("local.plenor.Nocturo.desktop") && written("local.plenor.Nocturo.svg") &&
                         written("local.plenor.Nocturo.service"),
                     "desktop entry, icon and activation file written");
    }

    bool launchApplication() {
        step(4, "The real application, started as the ordinary user `nobody`");
        showSetting("before");
        check(sleepDisabled() == false, "sleep is normal before anything runs");
        m_app = m_desktop->launchAsUser({(m_bundle / "bin" / "nocturo").string()});
        if (!check(m_app != nullptr, "nocturo started")) return false;
        m_tray = std::make_unique<StatusNotifierView>();
        if (!check(m_tray->waitForItem(), "its tray item appears on the panel stand-in")) return false;
        show("tray item " + m_tray->service().toStdString() + m_tray->path().toStdString() + ", tooltip \"" +
             m_tray->toolTipTitle().toStdString() + "\"");
        // A miss is counted but does not stop the run, because screenshot() can still open the
        // popover through the tray.
        check(m_desktop->waitForWindow(isPopover, 20s).has_value(),
              "the popover opened by itself after the first state");
        show("nocturoctl session status: " + status());
        return true;
    }

    bool setUpAndStartSession() {
        step(5, "First-run setup through the real install script, and a timed session");
        show("nocturoctl start session for minutes 30");
        show("  -> " + nocturoctl("start session for minutes 30"));
        show("The application finds no helper and runs its setup: pkexec /bin/sh -c <install script>");
        // The limit is long because the whole setup happens within this wait. The result is kept
        // and checked further down, so that the files, the unit and the socket are shown first and
        // help to explain a failure.
        const bool awake = waitUntil([&] { return sleepDisabled() == true; }, 60s);
        check(fs::exists(LiveHelper::markerPath), "the helper wrote its lease marker");
        for (const char *file :
             {"/usr/local/libexec/local.plenor.vigilum.helper", "/usr/local/libexec/local.plenor.vigilum.pmset",
              "/etc/systemd/system/local.plenor.vigilum.helper.service"})
            check(fs::exists(file), std::string("installed: ") + file);
        const std::string unit = readFile("/etc/systemd/system/local.plenor.vigilum.helper.service");
        const auto exec = unit.find("ExecStart=");
        if (exec != std::string::npos) show(unit.substr(exec, unit.find('\n', exec) - exec));
        struct stat socket {};
        show("systemctl is-enabled: " + firstLine({"/usr/bin/systemctl", "is-enabled", unitName}) +
             ", is-active: " + firstLine({"/usr/bin/systemctl", "is-active", unitName}) + ", main pid " +
             unitProperty("MainPID"));
        // The sed expression keeps the number and the word after it from the summary line: "...
        // for x.service: 1.2 OK" is shown as "1.2 OK".
        show("its sandbox, by systemd-analyze security: exposure " +
             firstLine({"/bin/sh", "-c",
                        std::string("/usr/bin/systemd-analyze security --no-pager ") + unitName +
                            " | /usr/bin/sed -n 's/.*Overall exposure level for [^:]*: \\([0-9.]* [A-Z]*\\).*/\\1/p'"}));
        // Each octal digit of the mode becomes a decimal digit, so that the number reads like the
        // octal one: for mode 0640 the sum is 6*100 + 4*10 + 0 = 640, shown as "0640".
        if (stat(LiveHelper::socketPath, &socket) == 0)
            show(std::string(LiveHelper::socketPath) + ": owner uid " + std::to_string(socket.st_uid) + ", mode 0" +
                 std::to_string((socket.st_mode >> 6 & 7) * 100 + (socket.st_mode >> 3 & 7) * 10 +
                                (socket.st_mode & 7)));
        if (!check(awake, "the session disabled sleep")) return false;
        showSetting("during");
        for (int i = 0; i < 3; ++i) {
            show("nocturoctl session status: " + status());
            std::this_thread::sleep_for(1s);
        }
        // Searching backwards from position 0 can match at the very start alone, so this tests for
        // a prefix.
        check(status().rfind("active; session=", 0) == 0, "the status says a session is active");
        return true;
    }

    void screenshot() {
        step(6, "A screenshot of the popover");
        // The popover may still be open from the launch, so it gets a short wait first. Activating
        // the tray item straight away could act on a popover that is already there.
        auto window = m_desktop->waitForWindow(isPopover, 2s);
        if (!window) {
            m_tray->activate();
            window = m_desktop->waitForWindow(isPopover, 10s);
        }
        if (!check(window.has_value(), "the popover is open")) return;
        const std::string path = std::string(NOCTURO_BINARY_DIR) + "/demo/popover.png";
        fs::create_directories(fs::path(path).parent_path());
        const std::string why = m_desktop->screenshot(path, *window);
        // With an error text the left side is already false, and the size of a file that may not
        // exist is not asked for.
        check(why.empty() && fs::file_size(path) > 0, "saved " + path + (why.empty() ? "" : ": " + why));
    }

    void helperKilled() {
        step(7, "The helper killed with SIGKILL under the lease");
        // The old pid is needed below to tell the restarted helper from the killed one.
        const std::string before = unitProperty("MainPID");
        show("systemctl kill --kill-whom=main --signal=SIGKILL " + std::string(unitName) + " (helper pid " + before +
             ")");
        const auto killed = Clock::now();
        LiveHelper::runProgram(
            {"/usr/bin/systemctl", "kill", "--kill-whom=main", "--signal=SIGKILL", unitName});
        // Looked up right after the kill, while systemd still waits out its restart delay. The
        // marker has to be seen here and be missing once the new helper answers; its absence alone
        // would not show that the helper cleaned up.
        const bool marked = fs::exists(LiveHelper::markerPath);
        const bool restarted = waitUntil(
            [&] {
                const std::string now = unitProperty("MainPID");
                // A new pid is not enough, as the process may not serve yet; it must also answer a
                // ping sent as the application's user. The two pid tests come first, so no request
                // is made while the service is down.
                return now != "0" && now != before && LiveHelper::requestAs(nobodyUid(), "ping\n", 2s) == "OK 2\n";
            },
            20s);
        const double after = std::chrono::duration<double>(Clock::now() - killed).count();
        char text[160];
        std::snprintf(text, sizeof text, "systemd restarted it %.1f s later (Restart=always, RestartSec=5), new pid %s",
                      after, unitProperty("MainPID").c_str());
        check(restarted, text);
        check(marked && !fs::exists(LiveHelper::markerPath),
              "it found its lease marker and restored normal sleep before it served");
        showSetting("right after the restart");
        // The application was not restarted, so this depends on its own renewal: 30 s covers one
        // full interval of 20 s with 10 s to spare.
        check(waitUntil([&] { return sleepDisabled() == true; }, 30s),
              "the application's next renewal (every 20 s) took the lease again");
        showSetting();
    }

    void crashAndRecovery() {
        step(8, "The application killed with SIGKILL under the lease");
        m_app->kill();
        const auto killed = Clock::now();
        check(!m_app->running(), "nocturo is gone (SIGKILL); nobody renews the lease now");
        // The helper rewrites its marker at every renewal: its time is the last renewal's.
        struct stat marker {};
        // Read after the application is gone, so no renewal can move the time any more.
        const bool marked = stat(LiveHelper::markerPath, &marker) == 0;
        // Seconds since the epoch with a fraction: 1000 s and 500000000 ns give 1000.5. Without a
        // marker the value is 0, and the check below fails through "marked".
        const double renewed = marked ? static_cast<double>(marker.st_mtim.tv_sec) + marker.st_mtim.tv_nsec / 1e9 : 0;
        // File times are on the wall clock, so the age of the renewal is measured with
        // CLOCK_REALTIME and not with the steady clock used for the waits.
        auto now = [] {
            timespec t{};
            clock_gettime(CLOCK_REALTIME, &t);
            return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
        };
        show("last renewal " + std::to_string(static_cast<int>(now() - renewed)) + " s ago");
        int shown = 0;
        const bool back = waitUntil(
            [&] {
                const auto since = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - killed).count();
                // Prints about every ten seconds although the condition is polled far more often:
                // nothing at 9 s, a line at 10 s, the next one at 20 s.
                if (since >= (shown + 1) * 10) {
                    ++shown;
                    show("+" + std::to_string(since) + " s: " + settingLine() + "; " + logindLine());
                }
                return sleepDisabled() == false;
            },
            80s);
        const double after = now() - renewed;
        char text[128];
        std::snprintf(text, sizeof text, "normal sleep came back by itself %.1f s after the last renewal", after);
        // Counted from the last renewal, not from the kill. If the kill came 12 s after a renewal
        // and sleep returned 49 s later, the result is 61 s and passes. Less than 60 s would mean
        // the lease ended early; the 2 s above leave room for the helper and the polling.
        check(back && marked && after >= 60 && after <= 62, text);
        showSetting("after");
        check(!fs::exists(LiveHelper::markerPath), "the helper removed its lease marker");
    }

    void restartAndQuit() {
        step(9, "A restart, and a normal quit giving sleep back at once");
        m_app = m_desktop->launchAsUser({(m_bundle / "bin" / "nocturo").string()});
        // A new view for the new process, so that waiting for the item does not rest on what the
        // view of the killed one had found.
        m_tray = std::make_unique<StatusNotifierView>();
        if (!check(m_app && m_tray->waitForItem(), "nocturo runs again")) return;
        show("nocturoctl session status: " + status());
        show("nocturoctl start session -> " + nocturoctl("start session"));
        // The helper is still installed from step 5, so no setup has to fit into this wait and its
        // limit is shorter than the one there.
        if (!check(waitUntil([&] { return sleepDisabled() == true; }, 20s), "the new session disabled sleep")) return;
        showSetting();
        show("the tray menu's \"Quit Nocturo\"");
        const QString clicked = m_tray->clickMenuEntry(QStringLiteral("Quit Nocturo"));
        check(clicked.isEmpty(), "clicked" + (clicked.isEmpty() ? std::string() : ": " + clicked.toStdString()));
        const auto exit = m_app->waitForExit(20s);
        // Read directly after the exit, before anything is printed or run. A later reading could
        // not tell a release at quit from a lease that simply ran out.
        const auto reading = sleepDisabled();
        // An empty exit means the application was still running after 20 s; it does not equal 0,
        // so the check fails.
        check(exit == 0, "nocturo quit with status " + (exit ? std::to_string(*exit) : std::string("(still running)")));
        showSetting("read the moment it had exited");
        check(reading == false, "sleep was given back before the process ended");
    }

    void uninstallEverything() {
        step(10, "Uninstall, from the application's own menu");
        m_app = m_desktop->launchAsUser({(m_bundle / "bin" / "nocturo").string()});
        m_tray = std::make_unique<StatusNotifierView>();
        if (!check(m_app && m_tray->waitForItem(), "nocturo runs again")) return;
        // A preference the user saved, so that its removal shows.
        show("nocturoctl set screen awake true -> " + nocturoctl("set screen awake true"));
        // The result is not used. The wait lets the popover open first, so that it is already
        // there when the alert is looked for.
        m_desktop->waitForWindow(isPopover, 20s);
        show("the tray menu's \"Uninstall Nocturo…\", then the alert's default button \"Uninstall\"");
        m_tray->clickMenuEntry(QStringLiteral("Uninstall Nocturo…"));
        // The alert has no size of its own to go by: any window that is not the popover and is
        // larger than 100 by 50 is taken for it.
        const auto alert = m_desktop->waitForWindow(
            [](const XWindow &w) { return !isPopover(w) && w.width > 100 && w.height > 50; }, 20s);
        if (!check(alert.has_value(), "the confirmation alert is shown")) return;
        // One xdotool run does both: --sync waits until the alert has the focus, and the key then
        // goes to the focused window.
        const auto pressed = m_desktop->runAsUser(
            {"/usr/bin/xdotool", "windowfocus", "--sync", std::to_string(alert->id), "key", "Return"});
        check(pressed.exitStatus == 0,
              "Return pressed in the alert" + (pressed.exitStatus ? ": " + pressed.output : ""));
        const auto exit = m_app->waitForExit(60s);
        check(exit == 0, "nocturo removed its helper and quit, status " +
                             (exit ? std::to_string(*exit) : std::string("(still running)")));
        // For an uninstall that hangs, the windows still on screen and a picture of the alert show
        // what it may be waiting for.
        if (!exit) {
            for (const XWindow &window : m_desktop->windows())
                if (window.mapped) show("still shown: \"" + window.name + "\" " + std::to_string(window.width) + "x" +
                                        std::to_string(window.height));
            m_desktop->screenshot(std::string(NOCTURO_BINARY_DIR) + "/demo/after-uninstall.png");
        }

        step(11, "Nothing left behind");
        const fs::path home = m_desktop->home();
        struct Gone {
            std::string what;
            fs::path path;
        };
        std::vector<Gone> gone{{"installed helper", "/usr/local/libexec/local.plenor.vigilum.helper"},
                               {"installed tool", "/usr/local/libexec/local.plenor.vigilum.pmset"},
                               {"systemd unit", "/etc/systemd/system/local.plenor.vigilum.helper.service"},
                               {"state folder (marker, setting)", "/var/lib/local.plenor.vigilum"},
                               {"runtime folder and socket", "/var/run/local.plenor.vigilum"},
                               {"the tool's runtime folder", "/run/local.plenor.vigilum.pmset"},
                               {"the bundle", m_bundle}};
        // The files noted at the install are added, so a new integration file is covered without a
        // change here.
        for (const auto &file : m_outside) gone.push_back({"outside the bundle", file});
        for (const auto &item : gone) {
            std::error_code error;
            // symlink_status looks at the link itself, so a dangling link that was left behind
            // still counts as present. The error code keeps the lookup from throwing.
            check(!fs::exists(fs::symlink_status(item.path, error)), item.what + " gone: " + item.path.string());
        }
        // Together with the bundle's entry above, this shows that it was moved and not deleted.
        check(fs::exists(m_data / "Trash" / "files" / "nocturo"), "the bundle is in the user's Trash");
        const std::string active = firstLine({"/usr/bin/systemctl", "is-active", unitName});
        const auto processes = LiveHelper::runProgram({"/usr/bin/pgrep", "-a", "-f", "local.plenor.vigilum|pmset-holder"});
        // pgrep ends with 1 when nothing matched. Status 0 means a process was found and higher
        // values mean pgrep itself failed, so both fail the check.
        check(active != "active" && processes.exitStatus == 1,
              "no helper process runs (systemctl is-active: " + active + ")" +
                  (processes.exitStatus == 1 ? "" : ": " + trimmed(processes.output)));
        bool prefs = false;
        // Searches the content of every regular file for the preference key, so the check does not
        // depend on the name of the settings file.
        for (const auto &entry : fs::recursive_directory_iterator(home / ".config"))
            if (entry.is_regular_file() && readFile(entry.path()).find("workPreferences.v2") != std::string::npos)
                prefs = true;
        check(!prefs, "the saved preferences (workPreferences.v2) are deleted");
        showSetting();
        check(sleepDisabled() == false, "sleep is normal");
        // Compares with the exact text logindLine() returns when it finds no lock, so the two
        // strings must be changed together. If the listing fails, the text is another one and the
        // check fails too.
        check(logindLine() == "systemd-inhibit --list: no lock of ours", "logind lists no lock of ours");
    }

    pid_t m_agent = -1;
    fs::path m_bundle, m_data;
    std::vector<fs::path> m_outside;
    // Members are destroyed in reverse order: the tray view and the application go before the
    // desktop they run on.
    std::unique_ptr<DesktopSession> m_desktop;
    std::unique_ptr<SessionProcess> m_app;
    std::unique_ptr<StatusNotifierView> m_tray;
};

}  // namespace

// Outside the container: boots it and runs this same program inside as the boot's one step,
// showing its lines as they come.
int bootAndRun() {
    if (const std::string why = SystemdContainer::unavailableReason(); !why.empty()) {
        std::fprintf(stderr, "demo: %s.\n", why.c_str());
        return 1;
    }
    // The resolved path of the running binary, which holds inside the container even if the
    // program was started by a relative path.
    const fs::path self = fs::read_symlink("/proc/self/exe");
    SystemdContainer machine("demo");
    // cmake --install reads the build tree and the screenshot is saved into it.
    machine.writableBuildTree();
    std::printf("Booting this machine's own systemd in a container (machine %s) ...\n", machine.machineName().c_str());
    // The variable tells the inner run to skip the boot. exec replaces the shell, so the step's
    // status is the program's own. The 280 s cover the boot, the demonstration and the power-off
    // together.
    const auto boot = machine.run("NOCTURO_DEMO_INSIDE=1 exec " + shellWord(self.string()) + "\n", 280s, stdout);
    // Covers both a boot that did not end in time and one that ended without a status from the
    // step.
    if (!boot.ended || !boot.stepStatus) {
        std::printf("\n== The demonstration did not finish: %s\n", boot.report().c_str());
        return 1;
    }
    std::printf("(container boot, demonstration and power-off: %.0f s)\n", boot.duration.count() / 1000.0);
    return *boot.stepStatus == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    // waitUntil() handles Qt events and needs an application object for that, so it is created
    // before anything else.
    QCoreApplication application(argc, argv);
    // Output to a pipe would otherwise be held back in large blocks; by lines, it can be shown as
    // the steps happen.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (geteuid() != 0) {
        std::fprintf(stderr, "demo: run this as root (it boots a container and runs the helper as root).\n");
        return 1;
    }
    // Whatever goes wrong ends in a message and a failing status, never in an abort.
    try {
        // The presence of the variable decides, whatever its value.
        if (std::getenv("NOCTURO_DEMO_INSIDE") == nullptr) return bootAndRun();
        return Demo().run();
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "demo: %s\n", failure.what());
    } catch (...) {
        std::fprintf(stderr, "demo: an unexpected failure.\n");
    }
    // Reached after a caught exception; both normal paths return their own status above.
    return 1;
}
