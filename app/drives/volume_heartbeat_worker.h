#pragma once

#include "drives/drive_heartbeat_io.h"
#include "drives/drive_heartbeat_working.h"
#include "drives/heartbeat_timer_scheduling.h"

#include <chrono>
#include <memory>

namespace nocturo {

// Runs the heartbeat session on the serial queue "Nocturo.drive-heartbeat" at utility priority,
// with a 30-second heartbeat timer on that queue while the mode is on and a path is selected.
class VolumeHeartbeatWorker final : public DriveHeartbeatWorking {
public:
    static constexpr std::chrono::milliseconds heartbeatInterval{30'000};
    static constexpr std::chrono::milliseconds heartbeatLeeway{1'000};

    // Null arguments mean the system ones: SystemDriveHeartbeatIO and a QTimer.
    explicit VolumeHeartbeatWorker(std::unique_ptr<DriveHeartbeatIO> io = nullptr,
                                   std::shared_ptr<HeartbeatTimerScheduling> timers = nullptr);
    // Queues the removal of the heartbeat files and returns without waiting for it.
    ~VolumeHeartbeatWorker() override;

    VolumeHeartbeatWorker(const VolumeHeartbeatWorker &) = delete;
    VolumeHeartbeatWorker &operator=(const VolumeHeartbeatWorker &) = delete;

    UpdateHandler onUpdate() const override;
    void setOnUpdate(UpdateHandler handler) override;

    void configure(bool enabled, const std::vector<QString> &selectedPaths,
                   const std::map<QString, QString> &expectedVolumeIdentifiers = {}) override;
    void refresh() override;
    QCoro::Task<bool> finishPendingWork(double timeout = 2) override;

    struct Core;

private:
    std::shared_ptr<Core> m_core;
};

}  // namespace nocturo
