// The running application's footprint beside two other ways of keeping a Linux machine awake,
// measured the same way in the same run, on the path a Debian laptop takes: a real systemd,
// system bus and logind, the helper installed by the real install script and run by systemd,
// "sleep disabled" a real logind block lock held by the tool's detached holder.
//
//   footprint_bench                 three 60-second windows per phase (about twenty-five minutes)
//   footprint_bench --window 20     shorter windows
//   footprint_bench --smoke         1-second windows: proves every figure is measured (CTest)
//
// Subjects, each under Xvfb with a private session bus and a panel stand-in (a
// StatusNotifierWatcher), so tray programs export their item as they would on a desktop:
//   floor      systemd-inhibit --what=sleep:idle:handle-lid-switch ... sleep infinity (the least
//              a keep-awake can cost)
//   caffeine   Debian's caffeine-indicator, idle and after its menu's "Activate"
//   nocturo    the built application as `nobody`: idle in the tray, idle beside 2,000 more
//              processes of its user, an indefinite and a 30-minute session started with
//              nocturoctl; beside it the helper, the holder, and the system bus and logind
//
// Figures per minute, the median of three windows with the lowest and highest: wakeups (context
// switches of every thread), processes started (the kernel's process events), CPU (the
// scheduler's nanosecond count), tray signals (a monitor on the session bus); and resident
// memory and the time from launch to the first state.
//
// How: this machine's own systemd is booted in a container (harness/systemd_container.h) and
// this program runs inside it as the boot's step, starting and driving the programs. The
// measuring stays out here, in the machine's first pid namespace, where the kernel's process
// events can be had; the two halves speak over a Unix socket in a folder bound into the
// container (control_line.h). Run as root.

#include "control_line.h"
#include "footprint_inside.h"
#include "process_footprint.h"

#include "harness/as_user.h"
#include "harness/systemd_container.h"
#include "install/helper_installer.h"

#include <QCryptographicHash>
#include <QFile>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace nocturo;
using namespace nocturo::bench;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr const char *controlInside = "/nocturo-footprint/control.sock";

// What pkexec would be handed for the install: the real script, for the built helper and tool.
std::string installCommand(uid_t user) {
    const fs::path libexec = fs::path(NOCTURO_STAGE_DIR) / "libexec" / "nocturo";
    const auto digest = [](const fs::path &file) {
        QFile in(QString::fromStdString(file.string()));
        if (!in.open(QIODevice::ReadOnly)) return QString();
        return QString::fromLatin1(QCryptographicHash::hash(in.readAll(), QCryptographicHash::Sha256).toHex());
    };
    const fs::path helper = libexec / "local.plenor.vigilum.helper", tool = libexec / "pmset";
    const QString script = HelperInstaller::installScript(
        QString::fromStdString(helper.string()), digest(helper), QString::fromStdString(tool.string()), digest(tool),
        QString::fromLatin1(
            HelperInstaller::jobDescription(user, HelperInstaller::documentationFor(InstallLayout{NOCTURO_STAGE_DIR}))
                .toUtf8()
                .toBase64()));
    return HelperInstaller::authorizationSource(script, QString::fromUtf8(HelperInstaller::installPrompt))
        .toStdString();
}

std::string linkTarget(const std::string &path) {
    char buffer[256];
    const ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

// The pid, in this namespace, of the process that is `inner` in pid namespace `ns`.
std::optional<pid_t> hostPid(pid_t inner, const std::string &ns) {
    for (const auto &entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (linkTarget("/proc/" + name + "/ns/pid") != ns) continue;
        std::ifstream status("/proc/" + name + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("NSpid:", 0) != 0) continue;
            const auto last = line.find_last_of(" \t");
            if (std::atoi(line.c_str() + last + 1) == inner) return static_cast<pid_t>(std::atoi(name.c_str()));
            break;
        }
    }
    return std::nullopt;
}

struct PhaseRecord {
    std::string subject, phase, note;
    PhaseFigures figures;
    std::optional<Spread> tray;  // tray signals per minute
    std::vector<double> trayByWindow;
};

struct Launch {
    std::string subject, what;
    Spread milliseconds;  // of several launches
};

std::string spread(const Spread &s, const char *format) {
    char median[32], low[32], high[32];
    std::snprintf(median, sizeof median, format, s.median);
    std::snprintf(low, sizeof low, format, s.low);
    std::snprintf(high, sizeof high, format, s.high);
    if (std::string(low) == high) return median;
    return std::string(median) + " (" + low + "–" + high + ")";
}

std::string number(double value, const char *format) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

class Outside {
public:
    explicit Outside(Options options) : m_options(options) {}

    int run(const std::string &arguments) {
        if (geteuid() != 0) return fail("run as root: it boots a container and installs the helper there");
        if (const auto why = test::SystemdContainer::unavailableReason(); !why.empty()) return fail(why);
        test::SystemdContainer machine("footprint");
        machine.keep("/nocturo-footprint");
        // What desktop programs read at start from the machine's /etc, which the container's
        // fresh root lacks: without the font configuration they would find no fonts (caffeine
        // used half its memory), and without the font cache the first one to draw text would
        // build one and be charged for it.
        for (const char *path : {"/etc/fonts", "/etc/xdg", "/etc/gtk-3.0", "/var/cache/fontconfig"})
            if (fs::exists(path)) machine.bindReadOnly(path);
        machine.addStepFile("install.sh", installCommand(test::nobodyUid()));
        const std::string socketPath = (machine.keptFolder("/nocturo-footprint") / "control.sock").string();
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (socketPath.size() >= sizeof address.sun_path) return fail("the control socket's path is too long");
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(listener, 1) != 0)
            return fail(std::string("no control socket: ") + std::strerror(errno));

        const fs::path self = fs::read_symlink("/proc/self/exe");
        // Every phase's windows and settling, the programs' start-up, and room for a loaded machine.
        const auto limit = std::chrono::duration_cast<std::chrono::seconds>(
            (m_options.window * m_options.windows + m_options.settle) * 8 + 240s);
        std::fprintf(stderr, "footprint: booting this machine's systemd in a container (%s)\n",
                     machine.machineName().c_str());
        std::atomic<bool> ended = false;
        test::SystemdContainer::Boot boot;
        std::thread container([&] {
            boot = machine.run("NOCTURO_FOOTPRINT_CONTROL=" + std::string(controlInside) + " exec '" + self.string() +
                                   "' " + arguments + "\n",
                               limit, stderr);
            ended = true;
        });
        bool finished = false;
        int connection = -1;
        while (!ended && connection < 0) {
            pollfd ready{listener, POLLIN, 0};
            if (poll(&ready, 1, 200) > 0) connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (connection >= 0) {
            finished = serve(connection);
            close(connection);
        }
        container.join();
        close(listener);
        print();
        if (!boot.passed() || !finished) {
            std::fprintf(stderr, "\nfootprint: %s\n%s\n", m_failure.empty() ? "the run did not finish" : m_failure.c_str(),
                         boot.passed() ? "" : boot.report().c_str());
            return 1;
        }
        goals();
        if (const auto missing = unmeasured(); !missing.empty()) return fail("not measured: " + missing);
        return 0;
    }

private:
    int fail(const std::string &why) {
        std::fprintf(stderr, "footprint: %s\n", why.c_str());
        return 1;
    }

    // Answers the inside half until it ends; true when it ended well.
    bool serve(int connection) {
        ucred peer{};
        socklen_t size = sizeof peer;
        if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
        const std::string ns = linkTarget("/proc/" + std::to_string(peer.pid) + "/ns/pid");
        while (const auto line = readLine(connection)) {
            const auto parts = fields(*line);
            if (parts.empty()) continue;
            if (parts[0] == "end") return sendLine(connection, "ok");
            if (parts[0] == "fail") {
                m_failure = parts.size() > 1 ? parts[1] : "the inside half failed";
                sendLine(connection, "ok");
                return false;
            }
            if (parts[0] == "launch" && parts.size() >= 4) {
                std::vector<double> times;
                for (std::size_t i = 3; i < parts.size(); ++i) times.push_back(std::atof(parts[i].c_str()));
                m_launches.push_back({parts[1], parts[2], spreadOf(times)});
                sendLine(connection, "ok");
            } else if (parts[0] == "tray" && parts.size() >= 3) {
                for (auto &record : m_phases) {
                    if (record.subject != parts[1] || record.phase != parts[2]) continue;
                    for (std::size_t i = 3; i < parts.size() && i - 3 < record.figures.windows.size(); ++i) {
                        const auto &[from, to] = record.figures.windows[i - 3];
                        record.trayByWindow.push_back(std::atof(parts[i].c_str()) * 60.0 / (to - from));
                    }
                    record.tray = spreadOf(record.trayByWindow);
                }
                sendLine(connection, "ok");
            } else if (parts[0] == "measure" && parts.size() >= 5) {
                std::vector<Role> roles;
                std::string missing;
                for (std::size_t i = 4; i < parts.size(); ++i) {
                    const auto equals = parts[i].find('=');
                    Role role{parts[i].substr(0, equals), {}};
                    for (const auto &pid : fields(parts[i].substr(equals + 1), ',')) {
                        if (const auto host = hostPid(std::atoi(pid.c_str()), ns))
                            role.roots.push_back(*host);
                        else
                            missing = role.name + " (pid " + pid + " in the container)";
                    }
                    roles.push_back(role);
                }
                if (!missing.empty()) {
                    sendLine(connection, "failed\tno such process: " + missing);
                    continue;
                }
                PhaseRecord record{parts[1], parts[2], parts[3], measurePhase(roles, m_options.window, m_options.windows), {}, {}};
                std::string answer = "windows";
                for (const auto &[from, to] : record.figures.windows)
                    answer += "\t" + number(from, "%.6f") + "\t" + number(to, "%.6f");
                m_phases.push_back(record);
                sendLine(connection, answer);
            } else {
                sendLine(connection, "failed\tunknown request");
            }
        }
        m_failure = "the inside half went away";
        return false;
    }

    std::string launchOf(const std::string &subject, bool first) const {
        std::string text;
        for (const auto &launch : m_launches)
            if (launch.subject == subject)
                text += (text.empty() ? "" : ", ") + spread(launch.milliseconds, "%.0f") + " ms to " + launch.what;
        return first ? text : "";
    }

    void print() const {
        std::printf("\nmedians of %d windows of %.0f s per phase, per minute, with the lowest and highest "
                    "(one figure where they are equal)\n\n",
                    m_options.windows, std::chrono::duration<double>(m_options.window).count());
        std::printf("| subject | phase | wakeups/min | started/min | CPU ms/min | tray signals/min | resident MB | launch |\n");
        std::printf("|---|---|---|---|---|---|---|---|\n");
        std::map<std::string, bool> shown;
        for (const auto &record : m_phases) {
            for (const auto &role : record.figures.roles) {
                const bool subject = role.name == record.subject;
                std::string started = role.started ? spread(*role.started, "%.0f") : "?";
                std::string tray = subject && record.tray ? spread(*record.tray, "%.0f") : "";
                if (subject && !record.tray && record.subject != "floor") tray = "?";
                std::string resident = number(static_cast<double>(role.rssMaxBytes) / (1024.0 * 1024.0), "%.1f");
                if (!role.survived) resident += " (ended during the window)";
                const bool first = subject && !shown[record.subject];
                if (subject) shown[record.subject] = true;
                std::printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", role.name.c_str(),
                            subject ? record.phase.c_str() : "″", spread(role.wakeups, "%.0f").c_str(), started.c_str(),
                            spread(role.cpuMilliseconds, role.cpuMilliseconds.high < 10 ? "%.2f" : "%.1f").c_str(),
                            tray.c_str(), resident.c_str(), launchOf(record.subject, first).c_str());
            }
        }
        std::printf("\nwhere the wakeups come from (per thread, wakeups/min and CPU ms/min over all windows):\n");
        for (const auto &record : m_phases) {
            if (record.subject != "nocturo") continue;
            for (const auto &role : record.figures.roles) {
                if (role.name == "system bus + logind") continue;
                std::vector<std::pair<double, std::string>> threads;
                for (const auto &[name, counts] : role.threadsPerMinute)
                    if (counts.first >= 0.05)
                        threads.emplace_back(counts.first, name + " " + number(counts.first, "%.1f") + " / " +
                                                               number(counts.second, "%.2f"));
                std::sort(threads.rbegin(), threads.rend());
                std::string text;
                for (const auto &[count, part] : threads) text += (text.empty() ? "" : "; ") + part;
                std::printf("  %-24s %-8s %s\n", record.phase.c_str(), role.name.c_str(),
                            text.empty() ? "none" : text.c_str());
            }
        }
    }

    const PhaseRecord *find(const std::string &subject, const std::string &phase) const {
        for (const auto &record : m_phases)
            if (record.subject == subject && record.phase == phase) return &record;
        return nullptr;
    }
    // The median over the windows of the roles' figure added window by window.
    static std::optional<Spread> sum(const PhaseRecord *record, const std::vector<std::string> &names,
                                     std::vector<double> RoleFigures::*figure) {
        if (!record) return std::nullopt;
        std::vector<double> totals(record->figures.windows.size(), 0);
        for (const auto &role : record->figures.roles) {
            if (std::find(names.begin(), names.end(), role.name) == names.end()) continue;
            const auto &values = role.*figure;
            if (values.size() != totals.size()) return std::nullopt;
            for (std::size_t i = 0; i < totals.size(); ++i) totals[i] += values[i];
        }
        return spreadOf(totals);
    }

    void goals() const {
        std::printf("\ngoals for nocturo (medians of the windows, the programs added window by window):\n");
        const auto line = [](const std::string &what, const std::optional<Spread> &value, double goal,
                             const char *format, const std::string &goalText) {
            if (!value) {
                std::printf("  %-58s not measured\n", what.c_str());
                return;
            }
            std::printf("  %-58s %s (goal %s): %s\n", what.c_str(), number(value->median, format).c_str(),
                        goalText.c_str(), value->median <= goal ? "met" : "MISSED");
        };
        const auto *idle = find("nocturo", "idle");
        const auto *crowded = find("nocturo", "idle + 2,000 processes");
        const auto *session = find("nocturo", "indefinite session");
        const auto *timed = find("nocturo", "30-minute session");
        const std::vector<std::string> pair{"nocturo", "helper"}, three{"nocturo", "helper", "holder"};
        line("wakeups/min idle (app + helper)", sum(idle, pair, &RoleFigures::wakeupsByWindow), 6, "%.1f", "≤ 6");
        line("processes started/min idle (app + helper)", sum(idle, pair, &RoleFigures::startedByWindow), 0, "%.1f", "0");
        for (const auto *record : {session, timed}) {
            if (!record) continue;
            line("wakeups/min, " + record->phase + " (app + helper + holder)",
                 sum(record, three, &RoleFigures::wakeupsByWindow), 15, "%.1f", "≤ 15");
            line("processes started/min, " + record->phase + " (app + helper + holder)",
                 sum(record, three, &RoleFigures::startedByWindow), 0, "%.1f", "0");
            line("CPU ms/min, " + record->phase + " (app + helper)", sum(record, pair, &RoleFigures::cpuByWindow), 10,
                 "%.2f", "≤ 10");
        }
        if (timed) line("tray signals/min, 30-minute session", timed->tray, 2, "%.1f", "≤ 2");
        if (idle && crowded) {
            const auto before = sum(idle, pair, &RoleFigures::wakeupsByWindow);
            const auto after = sum(crowded, pair, &RoleFigures::wakeupsByWindow);
            const auto cpuBefore = sum(idle, pair, &RoleFigures::cpuByWindow);
            const auto cpuAfter = sum(crowded, pair, &RoleFigures::cpuByWindow);
            if (before && after && cpuBefore && cpuAfter) {
                // Nothing reads the running applications while idle: the extra processes cost
                // nothing beyond what the plain idle varies by.
                const double wakeups = after->median - before->median;
                const double cpu = cpuAfter->median - cpuBefore->median;
                const bool met = wakeups <= std::max(before->high - before->low, 0.0) + 0.5 &&
                                 cpu <= std::max(cpuBefore->high - cpuBefore->low, 0.0) + 0.5;
                std::printf("  %-58s %+.1f wakeups/min, %+.2f CPU ms/min (%+.4f ms/min each) (goal 0): %s\n",
                            "idle cost of 2,000 more processes of the user", wakeups, cpu, cpu / 2000.0,
                            met ? "met" : "MISSED");
            }
        }
        // The most it was seen to hold in any phase.
        std::uint64_t resident = 0;
        for (const auto &record : m_phases)
            for (const auto &role : record.figures.roles)
                if (record.subject == "nocturo" && role.name == "nocturo") resident = std::max(resident, role.rssMaxBytes);
        if (resident > 0)
            line("resident memory, the highest of its phases", Spread{static_cast<double>(resident) / (1024.0 * 1024.0)}, 40,
                 "%.1f", "≤ 40 MB");
        for (const auto &launch : m_launches)
            if (launch.subject == "nocturo" && launch.what == "its tray item")
                line("launch to the tray item, median of " + std::to_string(m_options.windows) + " launches",
                     launch.milliseconds, 150, "%.0f", "≤ 150 ms");
        if (m_options.smoke) std::printf("  (smoke windows are too short for these figures to mean much)\n");
    }

    // What the run should have measured and did not ("" when everything was).
    std::string unmeasured() const {
        std::string missing;
        const auto add = [&](const std::string &what) { missing += (missing.empty() ? "" : "; ") + what; };
        for (const char *subject : {"floor", "caffeine", "nocturo"}) {
            bool any = false;
            for (const auto &record : m_phases) any = any || record.subject == subject;
            if (!any) add(std::string(subject) + " was not measured");
        }
        for (const char *subject : {"caffeine", "nocturo"}) {
            bool any = false;
            for (const auto &launch : m_launches) any = any || launch.subject == subject;
            if (!any) add(std::string(subject) + "'s launch");
        }
        for (const auto &record : m_phases) {
            if (record.subject != "floor" && !record.tray) add(record.subject + ", " + record.phase + ": tray signals");
            for (const auto &role : record.figures.roles) {
                const std::string where = role.name + ", " + record.phase;
                if (!role.survived) add(where + ": ended during a window");
                if (!role.started) add(where + ": processes started");
                if (role.windows != m_options.windows) add(where + ": windows");
                if (role.rssMaxBytes == 0) add(where + ": resident memory");
            }
        }
        return missing;
    }

    Options m_options;
    std::vector<PhaseRecord> m_phases;
    std::vector<Launch> m_launches;
    std::string m_failure;
};

}  // namespace

int main(int argc, char **argv) {
    Options options;
    std::string arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--smoke") {
            options.smoke = true;
            options.window = 1s;
            options.settle = 1s;
            arguments += " --smoke";
        } else if (argument == "--window" && i + 1 < argc && std::atof(argv[i + 1]) > 0) {
            options.window = milliseconds(static_cast<long>(std::atof(argv[++i]) * 1000));
            arguments += std::string(" --window ") + argv[i];
        } else {
            std::fprintf(stderr, "usage: footprint_bench [--smoke | --window SECONDS]\n");
            return 64;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    if (const char *control = std::getenv("NOCTURO_FOOTPRINT_CONTROL")) return runInside(options, control);
    return Outside(options).run(arguments);
}
