#include "monitor/drm_displays.h"

#include "monitor/kernel_files.h"

#include <QRegularExpression>

namespace nocturo {

DrmDisplays::DrmDisplays(QString sysfsRoot) : m_folder(std::move(sysfsRoot) + QStringLiteral("/class/drm/")) {}

QList<ConnectedDisplay> DrmDisplays::connectedDisplays() {
    static const QRegularExpression connectorName(QStringLiteral("^card\\d+-(.+)-\\d+$"));
    QList<ConnectedDisplay> displays;
    for (const QString &entry : kernelfiles::entries(m_folder)) {
        const auto match = connectorName.match(entry);
        if (!match.hasMatch()) continue;  // the cards themselves, render nodes, "version"
        const QString type = match.captured(1);
        // Virtual connectors belong to virtual machines' adapters and writeback connectors feed
        // memory, not a screen.
        if (type == QStringLiteral("Virtual") || type == QStringLiteral("Writeback")) continue;
        if (kernelfiles::readLine(m_folder + entry + QStringLiteral("/status")) != QStringLiteral("connected")) continue;
        const bool builtIn = type == QStringLiteral("eDP") || type == QStringLiteral("LVDS") || type == QStringLiteral("DSI");
        displays.append({entry, builtIn});
    }
    return displays;
}

}  // namespace nocturo
