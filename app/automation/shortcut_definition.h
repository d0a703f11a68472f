#pragma once

#include <array>
#include <cstdint>

namespace nocturo {

// Carbon modifier masks; the shortcuts are written in them so that the table reads as the
// application's documentation lists it. The X11 layer translates them.
inline constexpr std::uint32_t carbonCommandKey = 0x100;
inline constexpr std::uint32_t carbonShiftKey = 0x200;
inline constexpr std::uint32_t carbonOptionKey = 0x800;
inline constexpr std::uint32_t carbonControlKey = 0x1000;

// macOS virtual key codes of the keys the shortcuts use.
inline constexpr std::uint32_t macKeyCodeA = 0;
inline constexpr std::uint32_t macKeyCodeS = 1;
inline constexpr std::uint32_t macKeyCodeD = 2;

// One global hot key: `identifier` comes back with a press; `keyCode` is a macOS virtual key code
// and `modifiers` a Carbon modifier mask.
struct ShortcutDefinition {
    std::uint32_t identifier = 0;
    std::uint32_t keyCode = 0;
    std::uint32_t modifiers = 0;

    bool operator==(const ShortcutDefinition &other) const = default;

    // Ctrl+Alt+Super+A (toggle session), -D (toggle screen option), -S (stop all).
    static constexpr std::array<ShortcutDefinition, 3> defaults() {
        constexpr std::uint32_t controlOptionCommand = carbonControlKey | carbonOptionKey | carbonCommandKey;
        return {{
            {1, macKeyCodeA, controlOptionCommand},
            {2, macKeyCodeD, controlOptionCommand},
            {3, macKeyCodeS, controlOptionCommand},
        }};
    }
};

}  // namespace nocturo
