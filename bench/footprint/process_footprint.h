#pragma once

// What running programs cost the machine, read from /proc by a process in the machine's first
// pid namespace: wakeups (context switches), CPU time (the scheduler's own nanosecond count,
// /proc/PID/task/TID/schedstat), processes started (the kernel's process events) and resident
// memory of each program together with everything it started, over windows of wall-clock time.
//
// A program is a role: one or more root processes and their descendants. Figures are summed per
// thread as deltas between readings once a second, so a thread that ends during a window keeps
// what it had done by the last reading, and a thread that joins keeps all it did. A process that
// starts and ends between two readings shows in the processes started only.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nocturo::bench {

struct Role {
    std::string name;
    std::vector<pid_t> roots;
};

// One role over one window.
struct WindowFigures {
    double wallSeconds = 0;
    std::uint64_t switches = 0;
    double cpuMilliseconds = 0;
    std::optional<int> started;  // nothing when the kernel's process events could not be had
    std::uint64_t rssMaxBytes = 0;
    double rssMeanBytes = 0;
    double pssMeanBytes = 0;
    int processesMax = 0;
    bool survived = true;  // false when a root ended during the window
    // By thread name (threads of one name added up): context switches and CPU milliseconds.
    std::map<std::string, std::pair<std::uint64_t, double>> threads;
};

// A figure per minute over several windows: the median and the lowest and highest.
struct Spread {
    double median = 0, low = 0, high = 0;
};

struct RoleFigures {
    std::string name;
    Spread wakeups;                 // per minute
    Spread cpuMilliseconds;         // per minute
    std::optional<Spread> started;  // per minute
    // The same per window, in order, so that roles measured together can be added window by window.
    std::vector<double> wakeupsByWindow, cpuByWindow, startedByWindow;
    std::uint64_t rssMaxBytes = 0;
    double rssMeanBytes = 0;
    double pssMeanBytes = 0;
    int processesMax = 0;
    int windows = 0;
    bool survived = true;
    // By thread name over all windows: wakeups and CPU milliseconds per minute.
    std::map<std::string, std::pair<double, double>> threadsPerMinute;
};

struct PhaseFigures {
    std::vector<RoleFigures> roles;
    // Each window's start and end, CLOCK_REALTIME seconds (what dbus-monitor stamps messages with).
    std::vector<std::pair<double, double>> windows;
};

// `count` windows one after the other, every role read in the same readings.
PhaseFigures measurePhase(const std::vector<Role> &roles, std::chrono::milliseconds window, int count);

// The median, lowest and highest of `values` (zeros when there are none).
Spread spreadOf(std::vector<double> values);

}  // namespace nocturo::bench
