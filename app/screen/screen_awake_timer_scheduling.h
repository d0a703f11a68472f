#pragma once

#include "screen/screen_awake_timer_cancelling.h"

#include <functional>
#include <memory>

namespace nocturo {

// Starts repeating timers on the GUI thread.
class ScreenAwakeTimerScheduling {
public:
    virtual ~ScreenAwakeTimerScheduling() = default;
    // Runs action every `seconds` until the returned timer is cancelled or destroyed.
    virtual std::unique_ptr<ScreenAwakeTimerCancelling> schedule(double seconds, std::function<void()> action) = 0;
};

}  // namespace nocturo
