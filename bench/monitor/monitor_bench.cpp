// One SystemMonitor::refresh() on this machine and on a fixture of 1,000 processes and 300
// desktop entries, beside one run of `ps -e -o pid,comm`, in the same run; then one Wi-Fi network
// name query of the machine's reader for each network interface (a refresh makes one per wireless
// interface whose radio is on); then the desktop-entry index's rebuild rule and the monitor's
// memory over many refreshes.
//
//   monitor_bench [--rounds=N] [--memory-refreshes=N] [--require-goals]
//
// Exits 1 when the index is re-read without a change (or not after one), or when memory grows
// over the refreshes; with --require-goals also when a refresh's median is not below ps's.

#include "heap_counter.h"
#include "monitor/drm_displays.h"
#include "monitor/hardware_reader.h"
#include "monitor/linux_running_applications.h"
#include "monitor/linux_wifi_interfaces.h"
#include "monitor/system_monitor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawnp() takes the environment as an argument; ps gets this program's own.
extern char **environ;

using namespace nocturo;
using Clock = std::chrono::steady_clock;

namespace {

// Creates the parent folders first, so callers can name any path below the fixture. Exit status 2
// marks a broken set-up, apart from the 1 of a missed goal.
void write(const QString &path, const QByteArray &content) {
    QDir().mkpath(path.left(path.lastIndexOf(QLatin1Char('/'))));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(2);
    }
    file.write(content);
}

// 300 entries in three folders and 1,000 processes: 150 applications in app scopes, 150 found
// by their Exec line, 700 shells, tools and services that belong to no entry.
struct Fixture {
    // Deletes the whole tree when the fixture is destroyed, so the fixture has to outlive the
    // monitor that reads from it.
    QTemporaryDir dir;
    QString proc() const { return dir.path() + QStringLiteral("/proc"); }
    QStringList folders() const {
        return {dir.path() + QStringLiteral("/home/applications"), dir.path() + QStringLiteral("/local/applications"),
                dir.path() + QStringLiteral("/usr/applications")};
    }

    Fixture() {
        const QStringList where = folders();
        for (int i = 0; i < 300; ++i) {
            // Deals the entries out in turn, 100 to each folder.
            const QString folder = where[i % 3];
            const QByteArray n = QByteArray::number(i);
            // The action at the end has a Name and an Exec of its own, which a reader has to keep
            // apart from those of the entry.
            write(folder + QStringLiteral("/org.example.App") + QString::number(i) + QStringLiteral(".desktop"),
                  "[Desktop Entry]\nType=Application\nName=Application " + n + "\nName[de]=Anwendung " + n +
                      "\nComment=An application of the fixture\nExec=app" + n + " %U\nIcon=app" + n +
                      "\nCategories=Utility;\n\n[Desktop Action new]\nName=New Window\nExec=app" + n + " --new\n");
        }
        write(proc() + QStringLiteral("/uptime"), "100000.00 90000.00\n");
        for (int pid = 1000; pid < 2000; ++pid) {
            const int k = pid - 1000;
            QByteArray name;
            QByteArray cgroup = "/user.slice/user-1000.slice/session-2.scope";
            // The first 150 take the even entries and carry the entry's name in their cgroup: pid
            // 1003 has k = 3, is called app6 and sits in app-gnome-org.example.App6-1003.scope.
            if (k < 150) {
                name = "app" + QByteArray::number(k * 2);
                cgroup = "/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.example.App" +
                         QByteArray::number(k * 2) + "-" + QByteArray::number(pid) + ".scope";
            } else if (k < 300) {
                // The next 150 take the odd entries, from app1 at pid 1150 to app299 at pid 1299.
                // They keep the plain session scope, so the cgroup says nothing about their entry.
                name = "app" + QByteArray::number((k - 150) * 2 + 1);
            } else {
                static const char *others[] = {"bash", "ssh-agent", "pipewire", "grep", "make", "python3", "sleep"};
                name = others[k % 7];
            }
            const QString folder = proc() + QLatin1Char('/') + QString::number(pid);
            // The fields follow proc(5): the name in parentheses, the state, parent 1, and so on
            // to one thread and a start 500 clock ticks after boot.
            write(folder + QStringLiteral("/stat"), QByteArray::number(pid) + " (" + name + ") S 1 " +
                                                       QByteArray::number(pid) + " " + QByteArray::number(pid) +
                                                       " 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 500 123456 789 0\n");
            // Arguments in cmdline end with a NUL byte each. It is added as a single character,
            // because inside a string literal it would end the text there.
            write(folder + QStringLiteral("/cmdline"), "/usr/bin/" + name + '\0' + "--some-option" + '\0');
            write(folder + QStringLiteral("/cgroup"), "0::" + cgroup + '\n');
            // A symbolic link, as in the real /proc. Its target need not exist, and for the appN
            // names it normally does not.
            QFile::link(QStringLiteral("/usr/bin/") + QString::fromLatin1(name), folder + QStringLiteral("/exe"));
        }
    }
};

// Runs one refresh to its end on this thread by handling events until refreshing() turns false.
// Waiting for events blocks instead of spinning, so the wait does not burn processor time that
// would disturb the measurement. The returned task is held until then.
void awaitRefresh(SystemMonitor &monitor) {
    auto task = monitor.refresh();
    while (monitor.refreshing()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Wall time in milliseconds from before the spawn until the child is reaped, so starting and
// ending the process count as part of the cost.
double runPs() {
    const auto start = Clock::now();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // posix_spawnp() wants pointers to writable characters, which string literals are not.
    char ps[] = "ps", e[] = "-e", o[] = "-o", format[] = "pid,comm";
    char *argv[] = {ps, e, o, format, nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, "ps", &actions, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "cannot run ps\n");
        std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // A signal can interrupt the wait; without the retry the time would stop early and the child
    // would stay unreaped.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double timed(const std::function<void()> &fn) {
    const auto start = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
    double median, p10, p90;
};

// Nearest rank on a sorted copy: with 101 values the three picks are indexes 50, 10 and 90. It
// needs at least one value, since size() - 1 would wrap around on an empty list; the callers
// ensure that by running at least one round.
Stats statsOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.1), at(0.9)};
}

// The second field of statm is the resident size in pages, so with 4 KiB pages it is multiplied by
// 4. An unreadable file gives 0.
long residentKiB() {
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long heapInUseKiB() { return long(nocturo::bench::heapBytesInUse() / 1024); }

// The name is given without its dashes, unlike in flag(). The first match wins, and text that is
// no number reads as 0, which is why main() sets lower bounds.
int intArgument(int argc, char **argv, const char *name, int fallback) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atoi(argv[i] + prefix.size());
    }
    return fallback;
}

bool flag(int argc, char **argv, const char *name) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    // Has to exist before the first refresh, because awaitRefresh() handles its events.
    QCoreApplication app(argc, argv);
    const int rounds = std::max(1, intArgument(argc, argv, "rounds", 101));
    // 0 leaves the memory part out.
    const int memoryRefreshes = std::max(0, intArgument(argc, argv, "memory-refreshes", 10000));
    const bool requireGoals = flag(argc, argv, "--require-goals");
    // Collects the verdicts, so a failed check does not keep the later parts from running and
    // printing.
    bool failed = false;

    SystemMonitor machine;

    Fixture fixture;
    SystemMonitor::Parts parts;
    auto listing = std::make_unique<LinuxRunningApplications>(fixture.proc(), fixture.folders(), QStringLiteral("de_DE.UTF-8"),
                                                              ::getuid());
    // Ownership of the listing moves on in the next lines. This plain pointer stays behind to read
    // the index's build count and is good only while the monitor keeps the listing.
    LinuxRunningApplications *applications = listing.get();
    parts.applications = std::move(listing);
    SystemMonitor fixtureMonitor(SystemMonitor::withSystemReaders(std::move(parts)));

    // Has to be the first refresh of each monitor, as only then is nothing known yet. These times
    // are reported apart from the rounds.
    const double coldFixture = timed([&] { awaitRefresh(fixtureMonitor); });
    const double coldMachine = timed([&] { awaitRefresh(machine); });
    const qsizetype listed = fixtureMonitor.snapshot().runningApps.size();
    // Unmeasured runs, so that ps does not pay in the first round for loading its files from disk.
    for (int i = 0; i < 3; ++i) runPs();

    std::vector<double> machineTimes, fixtureTimes, psTimes;
    // The three take turns within each round, so a change in the machine's load touches all of
    // them alike.
    for (int i = 0; i < rounds; ++i) {
        machineTimes.push_back(timed([&] { awaitRefresh(machine); }));
        fixtureTimes.push_back(timed([&] { awaitRefresh(fixtureMonitor); }));
        psTimes.push_back(runPs());
    }
    const Stats m = statsOf(machineTimes), f = statsOf(fixtureTimes), p = statsOf(psTimes);
    std::printf("processes on this machine: %d, fixture: 1000 processes, %lld desktop entries, %lld applications listed\n",
                int(QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs).size()),
                qlonglong(applications->desktopEntries().size()), qlonglong(listed));
    std::printf("%-34s %10s %10s %10s   (ms, %d rounds, interleaved)\n", "", "median", "p10", "p90", rounds);
    std::printf("%-34s %10.3f %10.3f %10.3f\n", "refresh(), this machine", m.median, m.p10, m.p90);
    std::printf("%-34s %10.3f %10.3f %10.3f\n", "refresh(), fixture", f.median, f.p10, f.p90);
    std::printf("%-34s %10.3f %10.3f %10.3f\n", "ps -e -o pid,comm", p.median, p.p10, p.p90);
    std::printf("first refresh (index built, nothing known): fixture %.3f ms, this machine %.3f ms\n", coldFixture,
                coldMachine);
    // Both monitors have to beat ps. The percentages show by how much: 2 ms against 8 ms prints as
    // 25%.
    const bool fastEnough = m.median < p.median && f.median < p.median;
    std::printf("goal, refresh median below ps median: %s (machine %.0f%%, fixture %.0f%% of ps)\n",
                fastEnough ? "met" : "NOT met", 100 * m.median / p.median, 100 * f.median / p.median);
    if (requireGoals && !fastEnough) failed = true;

    LinuxWiFiInterfaces wifi;
    wifi.interfaces();  // as the reader does before it asks: which interfaces cfg80211 serves
    for (const QString &interface :
         QDir(QStringLiteral("/sys/class/net")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        std::vector<double> times;
        // Keeps the last answer. No value means the interface could not be asked, an empty string
        // means no network. The name itself is not printed.
        std::optional<QString> name;
        for (int i = 0; i < rounds * 10; ++i)
            times.push_back(timed([&] { name = wifi.networkName(interface); }) * 1000);
        const Stats w = statsOf(times);
        std::printf("%-34s %10.1f %10.1f %10.1f   (us, %d calls; %s)\n",
                    qPrintable(QStringLiteral("network name of %1").arg(interface)), w.median, w.p10, w.p90,
                    rounds * 10,
                    !name             ? "cannot be asked"
                    : name->isEmpty() ? "no network"
                                      : "a network name");
    }

    // With the default 101 rounds the fixture has been refreshed 102 times by now, counting the
    // cold one, and the index may have been built only in that first refresh.
    const int buildsBefore = applications->desktopEntries().buildCount();
    std::printf("desktop-entry index builds after %d refreshes: %d\n", rounds + 1, buildsBefore);
    if (buildsBefore != 1) failed = true;
    write(fixture.folders()[1] + QStringLiteral("/org.example.Added.desktop"),
          "[Desktop Entry]\nType=Application\nName=Added\nExec=added\n");
    const double rebuild = timed([&] { awaitRefresh(fixtureMonitor); });
    // A second refresh with nothing changed. Exactly 2 builds are right after it: 1 would mean the
    // new entry was missed, 3 that the folders were read again without need.
    awaitRefresh(fixtureMonitor);
    const int buildsAfter = applications->desktopEntries().buildCount();
    std::printf("after adding an entry: %d builds (refresh that re-read the folders: %.3f ms)\n", buildsAfter, rebuild);
    if (buildsAfter != 2) failed = true;

    if (memoryRefreshes > 0) {
        // A tenth of the refreshes goes ahead unmeasured, so that caches filled once do not look
        // like growth. By default that is 1,000, which leaves 9,000 to measure.
        const int warmUp = std::max(1, memoryRefreshes / 10);
        for (int i = 0; i < warmUp; ++i) awaitRefresh(fixtureMonitor);
        const long before = residentKiB();
        const long heapBefore = heapInUseKiB();
        for (int i = warmUp; i < memoryRefreshes; ++i) {
            awaitRefresh(fixtureMonitor);
            // The real machine joins in on every fourth pass, so its readers are covered by the
            // memory check too.
            if (i % 4 == 0) awaitRefresh(machine);
        }
        const long after = residentKiB();
        // Over the 9,000 default passes, a leak of 32 bytes each would add about 281 KiB, far
        // above the 16 KiB allowed below.
        const long heapAfter = heapInUseKiB();
        std::printf("resident memory: %ld KiB after %d refreshes, %ld KiB after %d (%+ld KiB)\n", before, warmUp, after,
                    memoryRefreshes, after - before);
        std::printf("heap in use:     %ld KiB after %d refreshes, %ld KiB after %d (%+ld KiB)\n", heapBefore, warmUp,
                    heapAfter, memoryRefreshes, heapAfter - heapBefore);
        // The heap figure is exact; a leak of even one small string per refresh shows in it. The
        // resident size also holds the allocator's caches, so it only has to stay near flat.
        if (heapAfter - heapBefore > 16 || after - before > 1024) failed = true;
    }
    std::printf("%s\n", failed ? "FAILED" : "ok");
    return failed ? 1 : 0;
}
