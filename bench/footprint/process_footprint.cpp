/*
 * Measures what groups of processes cost by sampling /proc and, alongside, listening to the
 * kernel's fork events on a netlink socket. measurePhase runs windows one after another through
 * measureWindow, which takes one snapshot of the process tree, starts a ForkCounter on it and then
 * reads each role about once a second into its own RoleWindow. The fork listener runs on its own
 * thread and shares its member sets with the sampling thread under a mutex; its counts are taken
 * only after that thread has been joined. Each window yields raw totals, which measurePhase scales
 * to a minute and reduces to a median with its extremes.
 */
#include "process_footprint.h"

#include <dirent.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace nocturo::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock time, used only to stamp a window's start and end; durations come from the steady
// clock, which a clock adjustment cannot bend.
double realtimeSeconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The entries of a folder whose whole name is a positive number, so "42" is taken while "self" or
// "4x" is not. A folder that cannot be opened gives an empty list, which is how readTasks learns
// that a process is gone.
std::vector<pid_t> numberedEntries(const std::string &folder) {
    std::vector<pid_t> out;
    if (DIR *dir = opendir(folder.c_str())) {
        while (const dirent *entry = readdir(dir)) {
            char *end = nullptr;
            const long number = std::strtol(entry->d_name, &end, 10);
            if (number > 0 && *end == '\0') out.push_back(static_cast<pid_t>(number));
        }
        closedir(dir);
    }
    return out;
}

// The parent of every process on the machine.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    for (const pid_t pid : numberedEntries("/proc")) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        // A process may end between the listing and this read; it is then left out of the map.
        if (!std::getline(in, text)) continue;
        // The command name may hold blanks and parentheses; the fields resume after the last ')'.
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        // Skips the parenthesis and the blank after it, leaving the state and the parent as the
        // first two fields: "12 (a) b) S 7 ..." resumes at "S 7", so 12 gets parent 7.
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent) out.emplace(pid, parent);
    }
    return out;
}

// Finds the line that begins with `key` and turns its kB figure into bytes: "VmRSS:  12 kB" gives
// 12288. The key needs its colon, or "Pss" would also match fields such as "Pss_Anon:". An
// unreadable file or a missing field counts as 0, so a process that ends midway adds nothing
// instead of failing the reading.
std::uint64_t kilobytesField(const std::string &file, const std::string &key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
    return 0;
}

// One thread's counters as the kernel holds them, running totals since the thread began; they mean
// something for a window only as a difference between two readings.
struct TaskReading {
    std::string name;
    std::uint64_t switches = 0;  // voluntary + involuntary: each is the thread leaving the CPU
    std::uint64_t cpuNanoseconds = 0;
};

// Every thread of `pid`; nothing when it is gone.
std::optional<std::map<pid_t, TaskReading>> readTasks(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::map<pid_t, TaskReading> out;
    for (const pid_t tid : numberedEntries(tasks)) {
        const std::string base = tasks + "/" + std::to_string(tid);
        TaskReading task;
        std::ifstream status(base + "/status");
        std::string line;
        bool any = false;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) task.name = line.substr(line.find_first_not_of(" \t", 5));
            // Both prefixes are tested because "nonvoluntary" does not begin with "voluntary"; the
            // two counts are added into one.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                task.switches += std::stoull(line.substr(line.find(':') + 1));
                any = true;
            }
        }
        std::ifstream schedstat(base + "/schedstat");
        // A thread is kept only when both files gave figures, since a half-read one would leave a
        // zero as its last reading and wipe out its delta. The first number in schedstat is the
        // time spent on the CPU, in nanoseconds.
        if (!any || !(schedstat >> task.cpuNanoseconds)) continue;  // ended while being read
        out.emplace(tid, task);
    }
    // No readable thread means the process has ended; the caller decides whether that matters,
    // which depends on its being a root.
    if (out.empty()) return std::nullopt;
    return out;
}

// Every process a role's roots start while it listens, by the kernel's process events: a fork
// whose parent is in a role adds its child to that role, so what its tools start counts too,
// and so does a detached process that no longer has them as its parent. Threads are not
// processes and do not count.
class ForkCounter {
public:
    explicit ForkCounter(std::vector<std::set<pid_t>> members) : m_members(std::move(members)) {
        m_started.assign(m_members.size(), 0);
        m_socket = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
        if (m_socket < 0) return;
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = CN_IDX_PROC;
        // A socket buffer that holds a busy machine's forks between two reads.
        const int size = 4 << 20;
        // Going past the system's limit on receive buffers takes CAP_NET_ADMIN. The result is not
        // checked: with a smaller buffer counting still works, and an overflow shows up as ENOBUFS
        // in listen().
        setsockopt(m_socket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        // On failure the socket becomes -1 and no thread is started. started() then reports
        // nothing, while members() keeps returning the initial sets, so the other figures are
        // still measured.
        if (bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            !subscribe(PROC_CN_MCAST_LISTEN)) {
            close(m_socket);
            m_socket = -1;
            return;
        }
        m_thread = std::thread([this] { listen(); });
    }
    ~ForkCounter() {
        // The listener must be joined before the socket is closed, because it polls and reads that
        // descriptor.
        finish();
        if (m_socket >= 0) {
            subscribe(PROC_CN_MCAST_IGNORE);
            close(m_socket);
        }
    }
    // The members of role `index` now (the roots, their descendants when counting began, and
    // everything they started since).
    std::set<pid_t> members(std::size_t index) {
        std::lock_guard lock(m_mutex);
        return m_members[index];
    }
    // Processes each role started; nothing when the kernel's events could not be had or some
    // were lost.
    std::optional<std::vector<int>> started() {
        // Joining first makes the last counts visible here without the lock and ends the counting,
        // so this belongs after the last reading of a window. Calling it again is harmless.
        finish();
        if (m_socket < 0 || m_lost) return std::nullopt;
        return m_started;
    }

private:
    void finish() {
        m_done = true;
        if (m_thread.joinable()) m_thread.join();
    }
    bool subscribe(proc_cn_mcast_op op) {
        // A netlink header, the connector's message and the operation, laid end to end.
        alignas(nlmsghdr) char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
        auto *header = reinterpret_cast<nlmsghdr *>(request);
        header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
        header->nlmsg_type = NLMSG_DONE;
        header->nlmsg_pid = static_cast<__u32>(getpid());
        auto *message = static_cast<cn_msg *>(NLMSG_DATA(header));
        message->id.idx = CN_IDX_PROC;
        message->id.val = CN_VAL_PROC;
        message->len = sizeof(proc_cn_mcast_op);
        // The operation is the connector message's payload and starts right behind its fixed part,
        // hence the copy to that offset.
        std::memcpy(reinterpret_cast<char *>(message) + sizeof(cn_msg), &op, sizeof op);
        return send(m_socket, request, header->nlmsg_len, 0) == static_cast<ssize_t>(header->nlmsg_len);
    }
    void listen() {
        alignas(nlmsghdr) char buffer[16384];
        while (!m_done) {
            pollfd ready{m_socket, POLLIN, 0};
            // The 50 ms timeout lets the loop look at m_done even when no process forks, which
            // bounds how long finish() waits on a quiet machine.
            if (poll(&ready, 1, 50) <= 0) continue;
            const ssize_t received = recv(m_socket, buffer, sizeof buffer, 0);
            // ENOBUFS means the kernel dropped events because the buffer was full. How many is
            // unknown, so the counts of every role in this window are given up; listening goes on
            // to keep the member sets growing.
            if (received < 0 && errno == ENOBUFS) m_lost = true;
            if (received <= 0) continue;
            auto got = static_cast<unsigned>(received);
            for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(header, got);
                 header = NLMSG_NEXT(header, got)) {
                const auto *message = static_cast<const cn_msg *>(NLMSG_DATA(header));
                const auto *event =
                    reinterpret_cast<const proc_event *>(reinterpret_cast<const char *>(message) + sizeof(cn_msg));
                if (event->what != proc_event::PROC_EVENT_FORK) continue;
                const auto &fork = event->event_data.fork;
                // A new thread has its own pid but shares its group's tgid; only a new process has
                // the two equal.
                if (fork.child_pid != fork.child_tgid) continue;  // a thread
                std::lock_guard lock(m_mutex);
                for (std::size_t i = 0; i < m_members.size(); ++i) {
                    if (!m_members[i].count(static_cast<pid_t>(fork.parent_tgid))) continue;
                    // Adding the child makes its own later forks count as well. Nothing is removed
                    // when a process exits, so users of the set must check which members still
                    // live.
                    m_members[i].insert(static_cast<pid_t>(fork.child_tgid));
                    ++m_started[i];
                }
            }
        }
    }

    // Guards m_members, which the listener extends while the sampling thread copies it.
    std::mutex m_mutex;
    std::vector<std::set<pid_t>> m_members;
    std::vector<int> m_started;
    int m_socket = -1;
    std::atomic<bool> m_done = false;
    // Written by the listener alone and read only after the join in started(), so it needs no
    // lock.
    bool m_lost = false;
    std::thread m_thread;
};

// The roots and everything below them, found by passing over the map until a pass adds nothing.
// One pass is not enough, as the map is ordered by pid and a child may have a lower pid than its
// parent: with root 50, 60 under 50 and 10 under 60, the first pass adds 60, the second 10 and the
// third ends the loop. Roots stay in the set even when no longer running, so that read() notices
// their loss.
std::set<pid_t> descendants(const std::vector<pid_t> &roots, const std::map<pid_t, pid_t> &parentOf) {
    std::set<pid_t> tree(roots.begin(), roots.end());
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto &[pid, parent] : parentOf)
            if (tree.count(parent) && tree.insert(pid).second) grew = true;
    }
    return tree;
}

// One role's threads over a window: each thread's count when first and last read.
class RoleWindow {
public:
    // Reads the role's processes; false when a root is gone.
    bool read(const std::vector<pid_t> &roots, const std::set<pid_t> &members, bool first) {
        std::uint64_t rss = 0, pss = 0;
        int processes = 0;
        for (const pid_t pid : members) {
            const auto tasks = readTasks(pid);
            if (!tasks) {
                // Only a lost root ends the role; any other member may come and go. Returning here
                // skips the memory totals and the reading count, so a partial sum never enters the
                // means.
                if (std::find(roots.begin(), roots.end(), pid) != roots.end()) return false;
                continue;
            }
            ++processes;
            const std::string base = "/proc/" + std::to_string(pid);
            rss += kilobytesField(base + "/status", "VmRSS:");
            pss += kilobytesField(base + "/smaps_rollup", "Pss:");
            for (const auto &[tid, task] : *tasks) {
                // Keyed by thread id alone, which is unique across processes within a pid
                // namespace. Entries stay after a thread ends, holding its last reading.
                auto [at, added] = m_tasks.try_emplace(tid);
                // A thread that appears after the first reading began during the window.
                if (added && first) at->second.start = task;
                if (added) at->second.start.name = task.name;
                at->second.last = task;
            }
        }
        m_rssMax = std::max(m_rssMax, rss);
        m_rssSum += static_cast<double>(rss);
        m_pssSum += static_cast<double>(pss);
        m_processesMax = std::max(m_processesMax, processes);
        ++m_readings;
        return true;
    }

    WindowFigures figures(double wallSeconds, bool survived) const {
        WindowFigures f;
        f.wallSeconds = wallSeconds;
        f.survived = survived;
        for (const auto &[tid, track] : m_tasks) {
            // The counters are unsigned, so a last value below the start would wrap to a huge
            // number; it is counted as 0 instead.
            const std::uint64_t switches =
                track.last.switches > track.start.switches ? track.last.switches - track.start.switches : 0;
            const double cpu = track.last.cpuNanoseconds > track.start.cpuNanoseconds
                                   ? static_cast<double>(track.last.cpuNanoseconds - track.start.cpuNanoseconds) / 1e6
                                   : 0;
            f.switches += switches;
            f.cpuMilliseconds += cpu;
            // Threads are grouped by their last known name, so one that renames itself puts its
            // whole delta under the newer name.
            auto &thread = f.threads[track.last.name];
            thread.first += switches;
            thread.second += cpu;
        }
        f.rssMaxBytes = m_rssMax;
        f.rssMeanBytes = m_readings ? m_rssSum / m_readings : 0;
        f.pssMeanBytes = m_readings ? m_pssSum / m_readings : 0;
        f.processesMax = m_processesMax;
        return f;
    }

private:
    struct Track {
        TaskReading start, last;
    };
    std::map<pid_t, Track> m_tasks;
    std::uint64_t m_rssMax = 0;
    double m_rssSum = 0, m_pssSum = 0;
    int m_readings = 0, m_processesMax = 0;
};

std::vector<WindowFigures> measureWindow(const std::vector<Role> &roles, std::chrono::milliseconds window) {
    const auto parentOf = parents();
    std::vector<std::set<pid_t>> initial;
    for (const auto &role : roles) initial.push_back(descendants(role.roots, parentOf));
    ForkCounter forks(initial);
    std::vector<RoleWindow> windows(roles.size());
    std::vector<bool> alive(roles.size(), true);

    const auto readAll = [&](bool first) {
        // The first reading uses the same snapshot the fork counter was given, so both begin from
        // the same members.
        const auto now = first ? parentOf : parents();
        for (std::size_t i = 0; i < roles.size(); ++i) {
            if (!alive[i]) continue;
            // Live descendants, and what the role started that lives on elsewhere.
            std::set<pid_t> members = descendants(roles[i].roots, now);
            // The counter's set also holds processes that have since ended; only those in the
            // current snapshot are read.
            for (const pid_t pid : forks.members(i))
                if (now.count(pid)) members.insert(pid);
            alive[i] = windows[i].read(roles[i].roots, members, first);
        }
    };
    const auto start = Clock::now();
    readAll(true);
    const auto end = start + window;
    for (auto next = start + std::chrono::seconds(1);; next += std::chrono::seconds(1)) {
        // Deadlines are counted from the start, so the time a reading takes does not add up as
        // drift. The last one is cut to the window's end: a window of 2.5 s is read at 0, 1, 2 and
        // 2.5 s.
        std::this_thread::sleep_until(std::min(next, end));
        readAll(false);
        // One lost root ends the window for all roles, which keeps their figures over the same
        // span of time.
        if (next >= end || std::find(alive.begin(), alive.end(), false) != alive.end()) break;
    }
    // The time really elapsed, last reading included, is what the rates are divided by; it is
    // shorter than asked when a root ended early.
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const auto started = forks.started();
    std::vector<WindowFigures> out;
    for (std::size_t i = 0; i < roles.size(); ++i) {
        out.push_back(windows[i].figures(wall, alive[i]));
        if (started) out.back().started = (*started)[i];
    }
    return out;
}

}  // namespace

Spread spreadOf(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    // For an even number of values this takes the upper of the middle two: of 1, 2, 3 and 4 it
    // gives 3.
    return {values[values.size() / 2], values.front(), values.back()};
}

PhaseFigures measurePhase(const std::vector<Role> &roles, std::chrono::milliseconds window, int count) {
    PhaseFigures phase;
    std::vector<std::vector<WindowFigures>> all(roles.size());
    bool survived = true;
    // A count below one still measures one window. A window in which a root ended is kept, but
    // none follows it.
    for (int w = 0; w < std::max(count, 1) && survived; ++w) {
        const double began = realtimeSeconds();
        const auto figures = measureWindow(roles, window);
        phase.windows.emplace_back(began, realtimeSeconds());
        for (std::size_t i = 0; i < roles.size(); ++i) {
            all[i].push_back(figures[i]);
            survived = survived && figures[i].survived;
        }
    }
    for (std::size_t i = 0; i < roles.size(); ++i) {
        RoleFigures role;
        role.name = roles[i].name;
        std::vector<double> wakeups, cpu, started;
        double wall = 0;
        for (const auto &f : all[i]) {
            // Scales each window to a minute by its real length: 50 switches in 30 s become 100
            // per minute.
            const double perMinute = f.wallSeconds > 0 ? 60.0 / f.wallSeconds : 0;
            wakeups.push_back(static_cast<double>(f.switches) * perMinute);
            cpu.push_back(f.cpuMilliseconds * perMinute);
            if (f.started) started.push_back(*f.started * perMinute);
            role.rssMaxBytes = std::max(role.rssMaxBytes, f.rssMaxBytes);
            // Each window weighs the same in the memory means, whatever its length.
            role.rssMeanBytes += f.rssMeanBytes / static_cast<double>(all[i].size());
            role.pssMeanBytes += f.pssMeanBytes / static_cast<double>(all[i].size());
            role.processesMax = std::max(role.processesMax, f.processesMax);
            role.survived = role.survived && f.survived;
            wall += f.wallSeconds;
            for (const auto &[name, counts] : f.threads) {
                role.threadsPerMinute[name].first += static_cast<double>(counts.first);
                role.threadsPerMinute[name].second += counts.second;
            }
        }
        // Up to here the entries hold plain totals. They are divided by the time of all windows
        // together, so 30 and 50 switches in two windows of 60 s give 40 per minute, and a thread
        // absent from a window counts as idle there.
        for (auto &[name, counts] : role.threadsPerMinute) {
            counts.first = wall > 0 ? counts.first * 60.0 / wall : 0;
            counts.second = wall > 0 ? counts.second * 60.0 / wall : 0;
        }
        role.wakeupsByWindow = wakeups;
        role.cpuByWindow = cpu;
        role.startedByWindow = started;
        role.wakeups = spreadOf(wakeups);
        role.cpuMilliseconds = spreadOf(cpu);
        // The spread is given only when each window had a fork count; otherwise startedByWindow is
        // shorter than the other lists and its positions need not match theirs.
        if (started.size() == all[i].size() && !started.empty()) role.started = spreadOf(started);
        role.windows = static_cast<int>(all[i].size());
        phase.roles.push_back(role);
    }
    return phase;
}

}  // namespace nocturo::bench
