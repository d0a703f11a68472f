#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace nocturo {

inline constexpr std::chrono::milliseconds powerToolTimeLimit{3000};
// The tool prints two short lines; more than this much output is a failure.
inline constexpr std::size_t powerToolOutputLimit = 64 * 1024;

// Runs the power tool with `arguments` and returns its combined standard output and error.
// The tool gets exactly PATH=/usr/bin:/bin:/usr/sbin:/sbin and LC_ALL=C, the null device as
// standard input, and is killed if it still runs `timeLimit` after launch.
// Throws HelperFailure: unavailable when it cannot be launched, commandFailed on a non-zero
// status (a kill included), on output over powerToolOutputLimit, or when its status cannot be
// collected.
std::string executePMSet(const std::vector<std::string> &arguments, const std::string &toolPath,
                         std::chrono::milliseconds timeLimit = powerToolTimeLimit);

}  // namespace nocturo
