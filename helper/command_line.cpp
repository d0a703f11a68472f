#include "command_line.h"

#include <limits>

namespace nocturo {

std::optional<std::uint32_t> parseAllowedUID(const std::vector<std::string> &arguments) {
    if (arguments.size() != 3 || arguments[1] != "--allowed-uid") return std::nullopt;
    const std::string &digits = arguments[2];
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked on every digit, so a long run of digits cannot wrap the accumulator.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    if (value == 0 || value == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

}  // namespace nocturo
