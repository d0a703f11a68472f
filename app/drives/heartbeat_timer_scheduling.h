#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

namespace nocturo {

// A repeating timer; destroying it cancels it. Created, fired and destroyed on one thread.
class HeartbeatTimer {
public:
    virtual ~HeartbeatTimer() = default;
};

// Makes the worker's repeating timer, so tests fire it by hand instead of waiting.
class HeartbeatTimerScheduling {
public:
    virtual ~HeartbeatTimerScheduling() = default;

    // Called on the thread `context` lives in; `tick` runs there, first after `interval`, then
    // every `interval`, each within `leeway`.
    virtual std::unique_ptr<HeartbeatTimer> schedule(QObject *context, std::chrono::milliseconds interval,
                                                     std::chrono::milliseconds leeway, std::function<void()> tick) = 0;
};

// QTimer on the calling thread's event loop.
class QtHeartbeatTimerScheduling final : public HeartbeatTimerScheduling {
public:
    std::unique_ptr<HeartbeatTimer> schedule(QObject *context, std::chrono::milliseconds interval,
                                             std::chrono::milliseconds leeway, std::function<void()> tick) override;
};

}  // namespace nocturo
