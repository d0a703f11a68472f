#pragma once

// What a running program costs the machine, read from /proc: the CPU time and resident memory of
// a process together with every descendant it has at the moment of reading (a program that runs
// helper tools is charged for them; children it already reaped count through its own cutime).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nocturo::bench {

struct TreeReading {
    double cpuSeconds = 0;       // user + system, live processes plus reaped children
    std::uint64_t rssBytes = 0;  // VmRSS summed
    std::uint64_t pssBytes = 0;  // proportional set size summed (shared pages split among users)
    int processes = 0;
    std::uint64_t switches = 0;  // context switches of every thread: how often the tree woke
};

// Nothing when `root` is gone.
std::optional<TreeReading> readTree(pid_t root);

struct WindowFigures {
    std::chrono::duration<double> wall{};
    double cpuSeconds = 0;
    std::uint64_t switches = 0;
    double switchesPerMinute() const { return wall.count() > 0 ? static_cast<double>(switches) * 60.0 / wall.count() : 0; }
    double cpuSecondsPerMinute() const { return wall.count() > 0 ? cpuSeconds * 60.0 / wall.count() : 0; }
    double percentOfOneCore() const { return wall.count() > 0 ? cpuSeconds * 100.0 / wall.count() : 0; }
    std::uint64_t rssMaxBytes = 0;
    double rssMeanBytes = 0;
    double pssMeanBytes = 0;
    int processesMax = 0;
    std::optional<int> processesStarted;  // by the tree during the window; nothing when uncountable
    double startedPerMinute() const {
        return wall.count() > 0 && processesStarted ? *processesStarted * 60.0 / wall.count() : 0;
    }
    // Over several windows: the lowest and highest wakeups and processes started per minute.
    double switchesLow = 0, switchesHigh = 0, startedLow = 0, startedHigh = 0;
    int windows = 1;
    bool survived = true;  // false when the process ended during the window
};

// CPU seconds of each thread of `pid` by thread name (threads of one name added up).
std::vector<std::pair<std::string, double>> threadSeconds(pid_t pid);

// Reads the tree at the start, once a second, and at the end of `window`.
WindowFigures measureWindow(pid_t root, std::chrono::milliseconds window);

// `count` windows one after the other: the median of each figure, with the spread of wakeups
// and processes started.
WindowFigures measureWindows(pid_t root, std::chrono::milliseconds window, int count);

}  // namespace nocturo::bench
