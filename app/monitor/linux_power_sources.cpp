#include "monitor/linux_power_sources.h"

#include "monitor/kernel_files.h"

#include <QVariant>

namespace nocturo {

namespace {

namespace Keys = PowerSourceKeys;
namespace Values = PowerSourceValues;

struct Supply {
    QString name;
    QString folder;
    QString type;

    std::optional<QString> attribute(const char *file) const {
        return kernelfiles::readLine(folder + QLatin1Char('/') + QLatin1String(file));
    }
    std::optional<qlonglong> number(const char *file) const {
        const auto text = attribute(file);
        if (!text) return std::nullopt;
        bool ok = false;
        const qlonglong value = text->toLongLong(&ok);
        return ok ? std::optional(value) : std::nullopt;
    }
    bool online() const { return attribute("online") == QStringLiteral("1"); }
    bool markedAbsent() const { return attribute("present") == QStringLiteral("0"); }
    // A battery of scope Device powers a peripheral (a mouse, a headset), not this machine.
    bool powersThisMachine() const { return attribute("scope") != QStringLiteral("Device"); }
};

// Every supply that is neither a battery nor a UPS brings power from outside: mains, USB and
// USB-C ports, wireless chargers and whatever types later kernels add.
bool isAdapter(const QString &type) {
    return !type.isEmpty() && type != QStringLiteral("Battery") && type != QStringLiteral("UPS");
}

// Without any adapter to ask, the battery's own charging state tells whether mains is there.
std::optional<QString> stateFromStatus(const std::optional<QString> &status) {
    if (!status) return std::nullopt;
    if (*status == QStringLiteral("Discharging")) return Values::batteryPower;
    if (*status == QStringLiteral("Charging") || *status == QStringLiteral("Full") ||
        *status == QStringLiteral("Not charging"))
        return Values::acPower;
    return std::nullopt;
}

void addCapacities(PowerSourceDescription &description, const Supply &supply) {
    const std::pair<const char *, const char *> pairs[] = {{"energy_now", "energy_full"},
                                                           {"charge_now", "charge_full"}};
    for (const auto &[now, full] : pairs) {
        const auto current = supply.number(now);
        const auto maximum = supply.number(full);
        // Some firmware reports a full charge of 0 (or none) while the kernel still knows the
        // percentage; only a usable pair is preferred over it.
        if (current && maximum && *current >= 0 && *maximum > 0) {
            description.insert(Keys::currentCapacity, *current);
            description.insert(Keys::maxCapacity, *maximum);
            return;
        }
    }
    if (const auto percent = supply.number("capacity")) {
        description.insert(Keys::currentCapacity, *percent);
        description.insert(Keys::maxCapacity, qlonglong(100));
    }
}

void addPresence(PowerSourceDescription &description, const Supply &supply) {
    const auto present = supply.attribute("present");
    if (present == QStringLiteral("1")) description.insert(Keys::isPresent, true);
    if (present == QStringLiteral("0")) description.insert(Keys::isPresent, false);
}

}  // namespace

LinuxPowerSources::LinuxPowerSources(QString sysfsRoot)
    : m_folder(std::move(sysfsRoot) + QStringLiteral("/class/power_supply")) {}

std::optional<PowerSourcesInfo> LinuxPowerSources::copyPowerSourcesInfo() {
    if (!kernelfiles::exists(m_folder)) return std::nullopt;

    QList<Supply> supplies;
    for (const QString &name : kernelfiles::entries(m_folder)) {
        Supply supply{name, m_folder + QLatin1Char('/') + name, {}};
        supply.type = supply.attribute("type").value_or(QString());
        supplies.append(std::move(supply));
    }

    bool hasAdapter = false;
    bool adapterOnline = false;
    bool upsDischarging = false;
    const Supply *machineBattery = nullptr;
    for (const auto &supply : supplies) {
        if (isAdapter(supply.type)) {
            hasAdapter = true;
            adapterOnline = adapterOnline || supply.online();
        } else if (supply.type == QStringLiteral("UPS") && !supply.markedAbsent()) {
            upsDischarging = upsDischarging || supply.attribute("status") == QStringLiteral("Discharging") ||
                             supply.attribute("online") == QStringLiteral("0");
        } else if (supply.type == QStringLiteral("Battery") && supply.powersThisMachine() &&
                   !supply.markedAbsent() && machineBattery == nullptr) {
            machineBattery = &supply;
        }
    }

    // The state of this machine's supply, as a battery reports it.
    std::optional<QString> machineState;
    if (hasAdapter) {
        machineState = adapterOnline ? Values::acPower : Values::batteryPower;
    } else if (machineBattery != nullptr) {
        machineState = stateFromStatus(machineBattery->attribute("status"));
    }

    PowerSourcesInfo info;
    if (adapterOnline) {
        info.providingType = Values::acPower;
    } else if (upsDischarging) {
        info.providingType = Values::upsPower;
    } else if (machineBattery != nullptr) {
        info.providingType = machineState;
    } else {
        // No battery and no UPS running on its own: the machine can only be on mains.
        info.providingType = Values::acPower;
    }

    for (const auto &supply : supplies) {
        PowerSourceDescription description;
        description.insert(Keys::name, supply.name);
        if (supply.type == QStringLiteral("Battery")) {
            if (supply.powersThisMachine()) {
                description.insert(Keys::type, Values::internalBattery);
                description.insert(Keys::transportType, Values::internalTransport);
                if (machineState) description.insert(Keys::powerSourceState, *machineState);
            } else {
                description.insert(Keys::type, QStringLiteral("Accessory Source"));
            }
        } else if (supply.type == QStringLiteral("UPS")) {
            description.insert(Keys::type, Values::ups);
            if (auto state = stateFromStatus(supply.attribute("status"))) {
                description.insert(Keys::powerSourceState, *state);
            }
        } else {
            continue;  // adapters are not power sources of their own here
        }
        addPresence(description, supply);
        addCapacities(description, supply);
        info.descriptions.append(std::move(description));
    }
    return info;
}

}  // namespace nocturo
