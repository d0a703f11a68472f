// What the application side adds to a power-control call, measured against the live helper.
//
//   power_bench [--calls N] [--warmup N]      (as root; default 10,000 calls)
//
// Each round times a bare equivalent and the real call back to back, so both see the same
// machine: readState() against one bare run of the tool; helperIsAvailable() against one bare
// "ping" round trip on a raw socket; setAwake(true) against the sequence it stands for (tool,
// "ping", "lease", tool) done bare. The difference of the medians is what the runner's queue,
// the client and the controller add. The resident set size is sampled while the calls run.
//
// The helper runs as root in a private mount namespace and serves `nobody`; the application
// side runs in a child that has dropped to `nobody`, as a real installation has it.
#include "harness/as_user.h"
#include "harness/live_helper.h"
#include "power/power_controller.h"
#include "power/system_power_process_runner.h"
#include "power/unix_power_helper_client.h"
#include "power/unix_socket_address.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace nocturo;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    int calls = 10000;
    int warmup = 100;
};

double microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// The bare round trip: one connection, the word, everything until the helper closes.
bool bareRequest(const char *bytes) {
    const auto address = makeUnixSocketAddress(test::LiveHelper::socketPath);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, address->get(), address->length) == 0 &&
              ::send(fd, bytes, std::strlen(bytes), MSG_NOSIGNAL) == static_cast<ssize_t>(std::strlen(bytes));
    char buffer[512];
    ssize_t total = 0;
    for (ssize_t n; ok && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) total += n;
    ::close(fd);
    return ok && total > 0;
}

// The bare run of the tool: spawn, read the one pipe to its end, reap.
bool bareTool() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
    const std::string tool = test::LiveHelper::builtTool();
    char *argv[] = {const_cast<char *>(tool.c_str()), const_cast<char *>("-g"), nullptr};
    pid_t pid = -1;
    const int error = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    char buffer[4096];
    while (error == 0 && ::read(ends[0], buffer, sizeof buffer) > 0) {
    }
    ::close(ends[0]);
    int status = 0;
    return error == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool bareSetAwake() {
    return bareTool() && bareRequest("ping\n") && bareRequest("lease\n") && bareTool();
}

long residentKiB() {
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

struct Series {
    const char *name;
    std::vector<double> bare;
    std::vector<double> real;
    std::vector<long> rss;  // sampled every 1,000 calls
    int failures = 0;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile90(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() * 9 / 10];
}

// Named coroutine with references to objects that outlive it (see design notes on QCoro).
QCoro::Task<void> measure(PowerController &controller, const Options &options, std::vector<Series> &out,
                          QEventLoop &loop) {
    try {
        Series read{"readState()", {}, {}, {}, 0};
        Series ping{"helperIsAvailable()", {}, {}, {}, 0};
        Series awake{"setAwake(true)", {}, {}, {}, 0};
        // Filled up front, so the pages of the samples themselves are resident before the first
        // measurement and do not show up as growth.
        const auto calls = static_cast<std::size_t>(options.calls);
        for (Series *s : {&read, &ping, &awake}) {
            s->bare.assign(calls, 0.0);
            s->real.assign(calls, 0.0);
        }
        read.rss.reserve(calls / 1000 + 2);
        for (int i = -options.warmup; i < options.calls; ++i) {
            const bool counted = i >= 0;
            auto t0 = Clock::now();
            const bool bareOk = bareTool();
            auto t1 = Clock::now();
            co_await controller.readState();
            auto t2 = Clock::now();
            if (counted) {
                read.bare[static_cast<std::size_t>(i)] = microseconds(t1 - t0);
                read.real[static_cast<std::size_t>(i)] = microseconds(t2 - t1);
                read.failures += !bareOk;
            }

            t0 = Clock::now();
            const bool pingOk = bareRequest("ping\n");
            t1 = Clock::now();
            const bool available = co_await controller.helperIsAvailable();
            t2 = Clock::now();
            if (counted) {
                ping.bare[static_cast<std::size_t>(i)] = microseconds(t1 - t0);
                ping.real[static_cast<std::size_t>(i)] = microseconds(t2 - t1);
                ping.failures += !pingOk || !available;
            }

            t0 = Clock::now();
            const bool leaseOk = bareSetAwake();
            t1 = Clock::now();
            co_await controller.setAwake(true);
            t2 = Clock::now();
            if (counted) {
                awake.bare[static_cast<std::size_t>(i)] = microseconds(t1 - t0);
                awake.real[static_cast<std::size_t>(i)] = microseconds(t2 - t1);
                awake.failures += !leaseOk;
            }
            if (i == 0 || (counted && (i + 1) % 1000 == 0) || i + 1 == options.calls) {
                const long rss = residentKiB();
                read.rss.push_back(rss);
            }
        }
        co_await controller.setAwake(false);
        out = {read, ping, awake};
    } catch (const std::exception &error) {
        std::fprintf(stderr, "power_bench: %s\n", error.what());
        out.clear();
    }
    loop.quit();
}

int runApplicationSide(int argc, char **argv, const Options &options) {
    QCoreApplication app(argc, argv);
    PowerController controller(std::make_shared<SystemPowerProcessRunner>(), std::make_shared<UnixPowerHelperClient>(),
                               QString::fromStdString(test::LiveHelper::builtTool()));
    std::vector<Series> results;
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&] { measure(controller, options, results, loop); });
    loop.exec();
    if (results.empty()) return 1;

    std::printf("power_bench: %d calls each after %d warm-up rounds, microseconds (median / p90)\n", options.calls,
                options.warmup);
    std::printf("%-22s %20s %20s %16s\n", "call", "bare", "through the app", "added (median)");
    bool ok = true;
    for (const Series &s : results) {
        const double added = median(s.real) - median(s.bare);
        std::printf("%-22s %10.1f / %7.1f %10.1f / %7.1f %16.1f\n", s.name, median(s.bare), percentile90(s.bare),
                    median(s.real), percentile90(s.real), added);
        if (s.failures != 0) {
            std::printf("  %d bare runs failed\n", s.failures);
            ok = false;
        }
    }
    const std::vector<long> &rss = results.front().rss;
    std::printf("resident set (KiB) at call 1 and every 1,000 calls:");
    for (long kib : rss) std::printf(" %ld", kib);
    std::printf("\nresident set growth after the first call: %ld KiB", rss.back() - rss.front());
    // The first thousand calls fill allocator arenas and caches; after that it must stay flat.
    if (rss.size() > 2) std::printf(", after call 1,000: %ld KiB", rss.back() - rss[1]);
    std::printf("\n");
    std::fflush(stdout);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--calls") == 0)
            options.calls = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--warmup") == 0)
            options.warmup = std::max(0, std::atoi(argv[i + 1]));
    }
    if (const std::string reason = test::LiveHelper::prepareInstallation(); !reason.empty()) {
        std::printf("power_bench: not run (%s)\n", reason.c_str());
        return geteuid() == 0 ? 1 : 0;
    }
    test::LiveHelper helper(test::nobodyUid());
    if (!helper.start()) {
        std::fprintf(stderr, "power_bench: the helper did not start\n%s", helper.standardError().c_str());
        return 1;
    }
    // This process has one thread until here; the application side and its threads live only
    // in the child.
    std::fflush(stdout);
    const int status = test::runAsNobody([&] { return runApplicationSide(argc, argv, options); });
    helper.stop();
    return status == 0 ? 0 : 1;
}
