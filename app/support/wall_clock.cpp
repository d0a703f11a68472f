/*
 * Reads the system's real-time clock through one shared, stateless instance built on first use.
 */
#include "support/wall_clock.h"

namespace nocturo {

WallTime SystemWallClock::now() const {
    return std::chrono::system_clock::now();
}

const SystemWallClock &SystemWallClock::shared() {
    static const SystemWallClock clock;
    return clock;
}

}  // namespace nocturo
