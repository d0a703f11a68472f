/*
 * Turns raw power-source descriptions and processor tick counters into the values a reading
 * carries. For power, the first present internal battery is picked from the list, then the supply
 * state and the charge are worked out separately, so one can be known while the other is absent.
 * Processor use comes from the difference between two samples that the caller keeps. Nothing is
 * stored between calls, and input that cannot be interpreted gives an absent value, not a guess.
 */
#include "monitor/system_readings.h"

#include <QMetaType>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace nocturo::SystemReadings {

namespace {

bool isString(const QVariant &value, const QString &expected) {
    return value.typeId() == QMetaType::QString && value.toString() == expected;
}

// Booleans are not numbers here, even though QVariant would convert them.
std::optional<double> numberValue(const QVariant &value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Float:
    case QMetaType::Double:
        return value.toDouble();
    default:
        return std::nullopt;
    }
}

// Either the type or the transport type is enough to qualify. Only a real boolean false under the
// presence key rules the battery out; a missing key or a value of another type counts as present.
bool isInternalBattery(const PowerSourceDescription &description) {
    if (description.isEmpty()) return false;
    const bool internal = isString(description.value(PowerSourceKeys::type), PowerSourceValues::internalBattery) ||
                          isString(description.value(PowerSourceKeys::transportType), PowerSourceValues::internalTransport);
    if (!internal) return false;
    const QVariant present = description.value(PowerSourceKeys::isPresent);
    const bool markedAbsent = present.typeId() == QMetaType::Bool && !present.toBool();
    return !markedAbsent;
}

std::optional<bool> acStateFrom(const QString &state) {
    if (state == PowerSourceValues::acPower) return true;
    if (state == PowerSourceValues::batteryPower || state == PowerSourceValues::upsPower) return false;
    return std::nullopt;
}

// Absent unless both capacities are finite numbers, the current one is not negative and the
// maximum is above zero, which also rules out dividing by zero.
std::optional<int> percentFrom(const PowerSourceDescription &battery) {
    const auto current = numberValue(battery.value(PowerSourceKeys::currentCapacity));
    const auto maximum = numberValue(battery.value(PowerSourceKeys::maxCapacity));
    if (!current || !maximum) return std::nullopt;
    if (!std::isfinite(*current) || !std::isfinite(*maximum)) return std::nullopt;
    if (*current < 0 || *maximum <= 0) return std::nullopt;
    // Multiplying before dividing keeps an exact half exact (1 of 200 is 0.5, not 0.49999...),
    // so the halves-away-from-zero rule of std::round applies as intended.
    double ratio = *current * 100.0 / *maximum;
    // Near the top of the double range the product overflows even though the quotient is small.
    if (!std::isfinite(ratio)) ratio = *current / *maximum * 100.0;
    const double percent = std::round(ratio);
    // A charge above the maximum, such as 105 of 100, is reported as 100.
    return static_cast<int>(std::clamp(percent, 0.0, 100.0));
}

}  // namespace

PowerReading power(const QList<PowerSourceDescription> &descriptions,
                   const std::optional<QString> &providingSource) {
    const PowerSourceDescription *battery = nullptr;
    for (const auto &description : descriptions) {
        if (isInternalBattery(description)) {
            battery = &description;
            break;
        }
    }

    PowerReading reading;
    // A given providing source decides alone: if its text is not recognized the state stays
    // unknown, and the battery's own state is not consulted.
    if (providingSource) {
        reading.isOnACPower = acStateFrom(*providingSource);
    } else if (battery != nullptr) {
        const QVariant state = battery->value(PowerSourceKeys::powerSourceState);
        if (state.typeId() == QMetaType::QString) reading.isOnACPower = acStateFrom(state.toString());
    }
    if (battery != nullptr) reading.batteryPercent = percentFrom(*battery);
    return reading;
}

std::optional<double> cpuUsage(const std::optional<CPUTicks> &previous, const CPUTicks &current) {
    if (!previous) return std::nullopt;
    // Unsigned 32-bit subtraction survives one wrap of a counter: from 4294967290 to 10 gives 16.
    // The result is widened so that adding the four changes cannot overflow.
    const auto change = [](std::uint32_t now, std::uint32_t before) -> std::uint64_t {
        return static_cast<std::uint32_t>(now - before);
    };
    const std::uint64_t busy = change(current.user, previous->user) + change(current.system, previous->system) +
                               change(current.nice, previous->nice);
    const std::uint64_t total = busy + change(current.idle, previous->idle);
    // Equal samples would divide zero by zero. Otherwise changes of 20 user, 10 system, 0 nice and
    // 70 idle give 30 busy of 100, so 30.0.
    if (total == 0) return std::nullopt;
    return static_cast<double>(busy) / static_cast<double>(total) * 100.0;
}

}  // namespace nocturo::SystemReadings
