/*
 * Keeps a shared record of each scheduled timer and lets a test fire them by hand. The returned
 * handle marks its record cancelled when it is destroyed, after which firing and the active count
 * skip it, though the record stays in the list. One mutex covers the list and the flags. Handles
 * point back to the scheduler, which must therefore outlive them.
 */
#pragma once

#include "drives/heartbeat_timer_scheduling.h"
#include "support/serial_queue.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace nocturo::test {

// Heartbeat timers that fire only when the test says so; a firing runs on the timer's own thread.
class FakeHeartbeatTimerScheduling final : public HeartbeatTimerScheduling {
public:
    struct Record {
        QObject *context = nullptr;
        std::chrono::milliseconds interval{0};
        std::chrono::milliseconds leeway{0};
        std::function<void()> tick;
        bool cancelled = false;
    };

    std::unique_ptr<HeartbeatTimer> schedule(QObject *context, std::chrono::milliseconds interval,
                                             std::chrono::milliseconds leeway, std::function<void()> tick) override {
        auto record = std::make_shared<Record>(Record{context, interval, leeway, std::move(tick), false});
        std::lock_guard guard(m_lock);
        m_records.push_back(record);
        return std::make_unique<Timer>(this, record);
    }

    int scheduled() const {
        std::lock_guard guard(m_lock);
        return static_cast<int>(m_records.size());
    }
    int active() const {
        std::lock_guard guard(m_lock);
        int count = 0;
        for (const auto &record : m_records) count += record->cancelled ? 0 : 1;
        return count;
    }
    Record last() const {
        std::lock_guard guard(m_lock);
        // Gives a copy of the newest record even if it is cancelled, or a default one with a null
        // context when nothing was scheduled.
        return m_records.empty() ? Record{} : *m_records.back();
    }

    // Queues one firing of every timer that is not cancelled.
    void fire() {
        std::lock_guard guard(m_lock);
        for (const auto &record : m_records) {
            // The flag is checked when the tick is queued, not when it runs, so destroying a timer
            // afterwards does not make this class withdraw a tick already posted.
            if (!record->cancelled) postTo(record->context, record->tick);
        }
    }

private:
    class Timer final : public HeartbeatTimer {
    public:
        Timer(FakeHeartbeatTimerScheduling *owner, std::shared_ptr<Record> record)
            : m_owner(owner), m_record(std::move(record)) {}
        ~Timer() override {
            // Taking the scheduler's lock keeps a cancellation from falling in the middle of
            // fire(): it lands wholly before or after that pass.
            std::lock_guard guard(m_owner->m_lock);
            m_record->cancelled = true;
        }

    private:
        FakeHeartbeatTimerScheduling *m_owner;
        std::shared_ptr<Record> m_record;
    };

    mutable std::mutex m_lock;
    std::vector<std::shared_ptr<Record>> m_records;
};

}  // namespace nocturo::test
