#include "monitor/linux_wifi_interfaces.h"

#include "monitor/kernel_files.h"
#include "monitor/wireless_extensions.h"

#include <QSet>

namespace nocturo {

namespace {

bool isRfkill(const QString &name) { return name.startsWith(QStringLiteral("rfkill")); }

}  // namespace

LinuxWiFiInterfaces::LinuxWiFiInterfaces(QString sysfsRoot, QString rfkillRoot, NetworkNameQuery networkNameQuery)
    : m_sysfsRoot(std::move(sysfsRoot)),
      m_rfkillRoot(std::move(rfkillRoot)),
      m_networkNameQuery(networkNameQuery ? std::move(networkNameQuery) : wirelessExtensionsNetworkName) {}

QList<WiFiInterface> LinuxWiFiInterfaces::interfaces() {
    const QString netFolder = m_sysfsRoot + QStringLiteral("/class/net/");
    struct Found {
        QString name;
        QSet<QString> ownSwitches;  // the rfkill switches of the interface's own radio (phy)
    };
    QList<Found> found;
    QSet<QString> radioSwitches;
    for (const QString &name : kernelfiles::entries(netFolder)) {
        const QString phy = netFolder + name + QStringLiteral("/phy80211");
        const bool wireless = kernelfiles::exists(phy) || kernelfiles::exists(netFolder + name + QStringLiteral("/wireless"));
        if (!wireless) continue;
        Found interface{name, {}};
        for (const QString &entry : kernelfiles::entries(phy)) {
            if (isRfkill(entry)) interface.ownSwitches.insert(entry);
        }
        radioSwitches.unite(interface.ownSwitches);
        found.append(std::move(interface));
    }
    if (found.isEmpty()) return {};

    // Switches not attached to any radio are the machine's own (a key or a slider); blocking one
    // of type wlan turns every Wi-Fi radio off.
    QSet<QString> blocked;
    QSet<QString> machineSwitches;
    for (const QString &entry : kernelfiles::entries(m_rfkillRoot)) {
        const QString folder = m_rfkillRoot + QLatin1Char('/') + entry + QLatin1Char('/');
        if (kernelfiles::readLine(folder + QStringLiteral("type")) != QStringLiteral("wlan")) continue;
        if (!radioSwitches.contains(entry)) machineSwitches.insert(entry);
        if (kernelfiles::readLine(folder + QStringLiteral("soft")) == QStringLiteral("1") ||
            kernelfiles::readLine(folder + QStringLiteral("hard")) == QStringLiteral("1")) {
            blocked.insert(entry);
        }
    }
    const bool machineBlocked = machineSwitches.intersects(blocked);

    QList<WiFiInterface> result;
    for (const auto &interface : found) {
        result.append({interface.name, !machineBlocked && !interface.ownSwitches.intersects(blocked)});
    }
    return result;
}

std::optional<QString> LinuxWiFiInterfaces::networkName(const QString &interface) {
    return m_networkNameQuery(interface);
}

}  // namespace nocturo
