// The promise under faults, end to end: the built application as `nobody` in a desktop of its
// own (Xvfb, a private session bus, a stand-in tray watcher), against the real helper and tool in
// a private mount namespace. Nothing is faked but the desktop. Every row proves what it claims by
// reading the sleep setting with the real tool.
//
// Rows that wait for the helper's lease to run out take a minute of real time by nature; each row
// is its own CTest entry, so they run side by side.

#include "drives/drive_loop_volume.h"
#include "harness/as_user.h"
#include "harness/desktop_session.h"
#include "harness/live_helper.h"
#include "harness/status_notifier_view.h"
#include "session/work_preferences.h"
#include "session/work_preferences_coding.h"
#include "session/work_preferences_storage.h"
#include "support/qsettings_defaults_store.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <sys/fanotify.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace nocturo::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Real time: the wall clock the helper's marker is stamped with.
double realNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Every run of the installed tool, logged by a pass-through wrapper put in its place once it has
// ended: when it started and when it ended (the real wall clock), the caller's process id and the
// arguments. The helper reads the setting at every lease it grants, so its runs are the renewals;
// it sets a lease's deadline once its last read has ended.
const fs::path toolLog = "/run/nocturo-faults/tool-runs";
const fs::path realTool = "/run/nocturo-faults/pmset";
// Where the tool keeps the setting it was asked for.
const std::string stateFile = "/var/lib/local.plenor.vigilum/sleep-setting";

std::string installToolWrapper() {
    std::error_code error;
    fs::create_directories(realTool.parent_path(), error);
    fs::copy_file(LiveHelper::installedTool, realTool, fs::copy_options::overwrite_existing, error);
    if (error) return "cannot keep the real tool: " + error.message();
    std::ofstream(LiveHelper::installedTool, std::ios::trunc)
        << "#!/bin/sh\nstarted=$(/usr/bin/date +%s.%N)\n"
        << realTool.string() << " \"$@\"\nstatus=$?\n"
        << "/usr/bin/printf '%s %s %s %s\\n' \"$started\" \"$(/usr/bin/date +%s.%N)\" \"$PPID\" \"$*\" >>"
        << toolLog.string() << "\nexit $status\n";
    fs::permissions(LiveHelper::installedTool, fs::perms(0755), error);
    return error ? "cannot write the wrapper: " + error.message() : "";
}

struct ToolRun {
    double started = 0;
    double ended = 0;
    std::string arguments;
};

// The helper's runs of the tool that started after `since` (real seconds), in the order they ended.
std::vector<ToolRun> helperRunsSince(pid_t helper, double since) {
    std::vector<ToolRun> runs;
    std::ifstream in(toolLog);
    ToolRun run;
    pid_t parent = 0;
    while (in >> run.started >> run.ended >> parent && std::getline(in, run.arguments)) {
        if (!run.arguments.empty() && run.arguments.front() == ' ') run.arguments.erase(0, 1);
        if (parent == helper && run.started > since) runs.push_back(run);
    }
    return runs;
}

// The helper's renewals that start no tool: each one checks that what the tool keeps still
// stands, and opens the tool's state file last before it sets the new deadline. Each open in that
// folder waits for this watcher's answer, so the time noted here is never later than the deadline
// that follows it; only the helper's opens of the state file are noted.
class EvidenceChecks {
public:
    std::string start() {
        m_fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (m_fd < 0) return std::string("fanotify_init: ") + std::strerror(errno);
        const std::string folder = fs::path(stateFile).parent_path().string();
        if (fanotify_mark(m_fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, folder.c_str()) != 0)
            return std::string("fanotify_mark: ") + std::strerror(errno);
        m_thread = std::thread([this] { watch(); });
        return "";
    }
    ~EvidenceChecks() {
        if (m_fd < 0) return;
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        close(m_fd);
    }
    // When the helper `helper` checked after `since` (real seconds), in order.
    std::vector<double> since(pid_t helper, double moment) {
        std::lock_guard lock(m_mutex);
        std::vector<double> found;
        for (const auto &[pid, at] : m_seen)
            if (pid == helper && at > moment) found.push_back(at);
        return found;
    }

private:
    void watch() {
        alignas(fanotify_event_metadata) char buffer[4096];
        while (!m_stop) {
            pollfd ready{m_fd, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            const ssize_t got = read(m_fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            auto *event = reinterpret_cast<fanotify_event_metadata *>(buffer);
            for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (event->fd < 0) continue;
                const double at = realNow();
                char path[PATH_MAX] = {};
                const std::string link = "/proc/self/fd/" + std::to_string(event->fd);
                const ssize_t length = readlink(link.c_str(), path, sizeof path - 1);
                if (length > 0 && std::string(path, length) == stateFile) {
                    std::lock_guard lock(m_mutex);
                    m_seen.emplace_back(event->pid, at);
                }
                fanotify_response answer{event->fd, FAN_ALLOW};
                (void)!write(m_fd, &answer, sizeof answer);
                close(event->fd);
            }
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::pair<pid_t, double>> m_seen;
};

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = 50ms) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(every);
    }
    return true;
}

std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = LiveHelper::prepareInstallation(); !reason.empty()) GTEST_SKIP() << reason;
        ASSERT_EQ(installToolWrapper(), "");
        ASSERT_EQ(checks.start(), "");
        helper = std::make_unique<LiveHelper>(nobodyUid());
        ASSERT_TRUE(helper->start()) << helper->standardError();
        ASSERT_EQ(LiveHelper::sleepDisabled(), false);
        desktop = std::make_unique<DesktopSession>();
        ASSERT_EQ(desktop->start(), "");
    }

    void TearDown() override {
        if (HasFailure()) {
            if (app) std::cerr << "application output:\n" << app->output() << '\n';
            if (helper) std::cerr << "helper output:\n" << helper->standardError() << '\n';
        }
    }

    void launch(const std::vector<std::string> &environment = {}) {
        app = desktop->launch({}, environment);
        ASSERT_NE(app, nullptr);
        tray = std::make_unique<StatusNotifierView>();
        ASSERT_TRUE(tray->waitForItem()) << app->output();
        // Commands are refused while the first state is read; a user meets the popover first.
        ASSERT_TRUE(eventually([&] { return status().rfind("updating;", 0) != 0 && !status().empty(); }, 20s))
            << status();
    }

    DesktopSession::Run nocturoctl(const std::vector<std::string> &words, std::chrono::milliseconds limit = 15s) {
        std::vector<std::string> argv{std::string(NOCTURO_STAGE_DIR) + "/bin/nocturoctl"};
        argv.insert(argv.end(), words.begin(), words.end());
        return desktop->runAsUser(argv, limit);
    }
    std::string status() { return nocturoctl({"session status"}).output; }
    bool hasMenuEntry(const char *label) {
        for (const auto &entry : tray->menu())
            if (entry.label == QString::fromUtf8(label)) return true;
        return false;
    }

    // A timed session through the scripting client, proved by the tool.
    void startSession() {
        const auto started = nocturoctl({"start session for minutes 30"});
        ASSERT_EQ(started.exitStatus, 0) << started.output;
        ASSERT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; }, 20s)) << status();
        ASSERT_TRUE(eventually([&] { return status().rfind("active; session=", 0) == 0; }, 10s)) << status();
    }

    // The moments the helper renewed after `since`, in order: its checks that the setting still
    // stands and its runs of the tool (a renewal that changes the setting runs it; one that finds
    // the setting standing runs none).
    std::vector<double> renewalsSince(double since) {
        std::vector<double> moments = checks.since(helper->pid(), since);
        for (const ToolRun &run : helperRunsSince(helper->pid(), since)) moments.push_back(run.started);
        std::sort(moments.begin(), moments.end());
        return moments;
    }
    std::optional<double> lastRenewal() {
        const auto moments = renewalsSince(0);
        return moments.empty() ? std::nullopt : std::optional<double>(moments.back());
    }
    // Waits for the helper to renew after `since`; the first such moment.
    std::optional<double> renewalAfter(double since, std::chrono::milliseconds limit = 30s) {
        std::optional<double> renewed;
        eventually(
            [&] {
                const auto moments = renewalsSince(since);
                if (!moments.empty()) renewed = moments.front();
                return renewed.has_value();
            },
            limit, 20ms);
        return renewed;
    }

    EvidenceChecks checks;
    std::unique_ptr<LiveHelper> helper;
    std::unique_ptr<DesktopSession> desktop;
    std::unique_ptr<SessionProcess> app;
    std::unique_ptr<StatusNotifierView> tray;
};

TEST_F(Faults, AppKilledUnderLeaseSleepComesBackAMinuteAfterTheLastRenewal) {
    launch();
    startSession();
    // Killed a few seconds after a renewal, as a crash at any moment would be.
    ASSERT_TRUE(renewalAfter(realNow(), 30s).has_value());
    std::this_thread::sleep_for(3s);
    app->kill();
    const double killed = realNow();

    // A restarted application meanwhile: it holds no lease, so it says sleep is disabled from
    // outside, claims no session, and takes nothing over.
    launch();
    EXPECT_TRUE(tray->waitForToolTip(QStringLiteral("Nocturo: Sleep is already disabled"), 30s))
        << tray->toolTipTitle().toStdString();
    EXPECT_EQ(status().rfind("idle; session=none;", 0), 0u) << status();

    ASSERT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == false; }, 75s, 100ms));
    // Timed by the helper's own doings, not by when this test noticed: its last renewal (the
    // deadline is set right after it), then the read that begins the give-back and the restore
    // itself. The helper wakes at the deadline.
    const auto runs = helperRunsSince(helper->pid(), 0);
    const auto restore =
        std::find_if(runs.begin(), runs.end(), [](const ToolRun &run) { return run.arguments == "-a disablesleep 0"; });
    ASSERT_NE(restore, runs.end());
    ASSERT_GE(restore - runs.begin(), 1);
    const ToolRun &givingBack = *(restore - 1);
    EXPECT_EQ(givingBack.arguments, "-g");
    // A renewal that ran the tool ends with a read; its deadline is set once that read has ended.
    std::vector<double> renewals = checks.since(helper->pid(), 0);
    for (auto run = runs.begin(); run != restore - 1; ++run) renewals.push_back(run->ended);
    std::erase_if(renewals, [&](double at) { return at >= givingBack.started; });
    ASSERT_FALSE(renewals.empty());
    const double renewal = *std::max_element(renewals.begin(), renewals.end());
    EXPECT_LT(renewal, killed) << "a lease was taken after the application was killed";
    const double after = givingBack.started - renewal;
    EXPECT_GE(after, 60.0);
    EXPECT_LE(after, 62.0);
    // The marker goes once the helper has read the setting back as normal, just after the restore.
    EXPECT_TRUE(eventually([] { return !fs::exists(LiveHelper::markerPath); }, 10s));
    // The restarted application comes round to the truth once it reads the setting again.
    EXPECT_TRUE(tray->waitForToolTip(
        [](const QString &title) { return title != QStringLiteral("Nocturo: Sleep is already disabled"); }, 30s));
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
}

TEST_F(Faults, HelperKilledAndRestartedRestoresFromTheMarkerThenTheSessionTakesTheLeaseAgain) {
    launch();
    startSession();
    // Right after a renewal, so the next one is about 20 seconds away.
    const auto renewed = renewalAfter(realNow());
    ASSERT_TRUE(renewed.has_value());
    helper->kill();
    EXPECT_EQ(LiveHelper::sleepDisabled(), true);  // nothing restores sleep while no helper runs
    std::this_thread::sleep_for(5s);               // systemd's RestartSec
    ASSERT_TRUE(helper->start()) << helper->standardError();
    const double served = realNow();
    // It restored normal sleep from the marker before it answered its first request.
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);

    // The session still wants the machine awake: the next renewal takes the lease again.
    ASSERT_TRUE(renewalAfter(served, 30s).has_value()) << status();
    EXPECT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == true; }, 20s));
    // The renewal seen above may still be under way in the application ("updating").
    EXPECT_TRUE(eventually([&] { return status().rfind("active; session=", 0) == 0; }, 10s)) << status();
}

TEST_F(Faults, HelperStoppedForGoodNothingHangsAndSleepIsNormalOnceTheLeaseRanOut) {
    launch();
    startSession();
    const auto renewed = lastRenewal();
    ASSERT_TRUE(renewed.has_value());
    helper->stop();  // SIGTERM, as `systemctl stop` sends; nothing starts it again

    // The next renewal fails: the session says what to do, and every command is still answered.
    std::string said;
    EXPECT_TRUE(eventually(
        [&] {
            const auto start = Clock::now();
            said = status();
            EXPECT_LT(Clock::now() - start, 5s) << "session status took too long";
            return said.find("error=Complete one-time setup to run automatic sessions. Use Set Up Helper below.") !=
                   std::string::npos;
        },
        40s, 500ms))
        << said;
    const auto stopped = nocturoctl({"stop session"}, 20s);
    EXPECT_NE(stopped.exitStatus, -1) << "stop session did not finish";

    ASSERT_TRUE(eventually([] { return LiveHelper::sleepDisabled() == false; }, 75s, 200ms));
    EXPECT_LE(realNow() - *renewed, 62.0);
    EXPECT_TRUE(app->running());
}

struct EndingRow {
    const char *name;
    std::function<void(SessionProcess &, StatusNotifierView &)> end;
};

void PrintTo(const EndingRow &row, std::ostream *out) {
    *out << row.name;
}

class EndingUnderLease : public Faults, public ::testing::WithParamInterface<EndingRow> {};

TEST_P(EndingUnderLease, GivesSleepBackBeforeTheProcessExits) {
    launch();
    startSession();
    GetParam().end(*app, *tray);
    const auto exit = app->waitForExit(20s);
    // Read the moment the process is gone: had it exited first, the lease would still hold.
    const auto setting = LiveHelper::sleepDisabled();
    ASSERT_TRUE(exit.has_value()) << "still running";
    EXPECT_EQ(*exit, 0);
    EXPECT_EQ(setting, false);
    EXPECT_FALSE(fs::exists(LiveHelper::markerPath));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, EndingUnderLease,
    ::testing::Values(EndingRow{"sigterm", [](SessionProcess &p, StatusNotifierView &) { p.signal(SIGTERM); }},
                      EndingRow{"sigint", [](SessionProcess &p, StatusNotifierView &) { p.signal(SIGINT); }},
                      EndingRow{"quitFromTheMenu",
                                [](SessionProcess &, StatusNotifierView &tray) {
                                    EXPECT_EQ(tray.clickMenuEntry(QStringLiteral("Quit Nocturo")), QString());
                                }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Faults, WallClockSteppedBackAnHourRenewalsGoOnAndTheLeaseNeverLapses) {
    // The application's wall clock is libfaketime's; the helper keeps the real one.
    const fs::path offset = desktop->folder() + "/faketime";
    std::ofstream(offset) << "+0\n";
    fs::permissions(offset, fs::perms(0644));
    launch({"LD_PRELOAD=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
            "FAKETIME_TIMESTAMP_FILE=" + offset.string(), "FAKETIME_CACHE_DURATION=1", "FAKETIME_DONT_FAKE_MONOTONIC=1",
            "FAKETIME_DONT_RESET=1"});
    startSession();
    std::ofstream(offset, std::ios::trunc) << "-1h\n";

    // Over three renewal periods: sleep stays disabled every moment, and renewals keep coming.
    const double stepped = realNow();
    const auto end = Clock::now() + 70s;
    while (Clock::now() < end) {
        ASSERT_EQ(LiveHelper::sleepDisabled(), true) << "the lease lapsed; " << status();
        std::this_thread::sleep_for(500ms);
    }
    // A renewal every 20 seconds, each checking the setting at least once.
    EXPECT_GE(renewalsSince(stepped).size(), 3u);
    // A renewal may be under way ("updating").
    EXPECT_TRUE(eventually([&] { return status().rfind("active; session=", 0) == 0; }, 10s)) << status();
}

TEST_F(Faults, ABurstOfAThousandCommandsFromFourClientsIsAnsweredAndLeavesNothingBehind) {
    launch();
    ASSERT_TRUE(eventually([&] { return status().rfind("idle;", 0) == 0; }, 20s)) << status();
    // The fewest descriptors seen over two seconds: the application's own reads of the sleep
    // setting hold a child's pipes open for a moment (longer on a loaded machine), while a leak
    // shows in every sample.
    auto figures = [&] {
        const std::string proc = "/proc/" + std::to_string(app->pid());
        long descriptors = std::numeric_limits<long>::max();
        for (int sample = 0; sample < 20; ++sample) {
            if (sample > 0) std::this_thread::sleep_for(100ms);
            descriptors = std::min<long>(descriptors,
                                         std::distance(fs::directory_iterator(proc + "/fd"), fs::directory_iterator()));
        }
        std::uint64_t rss = 0;
        std::istringstream lines(readFile(proc + "/status"));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("VmRSS:", 0) == 0) rss = std::stoull(line.substr(6));
        return std::pair<long, std::uint64_t>(descriptors, rss);
    };
    // Warm up every path once, so what follows measures growth, not first use.
    const std::string clients = std::string(NOCTURO_SOURCE_DIR) + "/tests/e2e/faults/burst_client.py";
    ASSERT_EQ(desktop->runAsUser({"/usr/bin/python3", clients, "raw", "20", "warm"}).exitStatus, 0);
    const auto before = figures();

    // Two raw D-Bus clients and two nocturoctl clients, 250 commands each, at the same time.
    std::vector<std::thread> threads;
    std::vector<DesktopSession::Run> runs(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            const std::string kind = i < 2 ? "raw" : "nocturoctl";
            runs[i] = desktop->runAsUser({"/usr/bin/python3", clients, kind, "250", std::to_string(i),
                                          std::string(NOCTURO_STAGE_DIR) + "/bin/nocturoctl"},
                                         120s);
        });
    for (auto &thread : threads) thread.join();
    for (const auto &run : runs) EXPECT_EQ(run.exitStatus, 0) << run.output;

    // Still responsive, and no descriptor or memory growth beyond noise.
    const auto start = Clock::now();
    const auto answer = nocturoctl({"session status"});
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(answer.exitStatus, 0) << answer.output;
    // (The last commands of the burst may still be finishing.)
    EXPECT_TRUE(eventually([&] { return status().rfind("idle;", 0) == 0; }, 10s)) << status();
    // A read of the setting that the burst's last changes set off may still hold its pipes; a
    // leak stays however long one waits.
    auto after = figures();
    eventually([&] { return (after = figures()).first <= before.first + 2; }, 10s);
    std::string open;
    for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(app->pid()) + "/fd")) {
        std::error_code ignored;
        open += entry.path().filename().string() + " -> " + fs::read_symlink(entry.path(), ignored).string() + "\n";
    }
    EXPECT_LE(after.first, before.first + 2) << "descriptors " << before.first << " -> " << after.first << ":\n" << open;
    EXPECT_LE(after.second, before.second + 8 * 1024) << "resident kB " << before.second << " -> " << after.second;
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
}

// The preferences file as it may be found: every case starts with defaults, says nothing false,
// and leaves the original as it was until the user saves.
struct PreferencesRow {
    const char *name;
    std::function<void(const fs::path &)> spoil;
};

void PrintTo(const PreferencesRow &row, std::ostream *out) {
    *out << row.name;
}

class DamagedPreferences : public Faults, public ::testing::WithParamInterface<PreferencesRow> {};

std::string snapshot(const fs::path &path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return "absent";
    std::ostringstream out;
    out << std::oct << info.st_mode << ' ' << info.st_uid << ' ';
    if (S_ISREG(info.st_mode)) out << readFile(path);
    if (S_ISDIR(info.st_mode))
        for (const auto &entry : fs::directory_iterator(path)) out << entry.path().filename() << ';';
    return out.str();
}

TEST_P(DamagedPreferences, StartsWithDefaultsAndNeverOverwritesTheOriginal) {
    // A real file first, written by the application itself (the screen option on).
    launch();
    ASSERT_EQ(nocturoctl({"set screen awake true"}).exitStatus, 0);
    const fs::path file = desktop->home() + "/.config/local.plenor/Nocturo.conf";
    ASSERT_TRUE(eventually([&] { return readFile(file).find("workPreferences.v2") != std::string::npos; }, 10s));
    ASSERT_TRUE(eventually([&] { return hasMenuEntry("Turn Screen Option Off"); }, 10s));
    app->signal(SIGTERM);
    ASSERT_EQ(app->waitForExit(), 0);

    GetParam().spoil(file);
    const std::string spoiled = snapshot(file);
    launch();
    ASSERT_TRUE(eventually([&] { return status().rfind("idle;", 0) == 0; }, 20s)) << status();
    EXPECT_EQ(status(), "idle; session=none; triggers=; batteryCutoff=false; screen=false; drives=false; error=none\n");
    EXPECT_FALSE(tray->toolTipTitle().isEmpty());
    EXPECT_TRUE(hasMenuEntry("Turn Screen Option On")) << "the damaged file's option was not dropped";
    // A while of normal running (ticks, a refresh) and a quit: the original stays as it was.
    std::this_thread::sleep_for(6s);
    app->signal(SIGTERM);
    EXPECT_EQ(app->waitForExit(), 0);
    EXPECT_EQ(snapshot(file), spoiled);
}

void writeBytes(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedPreferences,
    ::testing::Values(PreferencesRow{"corrupted",
                                     [](const fs::path &file) {
                                         writeBytes(
                                             file,
                                             "[General]\nworkPreferences.v2=@ByteArray({\\\"keepScreen\\x1\\xff\\xfe\n"
                                             "\x01\x02garbage\xff\n");
                                     }},
                      PreferencesRow{"truncated",
                                     [](const fs::path &file) {
                                         const std::string whole = readFile(file);
                                         writeBytes(file, whole.substr(0, whole.size() / 2));
                                     }},
                      PreferencesRow{"madeADirectory",
                                     [](const fs::path &file) {
                                         fs::remove(file);
                                         fs::create_directory(file);
                                         chown(file.c_str(), nobodyUid(), nobodyGid());
                                     }},
                      PreferencesRow{"unreadable",
                                     [](const fs::path &file) { fs::permissions(file, fs::perms::none); }}),
    [](const auto &info) { return std::string(info.param.name); });

// Heartbeat files in the root of `folder`.
std::vector<std::string> heartbeatFiles(const fs::path &folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".nocturo-", 0) == 0 && name.size() > 10 && name.find(".keepawake") != std::string::npos)
            names.push_back(name);
    }
    return names;
}

// Every regular file below `folder` (but `except`) with its size and modification time, to see writes.
std::string treeState(const fs::path &folder, const fs::path &except = {}) {
    std::ostringstream out;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!except.empty() && it->path() == except) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat info {};
        if (lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
            out << it->path().string() << ' ' << info.st_size << ' ' << info.st_mtim.tv_sec << '\n';
    }
    return out.str();
}

TEST_F(Faults, DriveUnpluggedMidSessionNothingIsWrittenElsewhereAndFilesGoAtQuit) {
    // Two real ext4 volumes on loop devices, which the kernel calls removable here (the flag a
    // USB stick carries): one stays, one is unplugged during the session.
    const QString images = QString::fromStdString(desktop->folder());
    DriveLoopVolume stays(images, "/run/media/nobody/Stays",
                          DriveLoopVolume::Options::of(DriveLoopVolume::FileSystem::ext4, QStringLiteral("Stays")));
    auto unplugged = std::make_unique<DriveLoopVolume>(
        images, "/run/media/nobody/Unplugged",
        DriveLoopVolume::Options::of(DriveLoopVolume::FileSystem::ext4, QStringLiteral("Unplugged")));
    const fs::path removable = fs::path(desktop->folder()) / "removable";
    std::ofstream(removable) << "1\n";
    for (const DriveLoopVolume *volume : {&stays, unplugged.get()}) {
        ASSERT_EQ(chown(volume->mountPoint().constData(), nobodyUid(), nobodyGid()), 0);
        const std::string attribute =
            "/sys/dev/block/" + std::to_string(volume->major()) + ":" + std::to_string(volume->minor()) + "/removable";
        ASSERT_EQ(mount(removable.c_str(), attribute.c_str(), nullptr, MS_BIND, nullptr), 0)
            << attribute << ": " << std::strerror(errno);
    }
    // What udev records for a plugged-in drive (the application, an ordinary user, cannot probe
    // the device node itself); the namespace's /run has no udev of its own.
    const auto udevRecord = [](const DriveLoopVolume &volume) {
        return fs::path("/run/udev/data") /
               ("b" + std::to_string(volume.major()) + ":" + std::to_string(volume.minor()));
    };
    fs::create_directories("/run/udev/data");
    std::ofstream(udevRecord(stays)) << "E:ID_FS_UUID=" << stays.uuid().toStdString() << "\nE:ID_FS_LABEL=Stays\n";
    std::ofstream(udevRecord(*unplugged))
        << "E:ID_FS_UUID=" << unplugged->uuid().toStdString() << "\nE:ID_FS_LABEL=Unplugged\n";

    // Drive mode on, both selected, saved as the application saves its preferences.
    nocturo::WorkPreferences preferences;
    preferences.keepDrivesActive = true;
    for (const DriveLoopVolume *volume : {&stays, unplugged.get()}) {
        preferences.drivePaths.append(volume->path());
        preferences.driveIdentifiers.insert(volume->path(), volume->uuid());
    }
    const QString file = QString::fromStdString(desktop->home() + "/.config/local.plenor/Nocturo.conf");
    {
        fs::create_directories(fs::path(file.toStdString()).parent_path());
        nocturo::QSettingsDefaultsStore store(file);
        const auto data = nocturo::encodeWorkPreferences(preferences);
        ASSERT_TRUE(data.has_value());
        ASSERT_TRUE(store.setData(QString::fromLatin1(nocturo::workPreferencesKey), *data));
    }
    for (const auto &entry : fs::recursive_directory_iterator(desktop->home() + "/.config"))
        lchown(entry.path().c_str(), nobodyUid(), nobodyGid());

    // The disk-idle lock comes from logind on the system bus; a mock one stands in for it.
    PrivateBusOptions systemOptions;
    systemOptions.kind = BusKind::system;
    systemOptions.folder = desktop->folder() + "/system-bus";
    systemOptions.exportAddress = false;
    PrivateBus systemBus(systemOptions);
    ASSERT_EQ(systemBus.start(), "");
    ASSERT_EQ(systemBus.startMock({"--system", "--template", "logind"}, "org.freedesktop.login1"), "");

    launch({systemBus.environmentEntry()});
    startSession();
    const fs::path staysRoot = stays.mountPoint().toStdString();
    const fs::path unpluggedRoot = unplugged->mountPoint().toStdString();
    ASSERT_TRUE(eventually(
        [&] { return heartbeatFiles(staysRoot).size() == 1 && heartbeatFiles(unpluggedRoot).size() == 1; }, 20s))
        << status();

    // Unplugged: the file system is pulled from under its mount point and the device detached.
    const fs::path unpluggedRecord = udevRecord(*unplugged);
    unplugged.reset();
    fs::remove(unpluggedRecord);
    ASSERT_TRUE(heartbeatFiles(unpluggedRoot).empty()) << "the folder left behind has no heartbeat file";
    const std::string elsewhere = treeState("/run/media", staysRoot) + treeState(desktop->home());
    // A heartbeat period later the drive that stayed still beats, and nothing was written in
    // the unplugged drive's place or anywhere else.
    const auto beat = [&] {
        struct stat info {};
        const auto files = heartbeatFiles(staysRoot);
        return files.size() == 1 && stat((staysRoot / files.front()).c_str(), &info) == 0 ? info.st_mtim.tv_sec : 0;
    };
    const auto before = beat();
    std::this_thread::sleep_for(31s);
    EXPECT_GT(beat(), before) << "the drive that stayed got no heartbeat";
    EXPECT_TRUE(heartbeatFiles(unpluggedRoot).empty());
    EXPECT_EQ(treeState("/run/media", staysRoot) + treeState(desktop->home()), elsewhere);
    EXPECT_EQ(LiveHelper::sleepDisabled(), true);

    app->signal(SIGTERM);
    EXPECT_EQ(app->waitForExit(), 0);
    EXPECT_TRUE(heartbeatFiles(staysRoot).empty()) << "heartbeat files left after quit";
    EXPECT_EQ(LiveHelper::sleepDisabled(), false);
}

}  // namespace
