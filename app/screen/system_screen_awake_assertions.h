#pragma once

#include "screen/screen_awake_assertion_managing.h"
#include "screen/x11_screen_saver_reset.h"

#include <QDBusConnection>
#include <QString>

#include <cstdint>
#include <map>

namespace nocturo {

// The desktop's screen saver service on the session bus: its Inhibit holds the display awake (the
// cookie is the assertion id); user activity goes to SimulateUserActivity where a service has it,
// is already covered by GNOME's inhibit, or resets the X server's idle timer. A desktop without
// such a service may offer the XDG Inhibit portal instead, whose idle inhibition holds off both
// the blanking and the idle lock (the assertion id is then our own number for the portal's
// Request object). In a Wayland session the X server is XWayland, whose idle timer holds off
// nothing, so it is never counted there. With no way at all, both calls fail with
// activityUnavailable.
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
    std::uint32_t inhibitThroughPortal(const QDBusConnection &bus);

    // Which service gave out each cookie, so that it goes back to the same one.
    std::map<std::uint32_t, Service> held;
    // The portal's inhibitions: our id for each, and the Request object that holds it.
    std::map<std::uint32_t, QString> heldByPortal;
    std::uint32_t lastPortalId = 0;
    X11ScreenSaverReset x11;
};

}  // namespace nocturo
