#pragma once

// What the end-to-end tests share: the popover's window, where screenshots go, and waiting for
// the real application with a limit.

#include "harness/desktop_session.h"

#include <chrono>
#include <string>
#include <thread>

namespace nocturo::test {

inline constexpr auto generous = std::chrono::seconds(20);

// 430 wide; 640 high, or all the screen has when that is less.
inline bool isPopover(const XWindow &window) {
    return window.width == 430 && window.height >= 400 && window.height <= 640;
}

inline std::string outputPath(const std::string &name) {
    return std::string(NOCTURO_E2E_OUTPUT_DIR) + "/" + name;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = generous) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace nocturo::test
