#pragma once

#include "command_running.h"

namespace nocturo::pmset {

class PosixCommandRunner final : public CommandRunning {
public:
    CommandResult run(const std::vector<std::string> &argv) override;
    void startDetached(const std::vector<std::string> &argv) override;
    int stopMatching(const std::vector<std::string> &argv) override;
    void pause() override;
};

}  // namespace nocturo::pmset
