// pmset_logind_bench [--reads N] [--cycles M]
//
// The tool's logind backend against the project's logind stand-in on a private system bus: N
// runs of "pmset -g" (with two locks of others listed beside nothing of ours), then M cycles of
// "-a disablesleep 1" and "-a disablesleep 0". Medians and 90th percentiles of the wall time of
// each whole run of the tool, in microseconds, as the helper would see them.
//
// Runs as root inside a private mount namespace, so the machine is not touched.
#include "harness/live_helper.h"
#include "harness/private_bus.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using nocturo::test::LiveHelper;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The floating-point duration keeps the fraction of a microsecond that an integer duration_cast
// would cut off.
double microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Takes its own copy to sort, so the caller's samples stay in the order of the runs. The rank is p
// times the count, rounded down: of 200 values, 0.5 picks index 100 and 0.9 index 180. The clamp
// keeps p = 1 on the last value, and no values at all give 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void report(const char *what, const std::vector<double> &values) {
    std::printf("%-24s runs %4zu  median %9.0f us  p90 %9.0f us\n", what, values.size(), percentile(values, 0.5),
                percentile(values, 0.9));
}

}  // namespace

int main(int argc, char **argv) {
    int reads = 200, cycles = 20;
    // Options come in pairs of name and value, so the loop stops before a name without a value. An
    // unknown name is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reads") == 0) reads = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--cycles") == 0) cycles = std::atoi(argv[i + 1]);
    }
    // Status 77 is what test drivers such as Automake read as "skipped", so a machine that cannot
    // run this does not count as failed.
    if (const std::string reason = LiveHelper::prepareInstallation(); !reason.empty()) {
        std::printf("skipped: %s\n", reason.c_str());
        return 77;
    }
    // mkdir makes one level at a time, so the parent comes first. The inner folder is the one
    // sd_booted() looks for.
    mkdir("/run/systemd", 0755);
    mkdir("/run/systemd/system", 0755);
    nocturo::test::PrivateBus bus({.kind = nocturo::test::BusKind::system,
                                   .folder = "/run/nocturo-bench-bus",
                                   .exportAddress = false,
                                   .inheritEnvironment = false});
    if (const std::string failure = bus.start(); !failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    // The bus does not export its address, so each program started below gets it through this
    // environment.
    const std::vector<std::string> environment{bus.environmentEntry()};
    const auto tool = [&](const std::vector<std::string> &arguments) {
        std::vector<std::string> command{LiveHelper::installedTool};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return LiveHelper::runProgram(command, environment);
    };
    // The caller gives the method name, the D-Bus signature and then one argument for each value
    // in it.
    const auto control = [&](const std::vector<std::string> &arguments) {
        std::vector<std::string> command{"/usr/bin/busctl",
                                         "--system",
                                         "call",
                                         "org.freedesktop.login1",
                                         "/org/freedesktop/login1",
                                         "local.plenor.test.InhibitorLogind"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return LiveHelper::runProgram(command, environment);
    };
    if (const std::string failure = bus.startService(
            {"/usr/bin/python3", NOCTURO_SOURCE_DIR "/tests/fakes/fake_inhibitor_logind.py"}, "org.freedesktop.login1",
            {.limit = 20s, .ready = [&] { return tool({"-g"}).exitStatus == 0; }});
        !failure.empty()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    // The signature is four strings and two unsigned integers, in the order logind lists its
    // locks: what, who, why, mode, uid, pid. This one is a "block" lock of uid 1000.
    control({"AddInhibitor", "ssssuu", "sleep:idle:handle-lid-switch", "Nocturo", "x", "block", "1000", "4242"});
    control({"AddInhibitor", "ssssuu", "sleep", "Someone else", "x", "delay", "0", "4243"});

    std::vector<double> readTimes, disableTimes, restoreTimes;
    for (int i = 0; i < reads; ++i) {
        const auto began = Clock::now();
        const auto run = tool({"-g"});
        readTimes.push_back(microseconds(Clock::now() - began));
        // Checked after the time is taken, so the search costs the sample nothing. The 0 must
        // appear although a "block" lock on sleep is held: locks of others do not count as
        // disabled.
        if (run.exitStatus != 0 || run.output.find("SleepDisabled\t\t0") == std::string::npos) {
            std::fprintf(stderr, "read failed: %s\n", run.output.c_str());
            return 1;
        }
    }
    // Each cycle ends with sleep enabled again, so each "1" is a real change and not a repeat.
    for (int i = 0; i < cycles; ++i) {
        auto began = Clock::now();
        const auto disable = tool({"-a", "disablesleep", "1"});
        disableTimes.push_back(microseconds(Clock::now() - began));
        began = Clock::now();
        const auto restore = tool({"-a", "disablesleep", "0"});
        restoreTimes.push_back(microseconds(Clock::now() - began));
        // Both runs are checked only after the second, so the restore is tried even when the
        // disable failed.
        if (disable.exitStatus != 0 || restore.exitStatus != 0) {
            std::fprintf(stderr, "change failed: %s%s\n", disable.output.c_str(), restore.output.c_str());
            return 1;
        }
    }
    // With "--reads 0" or "--cycles 0" the lists are empty and their rows show 0 runs and zero
    // times.
    report("pmset -g", readTimes);
    report("-a disablesleep 1", disableTimes);
    report("-a disablesleep 0", restoreTimes);
    return 0;
}
