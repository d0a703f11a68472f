#pragma once

#include "monitor/hardware_reading.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

namespace nocturo {

// One power source as the platform describes it: string keys, values of any type. A value of
// the wrong type for its key never matches.
using PowerSourceDescription = QVariantMap;

namespace PowerSourceKeys {
inline const QString name = QStringLiteral("Name");
inline const QString type = QStringLiteral("Type");
inline const QString transportType = QStringLiteral("Transport Type");
inline const QString isPresent = QStringLiteral("Is Present");
inline const QString powerSourceState = QStringLiteral("Power Source State");
inline const QString currentCapacity = QStringLiteral("Current Capacity");
inline const QString maxCapacity = QStringLiteral("Max Capacity");
}  // namespace PowerSourceKeys

namespace PowerSourceValues {
inline const QString internalBattery = QStringLiteral("InternalBattery");
inline const QString internalTransport = QStringLiteral("Internal");
inline const QString ups = QStringLiteral("UPS");
inline const QString acPower = QStringLiteral("AC Power");
inline const QString batteryPower = QStringLiteral("Battery Power");
inline const QString upsPower = QStringLiteral("UPS Power");
}  // namespace PowerSourceValues

// The interpretation rules for raw readings; pure, so any thread may call them.
namespace SystemReadings {

PowerReading power(const QList<PowerSourceDescription> &descriptions,
                   const std::optional<QString> &providingSource);

std::optional<double> cpuUsage(const std::optional<CPUTicks> &previous, const CPUTicks &current);

}  // namespace SystemReadings

}  // namespace nocturo
