/*
 * Finds the wireless interfaces in sysfs, works out from the rfkill switches whether each radio is
 * on, and passes a question for a network name to one of two queries. interfaces() also rebuilds
 * the set of cfg80211 interfaces that networkName() consults, so it has to run first. An interface
 * missing from that set is asked about only through the wireless-extensions query.
 */
#include "monitor/linux_wifi_interfaces.h"

#include "monitor/kernel_files.h"
#include "monitor/nl80211_network_names.h"
#include "monitor/wireless_extensions.h"

#include <QSet>

#include <memory>

namespace nocturo {

namespace {

bool isRfkill(const QString &name) { return name.startsWith(QStringLiteral("rfkill")); }

}  // namespace

LinuxWiFiInterfaces::LinuxWiFiInterfaces(QString sysfsRoot, QString rfkillRoot, NetworkNameQuery nl80211Query,
                                         NetworkNameQuery wirelessExtensionsQuery)
    : m_sysfsRoot(std::move(sysfsRoot)),
      m_rfkillRoot(std::move(rfkillRoot)),
      m_nl80211Query(std::move(nl80211Query)),
      m_wirelessExtensionsQuery(wirelessExtensionsQuery ? std::move(wirelessExtensionsQuery)
                                                        : wirelessExtensionsNetworkName) {
    // std::function needs a copyable callable, so the lambda holds the object by shared pointer.
    // The pointer also keeps it alive as long as the query, and each call uses the same object.
    if (!m_nl80211Query) {
        auto nl80211 = std::make_shared<Nl80211NetworkNames>();
        m_nl80211Query = [nl80211](const QString &interface) { return nl80211->networkName(interface); };
    }
}

QList<WiFiInterface> LinuxWiFiInterfaces::interfaces() {
    const QString netFolder = m_sysfsRoot + QStringLiteral("/class/net/");
    struct Found {
        QString name;
        QSet<QString> ownSwitches;  // the rfkill switches of the interface's own radio (phy)
    };
    QList<Found> found;
    QSet<QString> radioSwitches;
    // Cleared before the early return below, so interfaces from an earlier listing don't linger
    // when none are found now.
    m_cfg80211Interfaces.clear();
    for (const QString &name : kernelfiles::entries(netFolder)) {
        const QString phy = netFolder + name + QStringLiteral("/phy80211");
        const bool cfg80211 = kernelfiles::exists(phy);
        if (!cfg80211 && !kernelfiles::exists(netFolder + name + QStringLiteral("/wireless"))) continue;
        if (cfg80211) m_cfg80211Interfaces.insert(name);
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
    // Example: with rfkill0 under wlan0's phy and rfkill3 under no listed phy, blocking rfkill0
    // turns off wlan0 alone, while blocking rfkill3 turns off each interface in the result.
    QSet<QString> machineSwitches;
    for (const QString &entry : kernelfiles::entries(m_rfkillRoot)) {
        const QString folder = m_rfkillRoot + QLatin1Char('/') + entry + QLatin1Char('/');
        if (kernelfiles::readLine(folder + QStringLiteral("type")) != QStringLiteral("wlan")) continue;
        if (!radioSwitches.contains(entry)) machineSwitches.insert(entry);
        // Either block is enough: soft is set by software, hard by the hardware.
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
    // nl80211 is what every current driver serves; the wireless-extensions layer is a deprecated
    // compatibility shim a kernel may lack, kept for the drivers that predate cfg80211.
    if (m_cfg80211Interfaces.contains(interface)) {
        // Only an absent answer falls through to the ioctl; a present but empty name is returned
        // as it is.
        if (std::optional<QString> name = m_nl80211Query(interface)) return name;
    }
    return m_wirelessExtensionsQuery(interface);
}

}  // namespace nocturo
