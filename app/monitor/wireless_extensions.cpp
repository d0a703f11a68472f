/*
 * Asks the kernel for an interface's network name with one wireless-extensions ioctl on a
 * short-lived socket, which serves only to carry the request.
 */
#include "monitor/wireless_extensions.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nocturo {

std::optional<QString> wirelessExtensionsNetworkName(const QString &interface) {
    const QByteArray name = interface.toLocal8Bit();
    // The name must leave room for its terminating zero, which the copy below omits and the zeroed
    // request supplies.
    if (name.isEmpty() || name.size() >= IFNAMSIZ) return std::nullopt;

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::array<char, IW_ESSID_MAX_SIZE + 1> essid{};
    iwreq request{};
    std::memcpy(request.ifr_name, name.constData(), static_cast<size_t>(name.size()));
    request.u.essid.pointer = essid.data();
    request.u.essid.length = static_cast<__u16>(essid.size());
    const int result = ::ioctl(fd, SIOCGIWESSID, &request);
    ::close(fd);
    if (result < 0) return std::nullopt;
    // The kernel's length is capped to stay inside the buffer; a length of zero gives an empty
    // name, not an absent one.
    const size_t length = std::min<size_t>(request.u.essid.length, IW_ESSID_MAX_SIZE);
    return QString::fromUtf8(essid.data(), static_cast<qsizetype>(length));
}

}  // namespace nocturo
