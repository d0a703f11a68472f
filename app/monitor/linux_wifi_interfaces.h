#pragma once

#include "monitor/wifi_interface_reading.h"

#include <QString>

#include <functional>

namespace nocturo {

// Wireless interfaces from sysfs, their radio state from rfkill, the network name from the
// kernel. The name query is a parameter so that fixture trees can stand in for real hardware.
class LinuxWiFiInterfaces final : public WiFiInterfaceReading {
public:
    using NetworkNameQuery = std::function<std::optional<QString>(const QString &interface)>;

    explicit LinuxWiFiInterfaces(QString sysfsRoot = QStringLiteral("/sys"),
                                 QString rfkillRoot = QStringLiteral("/sys/class/rfkill"),
                                 NetworkNameQuery networkNameQuery = {});

    QList<WiFiInterface> interfaces() override;
    std::optional<QString> networkName(const QString &interface) override;

private:
    QString m_sysfsRoot;
    QString m_rfkillRoot;
    NetworkNameQuery m_networkNameQuery;
};

}  // namespace nocturo
