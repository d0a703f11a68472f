#pragma once

#include "drives/awake_volume.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace nocturo {

// Runs the heartbeat session off the GUI thread and reports what it found.
class DriveHeartbeatWorking {
public:
    // Called on the worker's own thread with the eligible volumes and the problem message.
    using UpdateHandler = std::function<void(const std::vector<AwakeVolume> &, const std::optional<QString> &)>;

    virtual ~DriveHeartbeatWorking() = default;

    virtual UpdateHandler onUpdate() const = 0;
    // Once this returns, the previous handler is no longer running and is never called again.
    virtual void setOnUpdate(UpdateHandler handler) = 0;

    // Both return at once; the work runs later on the worker.
    virtual void configure(bool enabled, const std::vector<QString> &selectedPaths,
                           const std::map<QString, QString> &expectedVolumeIdentifiers = {}) = 0;
    virtual void refresh() = 0;

    // True once all work queued before the call has finished, false when `timeout` seconds came first.
    virtual QCoro::Task<bool> finishPendingWork(double timeout = 2) = 0;
};

}  // namespace nocturo
