#pragma once

#include <QString>

#include <optional>

namespace nocturo {

// The network name the kernel reports for a wireless interface (the SIOCGIWESSID request);
// empty when it is not associated, absent when the interface cannot be asked.
std::optional<QString> wirelessExtensionsNetworkName(const QString &interface);

}  // namespace nocturo
