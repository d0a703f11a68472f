/*
 * Replaces the heartbeat worker with one that does no work of its own. Calls are noted in a state
 * object shared with the test, which can still be inspected once the worker is destroyed, and
 * reports travel the other way through the handler stored there. Nothing is locked, so calls and
 * checks must not overlap between threads.
 */
#pragma once

#include "drives/drive_heartbeat_working.h"

#include <map>
#include <memory>
#include <vector>

namespace nocturo::test {

struct FakeDriveHeartbeatWorkerState {
    struct Configuration {
        bool enabled = false;
        std::vector<QString> selectedPaths;
        std::map<QString, QString> expectedVolumeIdentifiers;
    };
    std::vector<Configuration> configurations;
    int refreshes = 0;
    bool finishResult = true;
    std::vector<double> finishTimeouts;
    // Stays set after the worker is destroyed, so a test can still send a late report through it.
    DriveHeartbeatWorking::UpdateHandler handler;
    bool destroyed = false;
};

// A worker that records what it is asked and reports only when the test says so.
class FakeDriveHeartbeatWorker final : public DriveHeartbeatWorking {
public:
    explicit FakeDriveHeartbeatWorker(std::shared_ptr<FakeDriveHeartbeatWorkerState> state) : m_state(std::move(state)) {}
    ~FakeDriveHeartbeatWorker() override { m_state->destroyed = true; }

    UpdateHandler onUpdate() const override { return m_state->handler; }
    void setOnUpdate(UpdateHandler handler) override { m_state->handler = std::move(handler); }
    void configure(bool enabled, const std::vector<QString> &selectedPaths,
                   const std::map<QString, QString> &expectedVolumeIdentifiers = {}) override {
        m_state->configurations.push_back({enabled, selectedPaths, expectedVolumeIdentifiers});
    }
    void refresh() override { ++m_state->refreshes; }
    QCoro::Task<bool> finishPendingWork(double timeout = 2) override {
        // The timeout is only noted, not waited for; the answer is whatever finishResult holds at
        // this point.
        m_state->finishTimeouts.push_back(timeout);
        co_return m_state->finishResult;
    }

private:
    std::shared_ptr<FakeDriveHeartbeatWorkerState> m_state;
};

// Sends a report as the worker would.
inline void reportFromWorker(FakeDriveHeartbeatWorkerState &state, const std::vector<AwakeVolume> &volumes,
                             const std::optional<QString> &message) {
    // Without a handler the report is dropped, as calling an empty std::function would throw.
    if (state.handler) state.handler(volumes, message);
}

}  // namespace nocturo::test
