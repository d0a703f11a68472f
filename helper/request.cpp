#include "request.h"

#include <array>

namespace nocturo {

namespace {

constexpr std::array<Request, 5> allRequests = {Request::status, Request::awake, Request::normal, Request::ping,
                                                Request::lease};

}  // namespace

std::string_view rawValue(Request request) {
    switch (request) {
    case Request::status: return "status";
    case Request::awake: return "awake";
    case Request::normal: return "normal";
    case Request::ping: return "ping";
    case Request::lease: return "lease";
    }
    return {};
}

std::optional<Request> requestNamed(std::string_view word) {
    // The words are ASCII. Decoding the bytes as UTF-8 with replacement first cannot change the
    // outcome: an invalid sequence becomes U+FFFD and never equals a word, and a valid one is
    // equal exactly when its bytes are, so the bytes are compared as they came.
    for (Request request : allRequests) {
        if (rawValue(request) == word) return request;
    }
    return std::nullopt;
}

}  // namespace nocturo
