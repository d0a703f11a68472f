#pragma once

#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace nocturo {

// Linux's sockaddr_un has no length byte and a 108-byte path field; the helper keeps the
// 104-byte limit (path plus its NUL) that its clients rely on everywhere.
inline constexpr std::size_t socketPathFieldLimit = 104;

struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&address); }
};

// The address of a pathname socket, or nothing when the path with its NUL does not fit.
std::optional<SocketAddress> socketAddress(const std::string &path);

}  // namespace nocturo
