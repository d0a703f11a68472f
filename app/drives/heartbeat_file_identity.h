#pragma once

#include <cstdint>

namespace nocturo {

// What a heartbeat file was when it was created.
struct HeartbeatFileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool isRegular = false;

    // Only a regular file on the same device with the same inode is the file that was created.
    bool owns(const HeartbeatFileIdentity &other) const {
        return isRegular && other.isRegular && device == other.device && inode == other.inode;
    }

    bool operator==(const HeartbeatFileIdentity &) const = default;
};

}  // namespace nocturo
