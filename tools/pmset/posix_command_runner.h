/*
 * Forks and execs commands, awaited or detached, without searching PATH for argv[0].
 */
#pragma once

#include "command_running.h"

namespace nocturo::pmset {

class PosixCommandRunner final : public CommandRunning {
public:
    CommandResult run(const std::vector<std::string> &argv) override;
    pid_t startDetached(const std::vector<std::string> &argv) override;
    std::optional<unsigned long long> startTime(pid_t pid) override;
    // True means only that SIGTERM was sent; the process may still run.
    bool stop(pid_t pid) override;
    void pause() override;
};

}  // namespace nocturo::pmset
