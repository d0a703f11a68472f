#pragma once

#include "screen/screen_awake_assertion_managing.h"
#include "screen/screen_awake_error.h"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace nocturo::test {

// Hands out ids 1, 2, ... and records what is held, released and reported; a set failure is thrown
// instead of doing the work.
class FakeScreenAwakeAssertions final : public ScreenAwakeAssertionManaging {
public:
    std::optional<ScreenAwakeError> createFailure;
    std::optional<ScreenAwakeError> activityFailure;

    std::set<std::uint32_t> live;
    std::vector<std::uint32_t> released;
    int created = 0;
    int activityReports = 0;

    std::uint32_t createDisplayAssertion() override {
        if (createFailure) throw *createFailure;
        const auto id = static_cast<std::uint32_t>(++created);
        live.insert(id);
        return id;
    }

    void reportUserActivity() override {
        if (activityFailure) throw *activityFailure;
        ++activityReports;
    }

    void release(std::uint32_t id) noexcept override {
        released.push_back(id);
        live.erase(id);
    }
};

}  // namespace nocturo::test
