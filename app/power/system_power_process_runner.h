#pragma once

#include "power/power_process_running.h"
#include "support/serial_queue.h"

namespace nocturo {

// Runs child processes one at a time on its own worker thread. The child gets the null device
// as standard input, one pipe for standard output and standard error together, and this
// process's environment with LC_ALL=C so tool output is never localized. There is no time
// limit: the caller decides what a long run means.
class SystemPowerProcessRunner final : public PowerProcessRunning {
public:
    SystemPowerProcessRunner();

    QCoro::Task<PowerProcessResult> run(const QString &executable, const QStringList &arguments) override;

private:
    SerialQueue m_queue;
};

}  // namespace nocturo
