#pragma once

#include "monitor/cpu_tick_sampling.h"

#include <QString>

namespace nocturo {

// The machine-wide "cpu" line of /proc/stat folded into the four counters.
class ProcStatCPUTicks final : public CPUTickSampling {
public:
    explicit ProcStatCPUTicks(QString procRoot = QStringLiteral("/proc"));
    std::optional<CPUTicks> sample() override;

private:
    QString m_path;
};

}  // namespace nocturo
