#pragma once

#include "monitor/system_readings.h"

#include <QList>
#include <QString>

#include <optional>

namespace nocturo {

// Everything the platform says about its power sources at one moment.
struct PowerSourcesInfo {
    QList<PowerSourceDescription> descriptions;  // in the platform's order
    std::optional<QString> providingType;        // "AC Power", "Battery Power", "UPS Power"
};

class PowerSourceReading {
public:
    virtual ~PowerSourceReading() = default;
    // Absent when the platform has no power-source information at all.
    virtual std::optional<PowerSourcesInfo> copyPowerSourcesInfo() = 0;
};

}  // namespace nocturo
