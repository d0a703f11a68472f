#pragma once

#include "automation/hot_key_registering.h"

#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

struct xcb_connection_t;

namespace nocturo {

// Global hot keys as passive key grabs on the root window, through the Qt application's own XCB
// connection. Each shortcut is grabbed four times (also with NumLock, CapsLock and both held), so
// that the lock keys do not disable it. Presses are seen through a native event filter; one that
// matches none of this object's grabs is passed on to Qt.
//
// Failures: a grab the X server refuses (another client holds the combination) is hotKey with the
// X error code (BadAccess, 10); no X11 connection (a Wayland-only session) is hotKey(-1) from
// install(). GUI thread only.
class X11HotKeyRegistration final : public HotKeyRegistering, public QAbstractNativeEventFilter {
public:
    X11HotKeyRegistration();
    ~X11HotKeyRegistration() override;
    X11HotKeyRegistration(const X11HotKeyRegistration &) = delete;
    X11HotKeyRegistration &operator=(const X11HotKeyRegistration &) = delete;

    void install(std::function<void(std::uint32_t identifier)> action) override;
    void registerHotKey(const ShortcutDefinition &definition) override;
    void removeAll() noexcept override;

    // The key-press handler: true (handled) for a press of one of this object's hot keys.
    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    struct Grab {
        std::uint32_t root = 0;
        std::uint8_t keycode = 0;
        std::uint16_t modifiers = 0;  // X modifier mask, without the lock keys
        std::uint32_t identifier = 0;
    };

    std::optional<std::uint8_t> x11KeyCode(std::uint32_t macKeyCode) const;
    void ungrab(const Grab &grab) noexcept;

    xcb_connection_t *m_connection = nullptr;
    // The handler: present between install() and removeAll().
    bool m_handlerInstalled = false;
    std::vector<Grab> m_registrations;
    std::function<void(std::uint32_t)> m_action;
    // The keyboard map's key codes of a, s and d, read once at install().
    std::vector<std::pair<std::uint32_t, std::uint8_t>> m_keyCodes;
    // A held key repeats: either as further presses without a release, or as a release and a
    // press with the same server time. Neither is a new press of the shortcut.
    std::vector<std::uint8_t> m_held;
    std::uint8_t m_lastReleasedKey = 0;
    std::uint32_t m_lastReleaseTime = 0;
};

}  // namespace nocturo
