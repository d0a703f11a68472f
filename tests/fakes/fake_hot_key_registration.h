#pragma once

// A HotKeyRegistering that records what it was asked and fails where a test says.

#include "automation/automation_interface_error.h"
#include "automation/hot_key_registering.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nocturo::test {

class FakeHotKeyRegistration : public HotKeyRegistering {
public:
    // Every call in order: "install", "register <identifier>", "removeAll".
    std::vector<std::string> calls;
    std::vector<ShortcutDefinition> registered;
    std::function<void(std::uint32_t)> action;
    std::optional<AutomationInterfaceError> installFailure;
    // Fails the register call with this 1-based number (counted since the last install).
    int failingRegister = 0;
    std::optional<AutomationInterfaceError> registerFailure;

    void install(std::function<void(std::uint32_t)> newAction) override {
        calls.emplace_back("install");
        registerCount = 0;
        if (installFailure) throw *installFailure;
        action = std::move(newAction);
        installed = true;
    }

    void registerHotKey(const ShortcutDefinition &definition) override {
        calls.push_back("register " + std::to_string(definition.identifier));
        if (!installed) throw AutomationInterfaceError::unavailable();
        if (++registerCount == failingRegister && registerFailure) throw *registerFailure;
        registered.push_back(definition);
    }

    void removeAll() noexcept override {
        calls.emplace_back("removeAll");
        registered.clear();
        action = nullptr;
        installed = false;
    }

    // What the window system does when a registered hot key is pressed.
    void press(std::uint32_t identifier) const {
        if (action) action(identifier);
    }

private:
    bool installed = false;
    int registerCount = 0;
};

}  // namespace nocturo::test
