#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nocturo {

inline constexpr const char *helperUsageLine =
    "Nocturo helper requires root and --allowed-uid followed by a nonzero UID.\n";

// The user the helper serves, from the whole argument list (program name first), or nothing when
// the list is not exactly: program, "--allowed-uid", a decimal id from 1 to 4294967294.
std::optional<std::uint32_t> parseAllowedUID(const std::vector<std::string> &arguments);

}  // namespace nocturo
