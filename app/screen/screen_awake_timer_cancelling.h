#pragma once

namespace nocturo {

// A running repeating timer; cancel() (or destruction) stops it for good.
class ScreenAwakeTimerCancelling {
public:
    virtual ~ScreenAwakeTimerCancelling() = default;
    virtual void cancel() = 0;
};

}  // namespace nocturo
