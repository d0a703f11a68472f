#include "screen/system_screen_awake_scheduler.h"

#include <algorithm>
#include <QTimer>

#include <cmath>

namespace nocturo {

namespace {

class SystemScreenAwakeTimer final : public ScreenAwakeTimerCancelling {
public:
    SystemScreenAwakeTimer(double seconds, std::function<void()> action) {
        // A coarse timer may fire up to 5 % of its interval late: about one second at 20 seconds,
        // which lets the system batch wake-ups.
        timer.setTimerType(Qt::CoarseTimer);
        timer.setSingleShot(false);
        timer.setInterval(std::max(1, static_cast<int>(std::lround(seconds * 1000.0))));
        QObject::connect(&timer, &QTimer::timeout, &timer, std::move(action));
        timer.start();
    }
    ~SystemScreenAwakeTimer() override { cancel(); }

    void cancel() override { timer.stop(); }

private:
    QTimer timer;
};

}  // namespace

std::unique_ptr<ScreenAwakeTimerCancelling> SystemScreenAwakeScheduler::schedule(double seconds,
                                                                                  std::function<void()> action) {
    return std::make_unique<SystemScreenAwakeTimer>(seconds, std::move(action));
}

}  // namespace nocturo
