#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nocturo::pmset {

struct Inhibitor {
    std::string what, who, why, mode;
    std::uint32_t uid = 0, pid = 0;  // the holder's, as logind saw it take the lock
};

// Reads busctl's text form of ListInhibitors' a(ssssuu) answer, e.g.
//   a(ssssuu) 1 "sleep" "who" "why" "block" 0 123
// Nothing when the text is not that shape.
std::optional<std::vector<Inhibitor>> parseInhibitorList(std::string_view busctlOutput);

}  // namespace nocturo::pmset
