#pragma once

#include <chrono>
#include <string>

namespace nocturo::bench {

struct Options {
    std::chrono::milliseconds window = std::chrono::seconds(60);
    int windows = 3;  // per phase; the table gives their medians
    std::chrono::milliseconds settle = std::chrono::seconds(5);
    bool smoke = false;
    int extraProcesses = 2000;  // the user's `sleep` processes of the growth phase
};

// The half inside the booted container: starts the floor, caffeine and Nocturo in turn under a
// private X server and session bus, on the container's real system bus and logind, and asks the
// host half (at `control`, a Unix socket) to measure each phase. Returns the exit status.
int runInside(const Options &options, const std::string &control);

}  // namespace nocturo::bench
