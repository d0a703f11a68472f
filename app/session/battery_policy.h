#pragma once

#include "monitor/system_snapshot.h"

#include <cstdint>

namespace nocturo::BatteryPolicy {

// Points above the cutoff the battery must rise before a block lifts on battery power.
inline constexpr std::int64_t recoveryMargin = 5;

// Whether the battery cutoff blocks sessions now. An unknown power source or percentage keeps
// the previous answer; once blocked, the block lifts only above the cutoff plus the margin, or
// on AC power.
bool blocks(const SystemSnapshot &snapshot, bool enabled, std::int64_t threshold, bool previouslyBlocked);

}  // namespace nocturo::BatteryPolicy
