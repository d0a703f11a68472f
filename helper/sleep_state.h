#pragma once

#include <string_view>

namespace nocturo {

// The system-wide sleep setting as the helper sees it: awake means sleep is disabled.
enum class State { awake, normal };

// Reads the power tool's "-g" output; throws HelperFailure::unreadableState when it cannot tell.
State parseState(std::string_view output);

}  // namespace nocturo
