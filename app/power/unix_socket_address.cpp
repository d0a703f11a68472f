/*
 * Turns a path into a zero-filled Unix socket address, or nothing if it is too long.
 */
#include "power/unix_socket_address.h"

#include <cstddef>
#include <cstring>

namespace nocturo {

static_assert(sizeof(sockaddr_un::sun_path) >= UnixSocketAddress::pathFieldSize);

std::optional<UnixSocketAddress> makeUnixSocketAddress(const std::string &path) {
    // A 103-byte path just fits (103 + 1 = 104).
    if (path.size() + 1 > UnixSocketAddress::pathFieldSize) return std::nullopt;
    UnixSocketAddress result;
    std::memset(&result.address, 0, sizeof result.address);
    result.address.sun_family = AF_UNIX;
    // The path's NUL is not copied; the zero fill supplies it.
    std::memcpy(result.address.sun_path, path.data(), path.size());
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + UnixSocketAddress::pathFieldSize);
    return result;
}

}  // namespace nocturo
