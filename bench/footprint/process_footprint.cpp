#include "process_footprint.h"

#include <dirent.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <tuple>
#include <cstring>
#include <set>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace nocturo::bench {

namespace {

using Clock = std::chrono::steady_clock;

struct Stat {
    pid_t parent = 0;
    double ownSeconds = 0;
    double childSeconds = 0;
};

std::optional<Stat> readStat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The command name may hold blanks and parentheses; the fields resume after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long long values[15] = {};
    fields >> state;
    for (auto &value : values) fields >> value;  // ppid .. cstime are fields 4..17
    if (!fields) return std::nullopt;
    static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    Stat stat;
    stat.parent = static_cast<pid_t>(values[0]);
    stat.ownSeconds = static_cast<double>(values[10] + values[11]) / ticks;
    stat.childSeconds = static_cast<double>(values[12] + values[13]) / ticks;
    return stat;
}

std::uint64_t readKilobytes(const std::string &file, const std::string &key) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
    return 0;
}

// Voluntary and involuntary context switches of every thread of `pid`: each is the thread going
// to sleep or being put aside, so their sum counts how often the process woke.
std::uint64_t readSwitches(pid_t pid) {
    std::uint64_t sum = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *folder = opendir(tasks.c_str())) {
        while (const dirent *entry = readdir(folder)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream in(tasks + "/" + entry->d_name + "/status");
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    sum += std::stoull(line.substr(line.find(':') + 1));
        }
        closedir(folder);
    }
    return sum;
}

}  // namespace

std::optional<TreeReading> readTree(pid_t root) {
    std::map<pid_t, Stat> all;
    if (DIR *proc = opendir("/proc")) {
        while (const dirent *entry = readdir(proc)) {
            char *end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            if (pid <= 0 || *end != '\0') continue;
            if (const auto stat = readStat(static_cast<pid_t>(pid))) all.emplace(static_cast<pid_t>(pid), *stat);
        }
        closedir(proc);
    }
    if (!all.count(root)) return std::nullopt;
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const auto &[pid, stat] : all)
            if (stat.parent == tree[i] && pid != root) tree.push_back(pid);
    TreeReading reading;
    for (const pid_t pid : tree) {
        const Stat &stat = all.at(pid);
        // The root's reaped children count; a descendant's reaped children are inside the
        // descendant's own figure once it is reaped in turn, so counting them too is right.
        reading.cpuSeconds += stat.ownSeconds + stat.childSeconds;
        const std::string base = "/proc/" + std::to_string(pid);
        reading.rssBytes += readKilobytes(base + "/status", "VmRSS:");
        reading.pssBytes += readKilobytes(base + "/smaps_rollup", "Pss:");
        reading.switches += readSwitches(pid);
        ++reading.processes;
    }
    return reading;
}

std::vector<std::pair<std::string, double>> threadSeconds(pid_t pid) {
    std::map<std::string, double> byName;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *folder = opendir(tasks.c_str())) {
        while (const dirent *entry = readdir(folder)) {
            if (entry->d_name[0] == '.') continue;
            const std::string base = tasks + "/" + entry->d_name;
            std::ifstream commFile(base + "/comm");
            std::string name;
            std::getline(commFile, name);
            std::ifstream in(base + "/stat");
            std::string text;
            if (!std::getline(in, text)) continue;
            const auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(text.substr(close + 2));
            std::string state;
            long long values[13] = {};
            fields >> state;
            for (auto &value : values) fields >> value;
            static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
            byName[name] += static_cast<double>(values[10] + values[11]) / ticks;
        }
        closedir(folder);
    }
    return {byName.begin(), byName.end()};
}

namespace {

// Every process the tree starts while it listens, by the kernel's process events: a fork whose
// parent is in the tree adds its child to the tree, so what the tree's tools start counts too.
// Threads are not processes and do not count.
class ForkCounter {
public:
    explicit ForkCounter(pid_t root) {
        m_socket = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
        if (m_socket < 0) return;
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = CN_IDX_PROC;
        address.nl_pid = 0;
        if (bind(m_socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            !subscribe(PROC_CN_MCAST_LISTEN)) {
            stop();
            return;
        }
        m_tree = descendants(root);
        m_thread = std::thread([this] { listen(); });
    }
    ~ForkCounter() {
        m_done = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_socket >= 0) subscribe(PROC_CN_MCAST_IGNORE);
        stop();
    }
    // Nothing when the kernel's process events could not be had.
    std::optional<int> started() {
        if (m_socket < 0) return std::nullopt;
        m_done = true;
        if (m_thread.joinable()) m_thread.join();
        return m_started;
    }

private:
    void stop() {
        if (m_socket >= 0) close(m_socket);
        m_socket = -1;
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
        std::memcpy(reinterpret_cast<char *>(message) + sizeof(cn_msg), &op, sizeof op);
        return send(m_socket, request, header->nlmsg_len, 0) == static_cast<ssize_t>(header->nlmsg_len);
    }
    static std::set<pid_t> descendants(pid_t root) {
        std::map<pid_t, pid_t> parents;
        if (DIR *proc = opendir("/proc")) {
            while (dirent *entry = readdir(proc)) {
                const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
                if (pid <= 0) continue;
                if (const auto stat = readStat(pid)) parents[pid] = stat->parent;
            }
            closedir(proc);
        }
        std::set<pid_t> tree{root};
        for (bool grew = true; grew;) {
            grew = false;
            for (const auto &[pid, parent] : parents)
                if (tree.count(parent) && tree.insert(pid).second) grew = true;
        }
        return tree;
    }
    void listen() {
        alignas(nlmsghdr) char buffer[8192];
        while (!m_done) {
            pollfd ready{m_socket, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) continue;
            const ssize_t received = recv(m_socket, buffer, sizeof buffer, 0);
            if (received <= 0) continue;
            auto got = static_cast<unsigned>(received);
            for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(header, got);
                 header = NLMSG_NEXT(header, got)) {
                const auto *message = static_cast<const cn_msg *>(NLMSG_DATA(header));
                const auto *event =
                    reinterpret_cast<const proc_event *>(reinterpret_cast<const char *>(message) + sizeof(cn_msg));
                if (event->what != proc_event::PROC_EVENT_FORK) continue;
                const auto &fork = event->event_data.fork;
                if (fork.child_pid != fork.child_tgid) continue;  // a thread
                if (!m_tree.count(static_cast<pid_t>(fork.parent_tgid))) continue;
                m_tree.insert(static_cast<pid_t>(fork.child_tgid));
                ++m_started;
            }
        }
    }

    int m_socket = -1;
    std::set<pid_t> m_tree;
    std::atomic<bool> m_done = false;
    int m_started = 0;
    std::thread m_thread;
};

}  // namespace

WindowFigures measureWindow(pid_t root, std::chrono::milliseconds window) {
    WindowFigures figures;
    ForkCounter forks(root);
    const auto start = Clock::now();
    const auto first = readTree(root);
    if (!first) {
        figures.survived = false;
        return figures;
    }
    double rssSum = 0, pssSum = 0;
    int samples = 0;
    auto note = [&](const TreeReading &reading) {
        figures.rssMaxBytes = std::max(figures.rssMaxBytes, reading.rssBytes);
        figures.processesMax = std::max(figures.processesMax, reading.processes);
        rssSum += static_cast<double>(reading.rssBytes);
        pssSum += static_cast<double>(reading.pssBytes);
        ++samples;
    };
    note(*first);
    TreeReading last = *first;
    const auto end = start + window;
    for (auto next = start + std::chrono::seconds(1);; next += std::chrono::seconds(1)) {
        std::this_thread::sleep_until(std::min(next, end));
        const auto reading = readTree(root);
        if (!reading) {
            figures.survived = false;
            break;
        }
        note(*reading);
        last = *reading;
        if (next >= end) break;
    }
    figures.wall = Clock::now() - start;
    figures.cpuSeconds = last.cpuSeconds - first->cpuSeconds;
    figures.switches = last.switches > first->switches ? last.switches - first->switches : 0;
    figures.rssMeanBytes = samples ? rssSum / samples : 0;
    figures.pssMeanBytes = samples ? pssSum / samples : 0;
    figures.processesStarted = forks.started();
    return figures;
}

WindowFigures measureWindows(pid_t root, std::chrono::milliseconds window, int count) {
    std::vector<WindowFigures> all;
    for (int i = 0; i < std::max(count, 1); ++i) {
        all.push_back(measureWindow(root, window));
        if (!all.back().survived) return all.back();
    }
    auto median = [&](auto figure) {
        std::vector<double> values;
        for (const auto &f : all) values.push_back(figure(f));
        std::sort(values.begin(), values.end());
        return std::tuple(values[values.size() / 2], values.front(), values.back());
    };
    WindowFigures result = all[all.size() / 2];
    const auto [wall, wallLow, wallHigh] = median([](const WindowFigures &f) { return f.wall.count(); });
    result.wall = std::chrono::duration<double>(wall);
    // Counts scaled to the median window's length, so the per-minute figures are the medians.
    const auto [cpu, cpuLow, cpuHigh] = median([&](const WindowFigures &f) { return f.cpuSecondsPerMinute(); });
    result.cpuSeconds = cpu * wall / 60.0;
    const auto [switches, switchesLow, switchesHigh] = median([](const WindowFigures &f) { return f.switchesPerMinute(); });
    result.switches = static_cast<std::uint64_t>(switches * wall / 60.0 + 0.5);
    result.switchesLow = switchesLow;
    result.switchesHigh = switchesHigh;
    bool counted = true;
    for (const auto &f : all) counted = counted && f.processesStarted.has_value();
    if (counted) {
        const auto [started, startedLow, startedHigh] = median([](const WindowFigures &f) { return f.startedPerMinute(); });
        result.processesStarted = static_cast<int>(started * wall / 60.0 + 0.5);
        result.startedLow = startedLow;
        result.startedHigh = startedHigh;
    } else {
        result.processesStarted.reset();
    }
    double rss = 0, pss = 0;
    for (const auto &f : all) {
        result.rssMaxBytes = std::max(result.rssMaxBytes, f.rssMaxBytes);
        result.processesMax = std::max(result.processesMax, f.processesMax);
        rss += f.rssMeanBytes;
        pss += f.pssMeanBytes;
    }
    result.rssMeanBytes = rss / static_cast<double>(all.size());
    result.pssMeanBytes = pss / static_cast<double>(all.size());
    result.windows = static_cast<int>(all.size());
    return result;
}

}  // namespace nocturo::bench
