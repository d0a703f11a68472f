#pragma once

#include "monitor/cpu_tick_sampling.h"
#include "monitor/location_authorizing.h"
#include "monitor/power_source_reading.h"
#include "monitor/wifi_interface_reading.h"

#include <QHash>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace nocturo::test {

// Counters that rise by a fixed step per sample; can hold the reader's thread until released
// and can fail on request.
class SteppingTicks final : public CPUTickSampling {
public:
    std::optional<CPUTicks> sample() override {
        sampledOn = QThread::currentThread();
        ++samples;
        {
            std::unique_lock lock(m_mutex);
            ++m_waiting;
            // Wakes waitUntilHeld(), which waits on the same condition variable as the parked
            // thread; hence notify_all here and in release().
            m_changed.notify_all();
            // Waiting gives up the mutex, so the test can take it in release() meanwhile. When
            // nothing is held, the predicate is true at once and the sample passes straight
            // through.
            m_changed.wait(lock, [this] { return !m_holding; });
            --m_waiting;
        }
        // The exchange clears the request, so it fails one sample only. The counters stay put, and
        // the next good sample is again one step above the last good one.
        if (failNext.exchange(false)) return std::nullopt;
        // Two successive samples differ by 25 user and 75 idle ticks, a load of 25 %.
        m_ticks.user += 25;
        m_ticks.idle += 75;
        return m_ticks;
    }

    void hold() {
        std::lock_guard lock(m_mutex);
        m_holding = true;
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_holding = false;
        m_changed.notify_all();
    }
    // Waits until the reader's thread is inside sample() (held there).
    void waitUntilHeld() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_waiting > 0; });
    }

    std::atomic<int> samples{0};
    std::atomic<bool> failNext{false};
    std::atomic<QThread *> sampledOn{nullptr};

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_holding = false;
    int m_waiting = 0;
    CPUTicks m_ticks;
};

class FixedPowerSources final : public PowerSourceReading {
public:
    explicit FixedPowerSources(std::optional<PowerSourcesInfo> info = std::nullopt) : m_info(std::move(info)) {}
    std::optional<PowerSourcesInfo> copyPowerSourcesInfo() override { return m_info; }

private:
    std::optional<PowerSourcesInfo> m_info;
};

class FakeWiFi final : public WiFiInterfaceReading {
public:
    QList<WiFiInterface> interfaces() override {
        ++calls;
        return list;
    }
    std::optional<QString> networkName(const QString &interface) override {
        ++calls;
        // An unknown interface gives a null QString inside a filled optional, not nullopt.
        return names.value(interface);
    }
    QList<WiFiInterface> list;
    QHash<QString, QString> names;
    std::atomic<int> calls{0};
};

class FakeLocation final : public LocationAuthorizing {
public:
    explicit FakeLocation(LocationAuthorizationStatus status) : status(status) {}
    LocationAuthorizationStatus authorizationStatus() const override { return status; }
    void requestWhenInUseAuthorization() override { ++requests; }
    LocationAuthorizationStatus status;
    int requests = 0;
};

}  // namespace nocturo::test
