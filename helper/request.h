#pragma once

#include <optional>
#include <string_view>

namespace nocturo {

// The five commands a client may send; the raw value of each is its command word.
enum class Request { status, awake, normal, ping, lease };

std::string_view rawValue(Request request);

// The request whose word is exactly `word` (no trimming, no case folding), if any.
std::optional<Request> requestNamed(std::string_view word);

}  // namespace nocturo
