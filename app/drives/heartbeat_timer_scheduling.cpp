/*
 * Runs a callback repeatedly on the calling thread's event loop, through a QTimer held inside the
 * returned object.
 */
#include "drives/heartbeat_timer_scheduling.h"

#include <QTimer>

namespace nocturo {

namespace {

class QtHeartbeatTimer final : public HeartbeatTimer {
public:
    // A twentieth of the interval is the 5 % limit: for 30 s that is 1500 ms, so a leeway of 1000
    // ms picks the precise timer and 2000 ms the coarse one.
    QtHeartbeatTimer(QObject *context, std::chrono::milliseconds interval, std::chrono::milliseconds leeway,
                     std::function<void()> tick) {
        // Qt's coarse timers may drift by 5 % (1.5 s on 30 s), more than the leeway allows.
        m_timer.setTimerType(leeway < std::chrono::milliseconds(interval.count() / 20) ? Qt::PreciseTimer
                                                                                         : Qt::CoarseTimer);
        m_timer.setInterval(interval);
        // With `context` as the receiver, destroying it also ends the connection, so `tick` is not
        // called afterwards.
        QObject::connect(&m_timer, &QTimer::timeout, context, std::move(tick));
        m_timer.start();
    }

private:
    QTimer m_timer;
};

}  // namespace

std::unique_ptr<HeartbeatTimer> QtHeartbeatTimerScheduling::schedule(QObject *context,
                                                                     std::chrono::milliseconds interval,
                                                                     std::chrono::milliseconds leeway,
                                                                     std::function<void()> tick) {
    return std::make_unique<QtHeartbeatTimer>(context, interval, leeway, std::move(tick));
}

}  // namespace nocturo
