#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <optional>
#include <string>

namespace nocturo {

// The one limit for the socket's path: with its NUL it must fit a 104-byte path field, the
// field every client builds. Linux's own field is 108 bytes and has no length byte in front of
// the family, so the address handed to bind and connect is the family and those 104 bytes:
// 2 + 104 = 106, the length the application uses too.
inline constexpr std::size_t socketPathFieldLimit = 104;

struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
    const sockaddr *get() const { return reinterpret_cast<const sockaddr *>(&address); }
};

// The address of a pathname socket, or nothing when the path with its NUL does not fit.
std::optional<SocketAddress> socketAddress(const std::string &path);

}  // namespace nocturo
