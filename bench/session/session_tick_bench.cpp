// The GUI thread's cost of one SessionModel::tick() with this machine's own monitor readers and
// fake helper answers, idle and during a session, on a hand clock moved one second per tick (so
// the monitor refreshes every 5th tick and the lease or the setting read comes every 20th).
// "Busy" is the GUI thread's own CPU time (CLOCK_THREAD_CPUTIME_ID) from the call until the tick
// has finished, so the hardware readings on the reader's thread are not counted, while everything
// the GUI thread does for the tick is: the model's steps, the monitor's application and display
// listing, the fake helper and tool, and the event dispatch that resumes the tick.
// Then the heap in use before and after many more ticks of each kind.
//
//   session_tick_bench [--ticks=N] [--memory-ticks=N]
//
// Exits 1 when the heap grows by more than 64 KiB over the memory ticks, or when a tick did not
// do what it should (no lease during the session); never because of a time.

#include "fakes/fake_session_parts.h"
#include "heap_counter.h"
#include "session/session_model.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

using namespace nocturo;
using namespace std::chrono_literals;

namespace {

double threadMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

double wallMicroseconds() {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

QCoro::Task<void> tickThenQuit(SessionModel *model, QEventLoop *loop, bool *done) {
    co_await model->tick();
    *done = true;
    loop->quit();
}

// One tick to its end; the event loop runs only while the tick waits for the reader's thread.
void runTick(SessionModel &model) {
    QEventLoop loop;
    bool done = false;
    auto task = tickThenQuit(&model, &loop, &done);
    if (!done) loop.exec();
}

template <typename Task>
void runToEnd(Task task) {
    QEventLoop loop;
    bool done = false;
    [](Task inner, QEventLoop *l, bool *d) -> QCoro::Task<void> {
        co_await std::move(inner);
        *d = true;
        l->quit();
    }(std::move(task), &loop, &done);
    if (!done) loop.exec();
}

// The fakes keep a record of every call; emptied between ticks so only the model's own memory counts.
void forgetRecords(test::FakeSessionParts &fakes) {
    fakes.helper->calls.clear();
    fakes.toolRunner->calls.clear();
    fakes.driveWorker->configurations.clear();
    fakes.driveAssertions->released.clear();
    fakes.screenAssertions->released.clear();
    fakes.helper->calls.squeeze();
}

struct Stats {
    double median = 0, p99 = 0, max = 0, mean = 0;
};

Stats statsOf(std::vector<double> values) {
    Stats s;
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    s.median = values[values.size() / 2];
    s.p99 = values[std::min(values.size() - 1, values.size() * 99 / 100)];
    s.max = values.back();
    double sum = 0;
    for (double v : values) sum += v;
    s.mean = sum / double(values.size());
    return s;
}

int intArgument(int argc, char **argv, const char *name, int fallback) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atoi(argv[i] + prefix.size());
    }
    return fallback;
}

struct Run {
    std::vector<double> busy, wall;
    std::vector<double> refreshing, other;  // busy time of the ticks that did and did not refresh the monitor
};

Run measure(SessionModel &model, test::FakeSessionParts &fakes, int ticks) {
    Run run;
    run.busy.reserve(std::size_t(ticks));
    run.wall.reserve(std::size_t(ticks));
    for (int i = 0; i < ticks; ++i) {
        fakes.clock.advance(1s);
        const WallTime sampled = model.monitor().snapshot().timestamp;
        const double cpu = threadMicroseconds();
        const double wall = wallMicroseconds();
        runTick(model);
        const double busy = threadMicroseconds() - cpu;
        run.busy.push_back(busy);
        run.wall.push_back(wallMicroseconds() - wall);
        (model.monitor().snapshot().timestamp != sampled ? run.refreshing : run.other).push_back(busy);
        forgetRecords(fakes);
    }
    return run;
}

// `ticks` ticks one hand-clock second apart, dropping what the fakes record as they go.
void tickUnmeasured(SessionModel &model, test::FakeSessionParts &fakes, int ticks) {
    for (int i = 0; i < ticks; ++i) {
        fakes.clock.advance(1s);
        runTick(model);
        forgetRecords(fakes);
    }
}

// Live heap bytes of the whole program, counted exactly (the monitor benchmark's counter).
long heapKiB() {
    return long(bench::heapBytesInUse() / 1024);
}

void report(const char *name, const Run &run) {
    const Stats busy = statsOf(run.busy), wall = statsOf(run.wall);
    std::printf("%-22s %10.1f %10.1f %10.1f %10.1f   %10.1f %10.1f\n", name, busy.median, busy.p99, busy.max, busy.mean,
                wall.median, wall.p99);
    const Stats refreshing = statsOf(run.refreshing), other = statsOf(run.other);
    std::printf("  %-20s %10.1f %10.1f %10.1f %10.1f   (%zu ticks)\n", "with a monitor refresh", refreshing.median,
                refreshing.p99, refreshing.max, refreshing.mean, run.refreshing.size());
    std::printf("  %-20s %10.1f %10.1f %10.1f %10.1f   (%zu ticks)\n", "without", other.median, other.p99, other.max,
                other.mean, run.other.size());
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int ticks = std::max(20, intArgument(argc, argv, "ticks", 2000));
    const int memoryTicks = std::max(0, intArgument(argc, argv, "memory-ticks", 100000));
    bool failed = false;

    test::FakeSessionParts fakes;
    SessionModel::Parts parts = fakes.parts();
    parts.monitor = SystemMonitor::Parts{};  // this machine's own readers, on the hand clock
    parts.monitor.clock = &fakes.clock;
    SessionModel model(std::move(parts));

    // Warm: the first refresh builds the desktop-entry index, the first tool reads allocate.
    tickUnmeasured(model, fakes, 40);
    const Run idle = measure(model, fakes, ticks);
    if (model.ownsLease()) failed = true;

    runToEnd(model.startSession(SessionMode::indefinite));
    forgetRecords(fakes);
    const Run session = measure(model, fakes, ticks);
    if (!model.isActive()) {
        std::printf("the session did not hold its lease: %s\n", qPrintable(model.scriptStatus()));
        failed = true;
    }

    std::printf("GUI-thread time per tick, microseconds (%d ticks each, one hand-clock second apart)\n", ticks);
    std::printf("%-22s %10s %10s %10s %10s   %10s %10s\n", "", "busy med", "busy p99", "busy max", "busy mean",
                "wall med", "wall p99");
    report("idle", idle);
    report("during a session", session);
    // The monitor's own share of a refreshing tick: its refresh alone, on the same GUI thread.
    std::vector<double> refreshes;
    for (int i = 0; i < ticks / 5; ++i) {
        const double cpu = threadMicroseconds();
        runToEnd(model.monitor().refresh());
        refreshes.push_back(threadMicroseconds() - cpu);
    }
    const Stats alone = statsOf(refreshes);
    std::printf("%-22s %10.1f %10.1f %10.1f %10.1f   (%zu refreshes)\n", "monitor refresh alone", alone.median,
                alone.p99, alone.max, alone.mean, refreshes.size());
    const bool goal = statsOf(idle.busy).median < 1000 && statsOf(session.busy).median < 1000;
    std::printf("goal, median busy time below 1 ms: %s\n", goal ? "met" : "NOT met");

    if (memoryTicks > 0) {
        runToEnd(model.stopAll());
        forgetRecords(fakes);
        const int warmUp = std::max(100, memoryTicks / 20);
        tickUnmeasured(model, fakes, warmUp);
        const long idleBefore = heapKiB();
        tickUnmeasured(model, fakes, memoryTicks);
        const long idleAfter = heapKiB();

        runToEnd(model.startSession(SessionMode::indefinite));
        tickUnmeasured(model, fakes, warmUp);
        const long sessionBefore = heapKiB();
        tickUnmeasured(model, fakes, memoryTicks);
        const long sessionAfter = heapKiB();
        std::printf("heap in use, idle:    %ld KiB before, %ld KiB after %d ticks (%+ld KiB)\n", idleBefore, idleAfter,
                    memoryTicks, idleAfter - idleBefore);
        std::printf("heap in use, session: %ld KiB before, %ld KiB after %d ticks (%+ld KiB)\n", sessionBefore,
                    sessionAfter, memoryTicks, sessionAfter - sessionBefore);
        // The monitor's caches follow the processes that come and go on this machine, so a few KiB
        // either way are no leak; one small string lost per monitor refresh would be hundreds.
        if (idleAfter - idleBefore > 64 || sessionAfter - sessionBefore > 64) failed = true;
        if (!model.isActive()) failed = true;
    }
    std::printf("%s\n", failed ? "FAILED" : "ok");
    return failed ? 1 : 0;
}
