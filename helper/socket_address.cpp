/*
 * Turns a path into a Unix socket address, refusing one that is empty, contains a NUL or leaves no
 * room for its terminator.
 */
#include "socket_address.h"

#include <cstddef>
#include <cstring>

namespace nocturo {

static_assert(sizeof(sockaddr_un::sun_path) >= socketPathFieldLimit);

std::optional<SocketAddress> socketAddress(const std::string &path) {
    if (path.empty() || path.size() + 1 > socketPathFieldLimit || path.find('\0') != std::string::npos)
        return std::nullopt;
    SocketAddress result;
    result.address.sun_family = AF_UNIX;
    std::memcpy(result.address.sun_path, path.c_str(), path.size() + 1);
    // Counts the whole field, including the zero bytes after the path.
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPathFieldLimit);
    return result;
}

}  // namespace nocturo
