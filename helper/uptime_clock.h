#pragma once

#include <cstdint>

namespace nocturo {

// Nanoseconds on the monotonic clock: deadlines do not move when the wall clock is set.
std::uint64_t systemUptimeNanoseconds();

}  // namespace nocturo
