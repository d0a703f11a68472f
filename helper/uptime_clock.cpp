/*
 * Joins the monotonic clock's seconds and nanoseconds into one count: 2 s and 5 ns give
 * 2,000,000,005.
 */
#include "uptime_clock.h"

#include <time.h>

namespace nocturo {

std::uint64_t systemUptimeNanoseconds() {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace nocturo
