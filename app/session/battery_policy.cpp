/*
 * Decides from one snapshot and the previous answer whether low charge blocks sessions; the caller
 * carries that answer between calls.
 */
#include "session/battery_policy.h"

#include <limits>

namespace nocturo::BatteryPolicy {

bool blocks(const SystemSnapshot &snapshot, bool enabled, std::int64_t threshold, bool previouslyBlocked) {
    if (!enabled) return false;
    if (!snapshot.isOnACPower) return previouslyBlocked;
    if (*snapshot.isOnACPower) return false;
    if (!snapshot.batteryPercent) return previouslyBlocked;
    std::int64_t limit = threshold;
    if (previouslyBlocked) {
        constexpr auto highest = std::numeric_limits<std::int64_t>::max();
        // With a cutoff of 20, a block starts at 20 and holds through 25; comparing first avoids
        // overflow.
        limit = threshold > highest - recoveryMargin ? highest : threshold + recoveryMargin;
    }
    return *snapshot.batteryPercent <= limit;
}

}  // namespace nocturo::BatteryPolicy
