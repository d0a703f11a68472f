#pragma once

#include "power/power_control_error.h"
#include "power/power_helper_requesting.h"
#include "power/power_process_running.h"
#include "power/sleep_state.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>

namespace nocturo {

// Reads the system-wide sleep setting with the power tool (reading needs no privileges), changes
// it only through the root helper, and proves every change by reading the setting again.
// It holds no state of its own, so overlapping calls only share the runner's and the helper
// client's queues. Every failure is a PowerControlError; nothing is retried here.
class PowerController {
public:
    // Missing parts are the system ones: a SystemPowerProcessRunner, a UnixPowerHelperClient on
    // the helper's socket, and the tool in the application's own install folder.
    explicit PowerController(std::shared_ptr<PowerProcessRunning> runner = nullptr,
                             std::shared_ptr<PowerHelperRequesting> helper = nullptr, QString powerTool = {});

    QCoro::Task<SleepState> readState();
    // True keeps the computer awake under the helper's lease, false gives normal sleep back; yields
    // the setting read back after the change.
    QCoro::Task<SleepState> setAwake(bool awake);
    // Renews the lease held with one "lease" request (the helper proves the setting); reads
    // nothing itself, and pings only to tell what an unexpected answer means.
    QCoro::Task<SleepState> renewLease();
    // Never fails: any failure means no.
    QCoro::Task<bool> helperIsAvailable();

    // The reading of the tool's "-g" output; throws unreadableState.
    static SleepState parseState(const QString &output);

    const QString &powerTool() const { return m_powerTool; }

private:
    static QString detail(const PowerProcessResult &result);
    // The failure for a helper answer other than the expected one.
    static PowerControlError unexpectedAnswer(const QString &answer);

    std::shared_ptr<PowerProcessRunning> m_runner;
    std::shared_ptr<PowerHelperRequesting> m_helper;
    QString m_powerTool;
};

}  // namespace nocturo
