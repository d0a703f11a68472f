#include "automation/x11_hot_key_registration.h"

#include "automation/automation_interface_error.h"

#include <QByteArray>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace nocturo {

namespace {

// install() without an X11 connection: a Wayland-only session, or no GUI at all.
constexpr std::int32_t noX11Connection = -1;
// A key the keyboard map cannot produce; the server would refuse its grab the same way.
constexpr std::int32_t badValue = XCB_VALUE;

// The keysyms (X11/keysymdef.h: XK_a, XK_s, XK_d) of the macOS key codes the shortcuts use.
struct KeyTranslation {
    std::uint32_t macKeyCode;
    std::uint32_t keysym;
};
constexpr std::array<KeyTranslation, 3> keyTranslations{{
    {macKeyCodeA, 0x61},
    {macKeyCodeS, 0x73},
    {macKeyCodeD, 0x64},
}};

// Command is Super (Mod4), option is Alt (Mod1), control is Control.
struct ModifierTranslation {
    std::uint32_t carbon;
    std::uint16_t x11;
};
constexpr std::array<ModifierTranslation, 4> modifierTranslations{{
    {carbonCommandKey, XCB_MOD_MASK_4},
    {carbonShiftKey, XCB_MOD_MASK_SHIFT},
    {carbonOptionKey, XCB_MOD_MASK_1},
    {carbonControlKey, XCB_MOD_MASK_CONTROL},
}};

// NumLock (Mod2) and CapsLock (Lock) change the modifier state of every press, so each grab is
// made with every combination of them.
constexpr std::array<std::uint16_t, 4> lockVariants{0, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK,
                                                    XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK};
constexpr std::uint16_t relevantModifiers =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_3 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;

std::uint16_t x11Modifiers(std::uint32_t carbon) {
    std::uint16_t mask = 0;
    for (const ModifierTranslation &entry : modifierTranslations)
        if ((carbon & entry.carbon) != 0) mask |= entry.x11;
    return mask;
}

struct FreeDeleter {
    void operator()(void *pointer) const { std::free(pointer); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

// The application's XCB connection, or null when Qt does not run on X11 (or is gone already).
xcb_connection_t *qtConnection() {
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (app == nullptr) return nullptr;
    auto *x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 != nullptr ? x11->connection() : nullptr;
}

std::vector<std::uint32_t> roots(xcb_connection_t *connection) {
    std::vector<std::uint32_t> result;
    for (xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem > 0;
         xcb_screen_next(&it))
        result.push_back(it.data->root);
    return result;
}

}  // namespace

X11HotKeyRegistration::X11HotKeyRegistration() = default;

X11HotKeyRegistration::~X11HotKeyRegistration() {
    removeAll();
}

void X11HotKeyRegistration::install(std::function<void(std::uint32_t identifier)> action) {
    removeAll();
    m_action = std::move(action);
    xcb_connection_t *connection = qtConnection();
    if (connection == nullptr || xcb_connection_has_error(connection) != 0) {
        m_action = nullptr;
        throw AutomationInterfaceError::hotKey(noX11Connection);
    }

    // The keyboard map is read once; a shortcut keeps the key it was registered on.
    const xcb_setup_t *setup = xcb_get_setup(connection);
    const std::uint8_t first = setup->min_keycode;
    const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    xcb_generic_error_t *rawError = nullptr;
    const XcbReply<xcb_get_keyboard_mapping_reply_t> mapping(
        xcb_get_keyboard_mapping_reply(connection, xcb_get_keyboard_mapping(connection, first, count), &rawError));
    const XcbReply<xcb_generic_error_t> error(rawError);
    if (!mapping) {
        m_action = nullptr;
        throw AutomationInterfaceError::hotKey(error ? error->error_code : noX11Connection);
    }
    const xcb_keysym_t *keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int perKeyCode = mapping->keysyms_per_keycode;
    const int total = xcb_get_keyboard_mapping_keysyms_length(mapping.get());
    m_keyCodes.clear();
    for (const KeyTranslation &translation : keyTranslations) {
        for (int index = 0; perKeyCode > 0 && index < total; ++index) {
            if (keysyms[index] != translation.keysym) continue;
            m_keyCodes.emplace_back(translation.macKeyCode, static_cast<std::uint8_t>(first + index / perKeyCode));
            break;
        }
    }

    m_connection = connection;
    QCoreApplication::instance()->installNativeEventFilter(this);
    m_handlerInstalled = true;
}

std::optional<std::uint8_t> X11HotKeyRegistration::x11KeyCode(std::uint32_t macKeyCode) const {
    for (const auto &[mac, x11] : m_keyCodes)
        if (mac == macKeyCode) return x11;
    return std::nullopt;
}

namespace {

// The server orders requests per client only: a flushed ungrab may still be queued when another
// client's grab of the same keys arrives. One round trip makes sure it has been carried out, so
// the keys are free once the call returns.
void waitUntilApplied(xcb_connection_t *connection) noexcept {
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

}  // namespace

void X11HotKeyRegistration::registerHotKey(const ShortcutDefinition &definition) {
    if (!m_handlerInstalled) throw AutomationInterfaceError::unavailable();
    const std::optional<std::uint8_t> keycode = x11KeyCode(definition.keyCode);
    if (!keycode) throw AutomationInterfaceError::hotKey(badValue);
    const std::uint16_t modifiers = x11Modifiers(definition.modifiers);

    std::vector<Grab> grabs;
    std::int32_t refusal = 0;
    for (const std::uint32_t root : roots(m_connection)) {
        const Grab grab{root, *keycode, modifiers, definition.identifier};
        grabs.push_back(grab);
        std::array<xcb_void_cookie_t, lockVariants.size()> cookies{};
        for (std::size_t i = 0; i < lockVariants.size(); ++i)
            // Not owner_events: a press over one of our own windows must still come to the root
            // grab, where the filter looks for it.
            cookies[i] = xcb_grab_key_checked(m_connection, 0, root, modifiers | lockVariants[i], *keycode,
                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        for (const xcb_void_cookie_t cookie : cookies) {
            const XcbReply<xcb_generic_error_t> error(xcb_request_check(m_connection, cookie));
            if (error && refusal == 0) refusal = error->error_code;
        }
        if (refusal != 0) break;
    }
    if (refusal != 0) {
        // Ungrabbing a variant that another client holds leaves that client's grab alone.
        for (const Grab &grab : grabs) ungrab(grab);
        waitUntilApplied(m_connection);
        throw AutomationInterfaceError::hotKey(refusal);
    }
    m_registrations.insert(m_registrations.end(), grabs.begin(), grabs.end());
}

void X11HotKeyRegistration::ungrab(const Grab &grab) noexcept {
    for (const std::uint16_t variant : lockVariants)
        xcb_ungrab_key(m_connection, grab.keycode, grab.root, grab.modifiers | variant);
}

void X11HotKeyRegistration::removeAll() noexcept {
    // After the application has closed its display the grabs went with the connection.
    const bool connected = m_connection != nullptr && qtConnection() == m_connection;
    if (connected) {
        for (const Grab &grab : m_registrations) ungrab(grab);
        waitUntilApplied(m_connection);
    }
    m_registrations.clear();
    m_held.clear();
    m_lastReleasedKey = 0;
    m_lastReleaseTime = 0;
    if (m_handlerInstalled && QCoreApplication::instance() != nullptr)
        QCoreApplication::instance()->removeNativeEventFilter(this);
    m_handlerInstalled = false;
    m_connection = nullptr;
    m_action = nullptr;
}

bool X11HotKeyRegistration::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) {
    if (!m_handlerInstalled || message == nullptr || eventType != QByteArrayLiteral("xcb_generic_event_t"))
        return false;
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    const std::uint8_t type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
    // Both event types have the same layout.
    const auto *key = static_cast<const xcb_key_press_event_t *>(message);
    const auto held = std::find(m_held.begin(), m_held.end(), key->detail);
    if (type == XCB_KEY_RELEASE) {
        if (held != m_held.end()) {
            m_held.erase(held);
            m_lastReleasedKey = key->detail;
            m_lastReleaseTime = key->time;
        }
        return false;
    }
    const std::uint16_t modifiers = key->state & relevantModifiers;
    for (const Grab &grab : m_registrations) {
        // While one of our popups holds the keyboard (the popover, a menu), the server sends the
        // press to that window instead of the root grab; it is still the shortcut.
        if (key->root != grab.root || key->detail != grab.keycode || modifiers != grab.modifiers) continue;
        if (held != m_held.end()) return true;
        m_held.push_back(key->detail);
        if (key->detail == m_lastReleasedKey && key->time == m_lastReleaseTime) return true;
        // A copy: the action may remove every hot key, this object's action included.
        const std::function<void(std::uint32_t)> action = m_action;
        const std::uint32_t identifier = grab.identifier;
        if (action) action(identifier);
        return true;
    }
    return false;
}

}  // namespace nocturo
