#pragma once

#include <chrono>

namespace nocturo {

using WallTime = std::chrono::system_clock::time_point;

// Wall-clock dates for the engine's cadences and deadlines; injected so tests move time by hand.
class WallClock {
public:
    virtual ~WallClock() = default;
    virtual WallTime now() const = 0;
};

class SystemWallClock final : public WallClock {
public:
    WallTime now() const override;
    static const SystemWallClock &shared();
};

}  // namespace nocturo
