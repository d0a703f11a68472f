#include "process_footprint.h"

#include <dirent.h>
#include <unistd.h>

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

WindowFigures measureWindow(pid_t root, std::chrono::milliseconds window) {
    WindowFigures figures;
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
    return figures;
}

}  // namespace nocturo::bench
