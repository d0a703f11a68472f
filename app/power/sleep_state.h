#pragma once

#include <QHashFunctions>

namespace nocturo {

// The system-wide sleep setting: awake while it disables sleep, normal otherwise.
enum class SleepState { awake, normal };

inline size_t qHash(SleepState state, size_t seed = 0) noexcept {
    return ::qHash(static_cast<int>(state), seed);
}

}  // namespace nocturo
