#pragma once

#include <cstdint>

namespace nocturo {

// Holds the display awake and reports user activity; the controller's only way to the system.
class ScreenAwakeAssertionManaging {
public:
    virtual ~ScreenAwakeAssertionManaging() = default;
    // Returns the id of a new assertion against idle display sleep; throws ScreenAwakeError.
    virtual std::uint32_t createDisplayAssertion() = 0;
    // Postpones the session's inactivity handling (screen saver, idle lock); throws ScreenAwakeError.
    virtual void reportUserActivity() = 0;
    virtual void release(std::uint32_t id) noexcept = 0;
};

}  // namespace nocturo
