#pragma once

#include <cstdint>

namespace nocturo {

// The system-wide "do not let disks idle" lock of drive-awake mode.
class DriveAwakeAssertionManaging {
public:
    virtual ~DriveAwakeAssertionManaging() = default;
    virtual std::uint32_t createDiskAssertion() = 0;  // throws DriveAwakeError
    virtual void release(std::uint32_t id) noexcept = 0;
};

}  // namespace nocturo
