#pragma once

#include "screen/screen_awake_timer_scheduling.h"

#include <functional>
#include <memory>
#include <vector>

namespace nocturo::test {

// Timers that only fire when a test says so; each keeps its action after cancellation so a test
// can show that a late firing does nothing.
class FakeScreenAwakeScheduler final : public ScreenAwakeTimerScheduling {
public:
    struct Timer {
        double seconds = 0;
        std::function<void()> action;
        bool cancelled = false;
    };

    std::vector<std::shared_ptr<Timer>> timers;

    std::unique_ptr<ScreenAwakeTimerCancelling> schedule(double seconds, std::function<void()> action) override {
        auto timer = std::make_shared<Timer>(Timer{seconds, std::move(action), false});
        timers.push_back(timer);
        return std::make_unique<Handle>(timer);
    }

    int liveTimers() const {
        int count = 0;
        for (const auto &timer : timers) count += timer->cancelled ? 0 : 1;
        return count;
    }

    // Runs the action of every timer that is still running, as one 20-second pass would.
    void fireLive() {
        auto snapshot = timers;
        for (const auto &timer : snapshot)
            if (!timer->cancelled) timer->action();
    }

private:
    class Handle final : public ScreenAwakeTimerCancelling {
    public:
        explicit Handle(std::shared_ptr<Timer> timer) : timer(std::move(timer)) {}
        ~Handle() override { cancel(); }
        void cancel() override { timer->cancelled = true; }

    private:
        std::shared_ptr<Timer> timer;
    };
};

}  // namespace nocturo::test
