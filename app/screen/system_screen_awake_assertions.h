#pragma once

#include "screen/screen_awake_assertion_managing.h"
#include "screen/x11_screen_saver_reset.h"

#include <QString>

#include <cstdint>
#include <map>

namespace nocturo {

// The desktop's screen saver service on the session bus: its Inhibit holds the display awake (the
// cookie is the assertion id); user activity goes to SimulateUserActivity where a service has it,
// is already covered by GNOME's inhibit, or resets the X server's idle timer.
class SystemScreenAwakeAssertions final : public ScreenAwakeAssertionManaging {
public:
    SystemScreenAwakeAssertions() = default;
    ~SystemScreenAwakeAssertions() override;
    SystemScreenAwakeAssertions(const SystemScreenAwakeAssertions &) = delete;
    SystemScreenAwakeAssertions &operator=(const SystemScreenAwakeAssertions &) = delete;

    std::uint32_t createDisplayAssertion() override;
    void reportUserActivity() override;
    void release(std::uint32_t id) noexcept override;

    struct Service {
        QString name;
        QString path;
        QString interface;
    };

private:
    // Which service gave out each cookie, so that it goes back to the same one.
    std::map<std::uint32_t, Service> held;
    X11ScreenSaverReset x11;
};

}  // namespace nocturo
