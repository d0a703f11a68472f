#include "drives/volume_heartbeat_worker.h"

#include "drives/drive_heartbeat_session.h"
#include "drives/heartbeat_completion.h"
#include "drives/system_drive_heartbeat_io.h"
#include "support/serial_queue.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace nocturo {

// Everything the queue's work touches. It outlives the worker until the last queued block has
// run, so heartbeat files are removed on their own queue even after the worker is gone.
struct VolumeHeartbeatWorker::Core {
    Core(std::unique_ptr<DriveHeartbeatIO> io, std::shared_ptr<HeartbeatTimerScheduling> scheduling)
        : queue(std::make_unique<SerialQueue>(QStringLiteral("Nocturo.drive-heartbeat"), SerialQueue::Priority::utility)),
          session(std::make_unique<DriveHeartbeatSession>(std::move(io))),
          timers(std::move(scheduling)) {}

    ~Core() {
        // The last reference may go on the queue's own thread, which cannot wait for itself.
        if (queue->isCurrent()) std::thread([q = std::move(queue)]() mutable { q.reset(); }).detach();
    }

    void report() {
        std::lock_guard guard(updateLock);
        if (onUpdate) onUpdate(session->availableVolumes(), session->message());
    }

    void tick() {
        if (!workerAlive.load()) return;
        session->refresh(true);
        report();
    }

    std::unique_ptr<SerialQueue> queue;
    // Queue-only: false once the session is gone; ticks still queued then find nothing to do.
    std::shared_ptr<bool> sessionAlive = std::make_shared<bool>(true);
    std::atomic<bool> workerAlive{true};
    std::unique_ptr<DriveHeartbeatSession> session;
    std::shared_ptr<HeartbeatTimerScheduling> timers;
    std::unique_ptr<HeartbeatTimer> timer;
    mutable std::mutex updateLock;
    UpdateHandler onUpdate;
};

VolumeHeartbeatWorker::VolumeHeartbeatWorker(std::unique_ptr<DriveHeartbeatIO> io,
                                             std::shared_ptr<HeartbeatTimerScheduling> timers) {
    if (!io) io = std::make_unique<SystemDriveHeartbeatIO>();
    if (!timers) timers = std::make_shared<QtHeartbeatTimerScheduling>();
    m_core = std::make_shared<Core>(std::move(io), std::move(timers));
}

VolumeHeartbeatWorker::~VolumeHeartbeatWorker() {
    m_core->workerAlive.store(false);
    std::shared_ptr<Core> core = m_core;
    m_core->queue->post([core]() mutable {
        core->timer.reset();
        core->session->stop();
        core->session.reset();
        *core->sessionAlive = false;
        {
            std::lock_guard guard(core->updateLock);
            core->onUpdate = nullptr;
        }
        core.reset();
    });
    m_core.reset();
}

DriveHeartbeatWorking::UpdateHandler VolumeHeartbeatWorker::onUpdate() const {
    std::lock_guard guard(m_core->updateLock);
    return m_core->onUpdate;
}

void VolumeHeartbeatWorker::setOnUpdate(UpdateHandler handler) {
    std::lock_guard guard(m_core->updateLock);
    m_core->onUpdate = std::move(handler);
}

void VolumeHeartbeatWorker::configure(bool enabled, const std::vector<QString> &selectedPaths,
                                      const std::map<QString, QString> &expectedVolumeIdentifiers) {
    Core *core = m_core.get();
    // The core outlives every block queued here: the worker's destructor queues the last one.
    core->queue->post([core, enabled, selectedPaths, expectedVolumeIdentifiers] {
        core->session->configure(enabled, selectedPaths, expectedVolumeIdentifiers);
        if (!enabled || core->session->selectedPaths().empty()) {
            core->timer.reset();
        } else if (!core->timer) {
            std::shared_ptr<bool> alive = core->sessionAlive;
            core->timer = core->timers->schedule(core->queue->context(), heartbeatInterval, heartbeatLeeway,
                                                 [core, alive] {
                                                     if (*alive) core->tick();
                                                 });
        }
        core->report();
    });
}

void VolumeHeartbeatWorker::refresh() {
    Core *core = m_core.get();
    core->queue->post([core] {
        core->session->refresh(false);
        core->report();
    });
}

QCoro::Task<bool> VolumeHeartbeatWorker::finishPendingWork(double timeout) {
    SerialQueue *queue = m_core->queue.get();
    // Only the awaiter's suspension, which happens before this call returns, uses the queue. A
    // named local: GCC 12 destroys a capturing lambda temporary twice inside a co_await.
    PendingWorkAwaiter awaiter(
        [queue](std::shared_ptr<HeartbeatCompletion> completion) {
            queue->post([completion] { completion->finish(true); });
        },
        pendingWorkTimeout(timeout));
    co_return co_await awaiter;
}

}  // namespace nocturo
