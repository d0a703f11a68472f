#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace nocturo {

struct WiFiInterface {
    QString name;
    bool powerOn = false;  // the radio is on

    bool operator==(const WiFiInterface &) const = default;
};

class WiFiInterfaceReading {
public:
    virtual ~WiFiInterfaceReading() = default;
    virtual QList<WiFiInterface> interfaces() = 0;
    // The network the interface is associated with; absent or empty when there is none.
    virtual std::optional<QString> networkName(const QString &interface) = 0;
};

}  // namespace nocturo
