// helper_bench [--requests N] [--soak M] [--clients C]
//
// First, round trips: N each of "ping", "status" and "lease" (a renewal) against a live helper
// running the real tool, beside the same number of runs of the tool alone, launched the way the
// helper launches it, as many times as the request runs it (ping 0, status 1, a renewal 2). The
// difference of the medians is the helper's own cost per request.
// Then a soak: M requests, valid and invalid mixed, from C concurrent clients; requests per
// second, whether every client got an answer or a clean close, and the helper's descriptors and
// resident memory before and after.
//
// Runs as root inside a private mount namespace, so the machine is not touched.
#include "harness/as_user.h"
#include "harness/live_helper.h"
#include "power_tool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using nocturo::test::LiveHelper;
using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

enum class Outcome { answered, cleanClose, failed };

// Stands for a client that connects and hangs up without sending anything.
const std::string hangUp = "<hang up>";

// One connection: send, then read until the helper closes.
Outcome exchange(const std::string &bytes, std::string *answer = nullptr) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, LiveHelper::socketPath);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Outcome::failed;
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return Outcome::failed;
    }
    if (bytes == hangUp) {
        close(fd);
        return Outcome::cleanClose;
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string text;
    char buffer[256];
    ssize_t got;
    bool error = false;
    while ((got = recv(fd, buffer, sizeof buffer, 0)) != 0) {
        if (got < 0) {
            if (errno == EINTR) continue;
            error = true;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    if (answer) *answer = text;
    if (error) return Outcome::failed;
    if (text.empty()) return Outcome::cleanClose;
    // Exactly one line.
    return text.back() == '\n' && text.find('\n') == text.size() - 1 ? Outcome::answered : Outcome::failed;
}

std::size_t descriptorsOf(pid_t pid) {
    std::size_t count = 0;
    DIR *folder = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (const dirent *entry = folder ? readdir(folder) : nullptr) count += entry->d_name[0] != '.';
    if (folder) closedir(folder);
    return count;
}

std::string residentOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return line.substr(6 + line.substr(6).find_first_not_of(" \t"));
    return "?";
}

// Runs body as `nobody` (the helper's allowed user) in a child; its doubles come back over a pipe.
std::vector<double> asNobody(const std::function<std::vector<double>()> &body) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    const pid_t pid = nocturo::test::spawnAsNobody([&] {
        close(pipeFds[0]);
        const auto values = body();
        const auto bytes = values.size() * sizeof(double);
        const auto *data = reinterpret_cast<const char *>(values.data());
        for (std::size_t done = 0; done < bytes;) {
            const ssize_t n = write(pipeFds[1], data + done, bytes - done);
            if (n <= 0) return 1;
            done += static_cast<std::size_t>(n);
        }
        return 0;
    });
    close(pipeFds[1]);
    std::string raw;
    char buffer[65536];
    ssize_t got;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) raw.append(buffer, static_cast<std::size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<double> values(raw.size() / sizeof(double));
    std::memcpy(values.data(), raw.data(), values.size() * sizeof(double));
    return values;
}

int argument(int argc, char **argv, const char *name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

}  // namespace

int main(int argc, char **argv) {
    const int requests = argument(argc, argv, "--requests", 1000);
    const int soak = argument(argc, argv, "--soak", 10000);
    const int clients = argument(argc, argv, "--clients", 8);

    if (const std::string reason = LiveHelper::prepareInstallation(); !reason.empty()) {
        std::fprintf(stderr, "helper_bench: skipped: %s\n", reason.c_str());
        return 77;
    }
    LiveHelper helper(nocturo::test::nobodyUid());
    if (!helper.start()) {
        std::fprintf(stderr, "helper_bench: the helper did not start: %s\n", helper.standardError().c_str());
        return 1;
    }
    // Sleep disabled, so that every "lease" below is a renewal: two reads, no change.
    if (LiveHelper::requestAs(nocturo::test::nobodyUid(), "lease\n") != "OK awake\n") {
        std::fprintf(stderr, "helper_bench: the first lease failed\n");
        return 1;
    }

    // --- Round trips ----------------------------------------------------------------------
    std::printf("Round trips: %d of each request, the real tool (%s)\n", requests, LiveHelper::installedTool);
    struct Kind {
        const char *word;
        int toolRuns;
    };
    const Kind kinds[] = {{"ping", 0}, {"status", 1}, {"lease", 2}};
    // Each request is timed right beside the tool run(s) it stands for, in the same client
    // process, so that both see the same caches and the same machine load.
    bool allAnswered = true;
    std::printf("  %-7s %12s %12s %12s %14s\n", "request", "median us", "p95 us", "tool alone", "helper's own");
    for (const Kind &kind : kinds) {
        const std::string line = std::string(kind.word) + "\n";
        const auto times = asNobody([&] {
            std::vector<double> values;  // request time, tool time, request time, ...
            for (int i = 0; i < requests; ++i) {
                std::string answer;
                auto began = Clock::now();
                const Outcome outcome = exchange(line, &answer);
                values.push_back(outcome == Outcome::answered && answer.rfind("OK ", 0) == 0
                                     ? microseconds(Clock::now() - began)
                                     : -1);
                began = Clock::now();
                for (int run = 0; run < kind.toolRuns; ++run)
                    nocturo::executePMSet({"-g"}, LiveHelper::installedTool);
                values.push_back(microseconds(Clock::now() - began));
            }
            return values;
        });
        std::vector<double> request, tool;
        for (std::size_t i = 0; i + 1 < times.size(); i += 2) {
            request.push_back(times[i]);
            tool.push_back(kind.toolRuns ? times[i + 1] : 0);
        }
        const bool ok = static_cast<int>(request.size()) == requests &&
                        std::none_of(request.begin(), request.end(), [](double t) { return t < 0; });
        allAnswered = allAnswered && ok;
        std::printf("  %-7s %12.1f %12.1f %12.1f %14.1f%s\n", kind.word, median(request), percentile(request, 0.95),
                    median(tool), median(request) - median(tool), ok ? "" : "  (some requests failed)");
    }
    std::printf("  goal: the helper's own cost under 1000 us per request (median)\n\n");

    // --- Soak ------------------------------------------------------------------------------
    const std::size_t descriptorsBefore = descriptorsOf(helper.pid());
    const std::string residentBefore = residentOf(helper.pid());
    const std::vector<std::string> mix = {"ping\n",   "status\n",         "lease\n",     "Ping\n",
                                          "ping\r\n", "ping\nstatus\n",   std::string(65, 'x'), hangUp,
                                          "\xff\n",   std::string(4096, 'y'), "lease\n", "status \n"};
    // Four rounds, so that growth shows as a trend rather than as one-time warm-up.
    constexpr int rounds = 4;
    std::vector<double> counts(3, 0.0);
    std::vector<std::string> residentAfterRound;
    std::vector<std::size_t> descriptorsAfterRound;
    const auto began = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        const int share = soak / rounds + (round < soak % rounds ? 1 : 0);
        const auto roundCounts = asNobody([&] {
            std::atomic<int> next{0};
            std::atomic<int> answered{0}, closed{0}, failed{0};
            std::vector<std::thread> threads;
            for (int c = 0; c < clients; ++c) {
                threads.emplace_back([&] {
                    for (int i = next++; i < share; i = next++) {
                        switch (exchange(mix[static_cast<std::size_t>(i) % mix.size()])) {
                        case Outcome::answered: ++answered; break;
                        case Outcome::cleanClose: ++closed; break;
                        case Outcome::failed: ++failed; break;
                        }
                    }
                });
            }
            for (auto &thread : threads) thread.join();
            return std::vector<double>{double(answered), double(closed), double(failed)};
        });
        if (roundCounts.size() != 3) {
            std::fprintf(stderr, "helper_bench: the soak clients did not report\n");
            return 1;
        }
        for (int k = 0; k < 3; ++k) counts[k] += roundCounts[k];
        residentAfterRound.push_back(residentOf(helper.pid()));
        descriptorsAfterRound.push_back(descriptorsOf(helper.pid()));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const bool stillServing = LiveHelper::requestAs(nocturo::test::nobodyUid(), "ping\n") == "OK 2\n";
    const std::size_t descriptorsAfter = descriptorsOf(helper.pid());
    const std::string residentAfter = residentOf(helper.pid());
    std::printf("Soak: %d requests (%zu kinds, valid and invalid) from %d concurrent clients\n", soak, mix.size(),
                clients);
    std::printf("  %.0f requests per second (%.2f s)\n", soak / seconds, seconds);
    std::printf("  answered %.0f, closed cleanly %.0f, failed %.0f; still serving afterwards: %s\n", counts[0],
                counts[1], counts[2], stillServing ? "yes" : "NO");
    std::printf("  helper descriptors %zu before, %zu after; resident memory %s before, %s after\n",
                descriptorsBefore, descriptorsAfter, residentBefore.c_str(), residentAfter.c_str());
    std::printf("  after each quarter: descriptors");
    for (auto count : descriptorsAfterRound) std::printf(" %zu", count);
    std::printf("; resident memory");
    for (const auto &resident : residentAfterRound) std::printf(" %s", resident.c_str());
    std::printf("\n");

    const bool soakOk = counts[2] == 0 && counts[0] + counts[1] == soak && stillServing &&
                        descriptorsAfter == descriptorsBefore;
    helper.stop();
    return allAnswered && soakOk ? 0 : 1;
}
