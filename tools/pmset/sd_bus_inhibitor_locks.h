#pragma once

#include "inhibitor_locking.h"

namespace nocturo::pmset {

// Every call on the system bus gives up after this long.
inline constexpr std::uint64_t busCallTimeLimitMicroseconds = 2'000'000;

// logind through libsystemd's sd-bus; the holder is a small detached process of this tool that
// makes the Inhibit call itself (so logind records its pid) and then only keeps the descriptor.
class SdBusInhibitorLocks final : public InhibitorLocking {
public:
    std::vector<Inhibitor> listInhibitors() override;
    pid_t startHolder(const std::function<void(pid_t)> &recordHolder) override;
    std::optional<unsigned long long> startTime(pid_t pid) override;
    bool stop(pid_t pid) override;
    void pause() override;
};

}  // namespace nocturo::pmset
