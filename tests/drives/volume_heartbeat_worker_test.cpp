/*
 * Drives VolumeHeartbeatWorker through fakes for the drives and the timer, and then runs the Qt
 * timer in real time. Calls to the worker are carried out later on its own queue thread, so a test
 * calls configure(), refresh() or fires the fake timer, drains the queue and then looks at the
 * shared fake state and the collected reports. Where the order of events matters, a Gate holds the
 * queue inside a listing while the test destroys the worker or measures a timeout.
 */
#include "drives/volume_heartbeat_worker.h"
#include "fakes/fake_drive_heartbeat_io.h"
#include "fakes/fake_drive_heartbeat_timer.h"
#include "harness/await.h"
#include "support/serial_queue.h"

#include "drive_test_printing.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace nocturo;
using namespace std::chrono_literals;
using nocturo::test::fakeVolume;

namespace {

const QString usbPath = QStringLiteral("/media/u/USB");

// A gate the worker thread waits at until the test opens it.
class Gate {
public:
    // Entry is recorded before blocking, so once entered() is true the queue thread is held here
    // and stays so until open(). The gate never closes again: a thread that arrives after open()
    // passes straight through.
    void wait() {
        std::unique_lock lock(m_lock);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }
    void open() {
        std::lock_guard guard(m_lock);
        m_open = true;
        m_changed.notify_all();
    }
    bool entered() {
        std::lock_guard guard(m_lock);
        return m_entered;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = false;
    bool m_entered = false;
};

struct Report {
    std::vector<AwakeVolume> volumes;
    std::optional<QString> message;
};

class VolumeHeartbeatWorkerTest : public ::testing::Test {
protected:
    VolumeHeartbeatWorkerTest()
        : state(std::make_shared<test::FakeDriveHeartbeatState>()),
          timers(std::make_shared<test::FakeHeartbeatTimerScheduling>()),
          worker(std::make_unique<VolumeHeartbeatWorker>(std::make_unique<test::FakeDriveHeartbeatIO>(state), timers)) {
        state->setVolumes({fakeVolume(usbPath, "USB", "U-1")});
        worker->setOnUpdate([this](const std::vector<AwakeVolume> &volumes, const std::optional<QString> &message) {
            // The callback runs on the queue's thread while the test thread takes the reports,
            // hence the lock.
            std::lock_guard guard(reportLock);
            reports.push_back({volumes, message});
            reportThreads.push_back(QThread::currentThread()->objectName());
        });
    }

    ~VolumeHeartbeatWorkerTest() override {
        // The worker's queue outlives it; its reports must not reach this fixture once it is gone.
        if (worker) worker->setOnUpdate(nullptr);
    }

    // Waits up to 5 seconds for the work queued so far. Without it a test would read the fake
    // state while the queue may still be changing it.
    void drain() { ASSERT_TRUE(test::await(worker->finishPendingWork(5))); }

    std::vector<Report> takeReports() {
        std::lock_guard guard(reportLock);
        return std::exchange(reports, {});
    }

    std::shared_ptr<test::FakeDriveHeartbeatState> state;
    std::shared_ptr<test::FakeHeartbeatTimerScheduling> timers;
    std::unique_ptr<VolumeHeartbeatWorker> worker;
    std::mutex reportLock;
    std::vector<Report> reports;
    std::vector<QString> reportThreads;
};

TEST_F(VolumeHeartbeatWorkerTest, ConfigureRunsOnTheQueueStartsOneTimerAndReports) {
    worker->configure(true, {usbPath}, {{usbPath, "U-1"}});
    drain();

    EXPECT_EQ(state->lastListingThread(), "Nocturo.drive-heartbeat");
    ASSERT_EQ(state->files().size(), 1u);
    EXPECT_EQ(state->files()[0].pulses, 1);
    ASSERT_EQ(timers->active(), 1);
    EXPECT_EQ(timers->last().interval, 30s);
    EXPECT_EQ(timers->last().leeway, 1s);
    std::vector<Report> seen = takeReports();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].volumes.size(), 1u);
    EXPECT_FALSE(seen[0].message.has_value());
    EXPECT_EQ(reportThreads.at(0), "Nocturo.drive-heartbeat");

    // A second configure keeps the running timer's schedule.
    worker->configure(true, {usbPath, "/media/gone"}, {{usbPath, "U-1"}});
    drain();
    // The count covers all timers ever scheduled, not just running ones, so a value still at 1
    // shows that the second configure did not replace the timer.
    EXPECT_EQ(timers->scheduled(), 1);
    seen = takeReports();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, std::optional<QString>("Drive heartbeat paused. gone is unavailable or not writable."));
}

TEST_F(VolumeHeartbeatWorkerTest, ATickPulsesEveryFileAndARefreshDoesNot) {
    worker->configure(true, {usbPath}, {{usbPath, "U-1"}});
    drain();
    timers->fire();
    drain();
    // One pulse comes from configure and one from the tick. The refresh adds none but still
    // reports, which makes three reports for the three calls.
    EXPECT_EQ(state->totalPulses(), 2);
    worker->refresh();
    drain();
    EXPECT_EQ(state->totalPulses(), 2);
    EXPECT_EQ(takeReports().size(), 3u);
}

TEST_F(VolumeHeartbeatWorkerTest, NoTimerWhileOffOrWithoutPathsAndOffRemovesTheFiles) {
    worker->configure(true, {}, {});
    drain();
    EXPECT_EQ(timers->scheduled(), 0);

    worker->configure(true, {usbPath}, {{usbPath, "U-1"}});
    drain();
    EXPECT_EQ(timers->active(), 1);

    worker->configure(false, {usbPath}, {{usbPath, "U-1"}});
    drain();
    EXPECT_EQ(timers->active(), 0);
    EXPECT_TRUE(state->openFiles().empty());
}

TEST_F(VolumeHeartbeatWorkerTest, FilesAreRemovedOnTheQueueAfterTheWorkerIsGone) {
    auto gate = std::make_shared<Gate>();
    worker->configure(true, {usbPath}, {{usbPath, "U-1"}});
    drain();
    // The gate is captured by value as a shared pointer, so it lives as long as the hook that the
    // queue thread may be waiting in.
    state->setBeforeListing([gate] { gate->wait(); });
    worker->refresh();
    ASSERT_TRUE(test::processEventsUntil([&] { return gate->entered(); }));

    // Destruction does not wait for the busy queue.
    QElapsedTimer clock;
    clock.start();
    worker.reset();
    EXPECT_LT(clock.elapsed(), 1000);
    // The queue is still held in the listing, so the removal cannot have run yet; it follows once
    // the gate opens.
    EXPECT_EQ(state->openFiles().size(), 1u);

    // A tick that was already due finds the worker gone and writes nothing.
    timers->fire();
    gate->open();
    EXPECT_TRUE(test::processEventsUntil([&] { return state->openFiles().empty(); }));
    // The single pulse is the one from configure; neither the held refresh nor the late tick added
    // to it.
    EXPECT_EQ(state->totalPulses(), 1);
    EXPECT_EQ(timers->active(), 0);
}

TEST_F(VolumeHeartbeatWorkerTest, FinishPendingWorkIsTrueWhenIdleAndFalseAfterTheTimeoutWhenBlocked) {
    QElapsedTimer clock;
    clock.start();
    EXPECT_TRUE(test::await(worker->finishPendingWork()));
    EXPECT_LT(clock.elapsed(), 1000);

    // Real time is the point here: the answer must come after about the timeout, not sooner.
    auto gate = std::make_shared<Gate>();
    state->setBeforeListing([gate] { gate->wait(); });
    worker->refresh();
    clock.restart();
    // The timeout is in seconds, so 0.2 means 200 ms; the lower bound of 195 leaves 5 ms for timer
    // rounding.
    EXPECT_FALSE(test::await(worker->finishPendingWork(0.2)));
    EXPECT_GE(clock.elapsed(), 195);
    EXPECT_LT(clock.elapsed(), 1500);

    // Once the queue moves on, the earlier wait's late completion changes nothing.
    gate->open();
    state->setBeforeListing({});
    EXPECT_TRUE(test::await(worker->finishPendingWork(5)));

    // A negative timeout counts as none: the answer comes at once, whichever finish wins.
    gate = std::make_shared<Gate>();
    state->setBeforeListing([gate] { gate->wait(); });
    worker->refresh();
    clock.restart();
    EXPECT_FALSE(test::await(worker->finishPendingWork(-1)));
    EXPECT_LT(clock.elapsed(), 1000);
    // Lets the queue thread go on, which would otherwise stay blocked in the listing after the
    // test.
    gate->open();
}

// Real time, briefly: the system timer must fire on its context's thread and stop once destroyed.
TEST(QtHeartbeatTimer, FiresRepeatedlyOnItsContextThreadUntilDestroyed) {
    SerialQueue queue(QStringLiteral("Nocturo.drive-heartbeat"), SerialQueue::Priority::utility);
    QtHeartbeatTimerScheduling scheduling;
    std::atomic<int> ticks{0};
    std::atomic<bool> wrongThread{false};
    std::unique_ptr<HeartbeatTimer> timer;
    // The timer is created, and further down destroyed, in work posted to the queue, so it is
    // handled on the thread it fires on.
    queue.post([&] {
        timer = scheduling.schedule(queue.context(), 10ms, 1ms, [&] {
            if (!queue.isCurrent()) wrongThread = true;
            ++ticks;
        });
    });
    ASSERT_TRUE(test::processEventsUntil([&] { return ticks.load() >= 3; }));
    EXPECT_FALSE(wrongThread.load());
    queue.post([&] { timer.reset(); });
    // The queue runs its work in order, so an answer to this later entry means the timer has
    // already been destroyed and the count read next is final.
    ASSERT_TRUE(test::await(queue.run([] { return true; })));
    const int stoppedAt = ticks.load();
    // At an interval of 10 ms a timer still running would add about five ticks in this time.
    test::processEventsFor(50ms);
    EXPECT_EQ(ticks.load(), stoppedAt);
}

}  // namespace
