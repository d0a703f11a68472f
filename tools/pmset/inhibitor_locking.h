#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nocturo::pmset {

// One of logind's inhibitor locks, as ListInhibitors reports it.
struct Inhibitor {
    std::string what, who, why, mode;
    std::uint32_t uid = 0, pid = 0;  // the holder's, as logind saw it take the lock
};

inline constexpr const char *inhibitorWhat = "sleep:idle:handle-lid-switch";
inline constexpr const char *inhibitorWho = "Nocturo";
inline constexpr const char *inhibitorWhy = "Nocturo keeps this computer awake for a work session";

// What the logind backend needs of logind and of the holder process, so that its logic can be
// tested without either. Failures throw PmsetError.
class InhibitorLocking {
public:
    virtual ~InhibitorLocking() = default;
    virtual std::vector<Inhibitor> listInhibitors() = 0;
    // Starts a detached holder process that takes the block lock on inhibitorWhat for
    // inhibitorWho and keeps its descriptor until it is stopped. `recordHolder` gets the
    // holder's pid before the holder asks for the lock, so that no lock is ever held by a
    // holder nobody remembers; if it throws, the holder ends without locking. Returns the pid
    // once the holder has the descriptor.
    virtual pid_t startHolder(const std::function<void(pid_t)> &recordHolder) = 0;
    // When the process with this pid started (in clock ticks since boot), or nothing when there
    // is no such process. A pid and its start time name one process for good.
    virtual std::optional<unsigned long long> startTime(pid_t pid) = 0;
    // Asks the process to end (SIGTERM); false when it is gone already.
    virtual bool stop(pid_t pid) = 0;
    // Waits a little before the next look at logind.
    virtual void pause() = 0;
};

}  // namespace nocturo::pmset
