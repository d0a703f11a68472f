#pragma once

#include <optional>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>

namespace nocturo {

// The helper's control socket address, built the way the helper builds its own. The one limit:
// the path and its terminating NUL must fit in a 104-byte path field. Linux has no length byte
// in front of the family, so the length handed to connect is the family and that whole field,
// 2 + 104 = 106 bytes, the same figure the helper binds with.
struct UnixSocketAddress {
    static constexpr std::size_t pathFieldSize = 104;

    sockaddr_un address{};
    socklen_t length = 0;

    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&address); }
};

// Nothing when the path with its NUL does not fit.
std::optional<UnixSocketAddress> makeUnixSocketAddress(const std::string &path);

}  // namespace nocturo
