#pragma once

#include <QList>
#include <QString>

namespace nocturo {

struct ConnectedDisplay {
    QString identifier;  // unique per display on this machine
    bool builtIn = false;

    bool operator==(const ConnectedDisplay &) const = default;
};

class DisplayListing {
public:
    virtual ~DisplayListing() = default;
    virtual QList<ConnectedDisplay> connectedDisplays() = 0;
};

}  // namespace nocturo
