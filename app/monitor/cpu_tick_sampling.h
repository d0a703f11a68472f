#pragma once

#include "monitor/hardware_reading.h"

#include <optional>

namespace nocturo {

class CPUTickSampling {
public:
    virtual ~CPUTickSampling() = default;
    // The host's cumulative counters now; absent when they cannot be read.
    virtual std::optional<CPUTicks> sample() = 0;
};

}  // namespace nocturo
