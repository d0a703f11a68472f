#pragma once

#include <string>
#include <vector>

namespace nocturo::pmset {

struct CommandResult {
    int exitStatus = -1;  // -1 when the command could not run or did not exit normally
    std::string output;   // standard output and standard error together
};

// Runs the commands the logind backend needs (busctl, the inhibitor holder), so the backend's
// logic can be tested without logind.
class CommandRunning {
public:
    virtual ~CommandRunning() = default;
    // Runs to completion with the null device as standard input.
    virtual CommandResult run(const std::vector<std::string> &argv) = 0;
    // Starts argv fully detached (own session, null standard streams, no inherited descriptors)
    // and returns without waiting; throws PmsetError when it cannot start.
    virtual void startDetached(const std::vector<std::string> &argv) = 0;
    // Ends every process running exactly argv as root; returns how many it signalled.
    virtual int stopMatching(const std::vector<std::string> &argv) = 0;
    // Waits a little before the next look at logind.
    virtual void pause() = 0;
};

}  // namespace nocturo::pmset
