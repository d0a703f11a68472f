#pragma once

#include "support/wall_clock.h"

namespace nocturo::test {

// A wall clock that moves only when the test says so.
class ManualClock final : public WallClock {
public:
    explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1'800'000'000))) : m_now(start) {}
    WallTime now() const override { return m_now; }
    void advance(std::chrono::system_clock::duration by) { m_now += by; }
    void set(WallTime to) { m_now = to; }

private:
    WallTime m_now;
};

}  // namespace nocturo::test
