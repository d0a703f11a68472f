#pragma once

#include "drives/drive_awake_assertion_managing.h"

#include <cstdint>
#include <map>

namespace nocturo {

// The disk-idle lock as a systemd-logind "idle" inhibitor in block mode, taken on the system bus.
// logind keeps the lock exactly as long as the descriptor it hands out stays open, so each
// assertion is that descriptor, held here until release.
class SystemDriveAwakeAssertions final : public DriveAwakeAssertionManaging {
public:
    // Return codes in the IOKit style the message shows, since that is what users and scripts
    // already see for this failure.
    static constexpr std::int32_t errorGeneral = -536870212;       // kIOReturnError
    static constexpr std::int32_t errorNotPermitted = -536870174;  // kIOReturnNotPermitted
    static constexpr std::int32_t errorUnsupported = -536870201;   // kIOReturnUnsupported

    SystemDriveAwakeAssertions() = default;
    ~SystemDriveAwakeAssertions() override;

    SystemDriveAwakeAssertions(const SystemDriveAwakeAssertions &) = delete;
    SystemDriveAwakeAssertions &operator=(const SystemDriveAwakeAssertions &) = delete;

    std::uint32_t createDiskAssertion() override;
    void release(std::uint32_t id) noexcept override;

private:
    std::map<std::uint32_t, int> m_descriptors;
    std::uint32_t m_lastId = 0;
};

}  // namespace nocturo
