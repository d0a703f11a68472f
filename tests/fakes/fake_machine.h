#pragma once

#include "monitor/cpu_tick_sampling.h"
#include "monitor/display_listing.h"
#include "monitor/hardware_reader.h"
#include "monitor/location_authorizing.h"
#include "monitor/power_source_reading.h"
#include "monitor/running_application_listing.h"
#include "monitor/system_monitor.h"
#include "monitor/wifi_interface_reading.h"

#include <QList>
#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace nocturo::test {

// A machine whose power source, battery, Wi-Fi network, displays, processor load and running
// applications the test sets; a SystemMonitor built on parts() samples it like the real one (the
// hardware readings still run on the reader's own thread). The reader's thread can be held inside
// a sample, to look at what happens while a refresh is suspended.
class FakeMachine {
public:
    struct State {
        std::optional<bool> onACPower = true;  // absent: the platform does not say
        std::optional<int> batteryPercent = 80;
        std::optional<QString> wifiSSID;  // absent: no Wi-Fi interface
        int externalDisplays = 0;
        double cpuPercent = 10;  // the load every sample after the first reports
        QList<RunningApp> apps;
    };

    void set(const State &state) {
        std::lock_guard lock(m_mutex);
        m_state = state;
    }
    // Changes one part of the state: machine.change([](auto &s) { s.batteryPercent = 15; }).
    template <typename Fn>
    void change(Fn fn) {
        std::lock_guard lock(m_mutex);
        fn(m_state);
    }
    State state() const {
        std::lock_guard lock(m_mutex);
        return m_state;
    }

    void hold() {
        std::lock_guard lock(m_mutex);
        m_holding = true;
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_holding = false;
        m_wake.notify_all();
    }
    // Blocks until the reader's thread waits inside a held sample.
    void waitUntilHeld() {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_heldReaders > 0; });
    }
    int samples() const {
        std::lock_guard lock(m_mutex);
        return m_samples;
    }

    // The readers of a monitor over this machine; the machine must outlive the monitor.
    SystemMonitor::Parts parts(const WallClock *clock = nullptr) {
        SystemMonitor::Parts parts;
        parts.reader = std::make_unique<HardwareReader>(std::make_unique<Power>(this), std::make_unique<Ticks>(this),
                                                        std::make_unique<WiFi>(this));
        parts.applications = std::make_unique<Applications>(this);
        parts.displays = std::make_unique<Displays>(this);
        parts.location = std::make_unique<AlwaysAuthorizedLocation>();
        if (clock != nullptr) parts.clock = clock;
        return parts;
    }

private:
    struct Power final : PowerSourceReading {
        explicit Power(FakeMachine *machine) : machine(machine) {}
        std::optional<PowerSourcesInfo> copyPowerSourcesInfo() override {
            const State s = machine->state();
            PowerSourcesInfo info;
            if (s.batteryPercent) {
                info.descriptions.append({{QStringLiteral("Type"), QStringLiteral("InternalBattery")},
                                          {QStringLiteral("Current Capacity"), *s.batteryPercent},
                                          {QStringLiteral("Max Capacity"), 100}});
            }
            if (s.onACPower)
                info.providingType = *s.onACPower ? QStringLiteral("AC Power") : QStringLiteral("Battery Power");
            return info;
        }
        FakeMachine *machine;
    };

    struct Ticks final : CPUTickSampling {
        explicit Ticks(FakeMachine *machine) : machine(machine) {}
        std::optional<CPUTicks> sample() override { return machine->sampleTicks(); }
        FakeMachine *machine;
    };

    struct WiFi final : WiFiInterfaceReading {
        explicit WiFi(FakeMachine *machine) : machine(machine) {}
        QList<WiFiInterface> interfaces() override {
            if (!machine->state().wifiSSID) return {};
            return {WiFiInterface{QStringLiteral("wlan0"), true}};
        }
        std::optional<QString> networkName(const QString &) override { return machine->state().wifiSSID; }
        FakeMachine *machine;
    };

    struct Displays final : DisplayListing {
        explicit Displays(FakeMachine *machine) : machine(machine) {}
        QList<ConnectedDisplay> connectedDisplays() override {
            QList<ConnectedDisplay> list{{QStringLiteral("eDP-1"), true}};
            for (int i = 0; i < machine->state().externalDisplays; ++i)
                list.append({QStringLiteral("HDMI-A-%1").arg(i + 1), false});
            return list;
        }
        FakeMachine *machine;
    };

    struct Applications final : RunningApplicationListing {
        explicit Applications(FakeMachine *machine) : machine(machine) {}
        QList<RunningApplicationInfo> runningApplications() override {
            QList<RunningApplicationInfo> list;
            for (const RunningApp &app : machine->state().apps) list.append({false, app.bundleIdentifier, app.name});
            return list;
        }
        FakeMachine *machine;
    };

    std::optional<CPUTicks> sampleTicks() {
        std::unique_lock lock(m_mutex);
        ++m_samples;
        ++m_heldReaders;
        m_wake.notify_all();
        m_wake.wait(lock, [this] { return !m_holding; });
        --m_heldReaders;
        // Counters that grow by 1000 ticks per sample, cpuPercent of them busy.
        const auto busy = static_cast<std::uint32_t>(m_state.cpuPercent * 10);
        m_ticks.user += busy;
        m_ticks.idle += 1000 - busy;
        return m_ticks;
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    State m_state;
    CPUTicks m_ticks;
    bool m_holding = false;
    int m_heldReaders = 0;
    int m_samples = 0;
};

}  // namespace nocturo::test
