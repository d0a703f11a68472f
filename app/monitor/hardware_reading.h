#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace nocturo {

// Power source and battery level; both absent until the platform tells.
struct PowerReading {
    std::optional<bool> isOnACPower;
    std::optional<int> batteryPercent;  // 0 to 100

    bool operator==(const PowerReading &) const = default;
};

// One sample of the cumulative processor tick counters. They are 32 bits wide on purpose: the
// usage computation relies on wrap-around arithmetic between two samples.
struct CPUTicks {
    std::uint32_t user = 0;
    std::uint32_t system = 0;
    std::uint32_t idle = 0;
    std::uint32_t nice = 0;

    bool operator==(const CPUTicks &) const = default;
};

// The result of one HardwareReader::read().
struct HardwareReading {
    PowerReading power;
    std::optional<double> cpuUsage;       // percent since the previous successful sample
    std::optional<QString> ssid;          // the current Wi-Fi network name
    std::optional<QString> wifiReason;    // why there is no name, when Wi-Fi was examined

    bool operator==(const HardwareReading &) const = default;
};

}  // namespace nocturo
