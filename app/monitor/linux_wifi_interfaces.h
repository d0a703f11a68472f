#pragma once

#include "monitor/wifi_interface_reading.h"

#include <QSet>
#include <QString>

#include <functional>

namespace nocturo {

// Wireless interfaces from sysfs, their radio state from rfkill, the network name from the
// kernel: for an interface of a cfg80211 driver (it has a phy80211 link) from nl80211, with the
// wireless-extensions ioctl where nl80211 cannot tell, and for any other only from the ioctl.
// The queries are parameters so that fixture trees can stand in for real hardware.
class LinuxWiFiInterfaces final : public WiFiInterfaceReading {
public:
    using NetworkNameQuery = std::function<std::optional<QString>(const QString &interface)>;

    // Empty queries are the kernel's own.
    explicit LinuxWiFiInterfaces(QString sysfsRoot = QStringLiteral("/sys"),
                                 QString rfkillRoot = QStringLiteral("/sys/class/rfkill"),
                                 NetworkNameQuery nl80211Query = {}, NetworkNameQuery wirelessExtensionsQuery = {});

    QList<WiFiInterface> interfaces() override;
    // Which way to ask is what the last interfaces() found; the reader always lists first.
    std::optional<QString> networkName(const QString &interface) override;

private:
    QString m_sysfsRoot;
    QString m_rfkillRoot;
    NetworkNameQuery m_nl80211Query;
    NetworkNameQuery m_wirelessExtensionsQuery;
    QSet<QString> m_cfg80211Interfaces;
};

}  // namespace nocturo
