#pragma once

#include "monitor/power_source_reading.h"

#include <QString>

namespace nocturo {

// Power sources from the kernel's power-supply class (/sys/class/power_supply), described with
// the keys and values the reading rules expect.
class LinuxPowerSources final : public PowerSourceReading {
public:
    explicit LinuxPowerSources(QString sysfsRoot = QStringLiteral("/sys"));
    std::optional<PowerSourcesInfo> copyPowerSourcesInfo() override;

private:
    QString m_folder;
};

}  // namespace nocturo
