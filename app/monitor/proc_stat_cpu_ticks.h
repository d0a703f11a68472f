#pragma once

#include "monitor/cpu_tick_sampling.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace nocturo {

// The machine-wide "cpu" line of /proc/stat folded into the four counters. One object follows one
// series of samples: it remembers what the kernel said last.
class ProcStatCPUTicks final : public CPUTickSampling {
public:
    explicit ProcStatCPUTicks(QString procRoot = QStringLiteral("/proc"));
    std::optional<CPUTicks> sample() override;

private:
    QString m_path;
    // The kernel's counters as last read, and each one as this object reports it: the first
    // reading plus every increase since, so a counter the kernel moves back never moves back here.
    std::optional<std::array<std::uint64_t, 8>> m_lastRead;
    std::array<std::uint64_t, 8> m_grown{};
};

}  // namespace nocturo
