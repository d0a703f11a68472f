#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace nocturo::pmset {

struct CommandResult {
    int exitStatus = -1;  // -1 when the command could not run, did not exit normally, flooded
                          // its output or its status could not be collected
    std::string output;   // standard output and standard error together
};

// Output beyond this is a failure of the command, never something to keep reading.
inline constexpr std::size_t commandOutputLimit = 64 * 1024;

// Runs the processes the logind backend needs (busctl, the inhibitor holder), so the backend's
// logic can be tested without logind.
class CommandRunning {
public:
    virtual ~CommandRunning() = default;
    // Runs to completion with the null device as standard input.
    virtual CommandResult run(const std::vector<std::string> &argv) = 0;
    // Starts argv fully detached (own session, null standard streams, no inherited descriptors)
    // and returns its pid without waiting; throws PmsetError when it cannot start.
    virtual pid_t startDetached(const std::vector<std::string> &argv) = 0;
    // When the process with this pid started (in clock ticks since boot), or nothing when there
    // is no such process. A pid and its start time name one process for good.
    virtual std::optional<unsigned long long> startTime(pid_t pid) = 0;
    // Asks the process to end (SIGTERM); false when it is gone already.
    virtual bool stop(pid_t pid) = 0;
    // Waits a little before the next look at logind.
    virtual void pause() = 0;
};

}  // namespace nocturo::pmset
