#pragma once

#include "automation/shortcut_definition.h"

#include <cstdint>
#include <functional>

namespace nocturo {

class AutomationInterfaceError;

// Registers global hot keys with the window system. Used on the GUI thread only.
class HotKeyRegistering {
public:
    virtual ~HotKeyRegistering() = default;

    // Installs the one key-press handler; `action` gets the identifier of a pressed hot key.
    // Throws AutomationInterfaceError.
    virtual void install(std::function<void(std::uint32_t identifier)> action) = 0;
    // Registers one hot key (`register` is a C++ keyword). Throws AutomationInterfaceError
    // (unavailable when no handler is installed).
    virtual void registerHotKey(const ShortcutDefinition &definition) = 0;
    // Unregisters every hot key, removes the handler and drops the action.
    virtual void removeAll() noexcept = 0;
    // Where a registration is only settled after registerHotKey returned (a desktop portal that
    // asks the user), a refusal then reaches `handler`; the hot keys are gone by that time.
    virtual void setLateFailureHandler(std::function<void(const AutomationInterfaceError &)> handler) {
        static_cast<void>(handler);
    }
};

}  // namespace nocturo
