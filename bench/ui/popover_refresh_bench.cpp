// What the GUI thread spends on the views for each announced change: one refresh pass of the
// whole popover (all three tabs re-read from the model, the monitor and both controllers), idle
// and during a timed session, and one new tray picture with the countdown drawn in. Offscreen
// platform, the model on fakes (tests/fakes), the popover shown so layouts are live.
//
//   popover_refresh_bench [--rounds=N]
//
// Prints the median and the 95th percentile in microseconds of GUI-thread CPU time. Exits 1 only
// when a session could not be started; never because of a time.

#include "fakes/fake_session_parts.h"
#include "session/session_model.h"
#include "ui/status_icon.h"
#include "ui/work_popover.h"

#include <QApplication>
#include <QEventLoop>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

using namespace nocturo;

namespace {

double threadMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

void report(const char *name, int rounds, const std::function<void()> &body) {
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const double start = threadMicroseconds();
        body();
        samples.push_back(threadMicroseconds() - start);
    }
    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2];
    const double p95 = samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
    std::printf("%-34s median %8.1f us   p95 %8.1f us   (%d rounds)\n", name, median, p95, rounds);
}

QCoro::Task<void> startThenQuit(SessionModel *model, QEventLoop *loop, bool *done) {
    co_await model->startSession(SessionMode::duration, 60);
    *done = true;
    loop->quit();
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 500;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);

    test::FakeSessionParts fakes;
    auto model = fakes.makeModel();
    WorkPopover popover(
        *model, model->monitor(), model->screen(), model->drives(), [] {}, [] {}, [] {});
    popover.show();
    QApplication::processEvents();

    report("refresh pass, idle", rounds, [&] { popover.refresh(); });
    for (int tab : {WorkPopover::automaticTab, WorkPopover::settingsTab}) {
        popover.setTab(tab);
        report(tab == WorkPopover::automaticTab ? "refresh pass, Automatic shown" : "refresh pass, Settings shown",
               rounds, [&] { popover.refresh(); });
    }
    popover.setTab(WorkPopover::sessionTab);

    QEventLoop loop;
    bool started = false;
    auto task = startThenQuit(model.get(), &loop, &started);
    if (!started) loop.exec();
    if (!model->isActive()) {
        std::fprintf(stderr, "the timed session did not start\n");
        return 1;
    }
    report("refresh pass, timed session", rounds, [&] { popover.refresh(); });
    int second = 0;
    report("tray picture with a countdown", rounds, [&] {
        const QString countdown =
            QStringLiteral("%1:%2").arg(59 - second / 60).arg(59 - second % 60, 2, 10, QLatin1Char('0'));
        second = (second + 1) % 3600;
        const QIcon icon = statusIcon(QStringLiteral("pill.fill"), countdown);
        (void)icon;
    });
    return 0;
}
