#pragma once

#include "screen/screen_awake_timer_scheduling.h"

namespace nocturo {

// Repeating QTimers on the GUI thread's event loop, with about a second of tolerance.
class SystemScreenAwakeScheduler final : public ScreenAwakeTimerScheduling {
public:
    std::unique_ptr<ScreenAwakeTimerCancelling> schedule(double seconds, std::function<void()> action) override;
};

}  // namespace nocturo
