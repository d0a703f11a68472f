#pragma once

#include "automation/hot_key_registering.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace nocturo {

// The application's three global shortcuts (ShortcutDefinition::defaults()) and what they do.
// Either stopped (nothing registered) or started (all three registered). GUI thread only.
class GlobalShortcuts {
public:
    // No registration: the XDG portal's in a Wayland session, the X11 one otherwise.
    explicit GlobalShortcuts(std::shared_ptr<HotKeyRegistering> registration = nullptr);
    // Removes the hot keys through a queued call on the GUI thread, so that a key press being
    // handled right now finishes first.
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts &) = delete;
    GlobalShortcuts &operator=(const GlobalShortcuts &) = delete;

    // Registers all three shortcuts or none. Returns nothing on success, otherwise the message for
    // the user.
    std::optional<QString> start(std::function<void()> toggleSession, std::function<void()> toggleScreen,
                                 std::function<void()> stopAll);
    void stop();
    // Told of a failure that comes after start() returned (a desktop portal refused the binding);
    // the shortcuts are stopped by then.
    void setLateFailureHandler(std::function<void(const QString &message)> handler) {
        m_lateFailure = std::move(handler);
    }

    bool isRegistered() const { return m_isRegistered; }
    // How many shortcuts have an action (3 when started, 0 otherwise).
    std::size_t actionCount() const { return m_actions->size(); }

private:
    using Actions = std::map<std::uint32_t, std::function<void()>>;

    std::shared_ptr<HotKeyRegistering> m_registration;
    // Shared with the key-press callback only weakly, so a press after destruction does nothing.
    std::shared_ptr<Actions> m_actions = std::make_shared<Actions>();
    bool m_isRegistered = false;
    std::function<void(const QString &)> m_lateFailure;
};

}  // namespace nocturo
