#pragma once

// What an operation of the tool's logic failed with, as the tool would print it.

#include "pmset_error.h"

#include <functional>
#include <string>

namespace nocturo::pmset {

// The failure's text, or "" when the operation did not fail.
inline std::string failureOf(const std::function<void()> &operation) {
    try {
        operation();
    } catch (const PmsetError &failure) {
        return failure.what();
    }
    return {};
}

}  // namespace nocturo::pmset
