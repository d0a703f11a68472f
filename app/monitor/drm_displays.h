#pragma once

#include "monitor/display_listing.h"

namespace nocturo {

// Display connectors of the kernel's DRM class (/sys/class/drm/card<N>-<type>-<index>).
class DrmDisplays final : public DisplayListing {
public:
    explicit DrmDisplays(QString sysfsRoot = QStringLiteral("/sys"));
    QList<ConnectedDisplay> connectedDisplays() override;

private:
    QString m_folder;
};

}  // namespace nocturo
