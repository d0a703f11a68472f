// DownloadInspector::inspect on a folder tree of 20,000 entries beside `du -sb` on the same tree,
// both with a warm cache, timed in alternation in one run. Then the peak memory of one look for
// trees of very different shapes, each measured in a child process of its own.
//
//   download_inspection_bench [--rounds N] [--dir PARENT]
//
// Prints the median of each and the median of the per-round ratio inspect/du; exits non-zero only
// when a look gives a wrong result, never because of a time.
#include "session/download_inspector.h"

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace nocturo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Tree {
    std::int64_t bytes = 0;  // the sum over files, which is what a look reports
    int entries = 0;
};

void makeFile(const std::string &path, std::int64_t size, Tree &tree) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, size) != 0) {
        std::perror(path.c_str());
        std::exit(2);
    }
    close(fd);
    tree.bytes += size;
    ++tree.entries;
}

void makeFolder(const std::string &path, Tree &tree) {
    if (mkdir(path.c_str(), 0755) != 0) {
        std::perror(path.c_str());
        std::exit(2);
    }
    ++tree.entries;
}

// Four levels: 10 folders of 10 folders of 10 folders, files of mixed sizes (sparse, so the
// tree is quick to make) spread over all levels, 20,000 entries in all.
Tree balancedTree(const std::string &root) {
    Tree tree;
    std::mt19937 random(7);
    std::vector<std::string> folders;
    for (int a = 0; a < 10; ++a) {
        const std::string pa = root + "/dir" + std::to_string(a);
        makeFolder(pa, tree);
        folders.push_back(pa);
        for (int b = 0; b < 10; ++b) {
            const std::string pb = pa + "/sub" + std::to_string(b);
            makeFolder(pb, tree);
            folders.push_back(pb);
            for (int c = 0; c < 10; ++c) {
                const std::string pc = pb + "/leaf" + std::to_string(c);
                makeFolder(pc, tree);
                folders.push_back(pc);
            }
        }
    }
    const std::int64_t sizes[] = {0, 17, 4096, 65'536, 1'000'000, 50'000'000};
    for (int i = 0; tree.entries < DownloadInspector::maximumEntries; ++i) {
        const std::string &folder = folders[random() % folders.size()];
        makeFile(folder + "/part-" + std::to_string(i) + ".bin", sizes[random() % std::size(sizes)] + i % 7, tree);
    }
    return tree;
}

Tree wideTree(const std::string &root) {
    Tree tree;
    for (int i = 0; i < DownloadInspector::maximumEntries; ++i) makeFile(root + "/f" + std::to_string(i), 1, tree);
    return tree;
}

// As deep as a path may go (names of one letter), with a file beside every folder.
Tree deepTree(const std::string &root) {
    Tree tree;
    std::string path = root;
    while (path.size() + 4 < 4000) {
        makeFile(path + "/f", 3, tree);
        path += "/d";
        makeFolder(path, tree);
    }
    return tree;
}

// Folders with names of 255 bytes, two levels: the most a look has to remember at once.
Tree longNamesTree(const std::string &root) {
    Tree tree;
    const std::string padding(240, 'n');
    std::vector<std::string> folders;
    for (int a = 0; a < 100; ++a) {
        const std::string folder = root + "/" + padding + std::to_string(100000 + a);
        makeFolder(folder, tree);
        folders.push_back(folder);
    }
    for (int i = 0; tree.entries < DownloadInspector::maximumEntries; ++i) {
        makeFolder(folders[static_cast<std::size_t>(i) % folders.size()] + "/" + padding + std::to_string(100000 + i),
                   tree);
    }
    return tree;
}

// Far beyond the limit: the look must stop early, in time and in memory.
Tree hugeTree(const std::string &root) {
    Tree tree;
    for (int i = 0; i < 100'000; ++i) makeFile(root + "/f" + std::to_string(i), 1, tree);
    return tree;
}

double secondsOf(const std::function<void()> &work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void runDu(const std::string &root) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const char *argv[] = {"/usr/bin/du", "-sb", root.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv), environ) != 0) {
        std::perror("du");
        std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "du failed\n");
        std::exit(2);
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool expect(const DownloadObservation &observation, const Tree &tree, const char *shape) {
    if (tree.entries > DownloadInspector::maximumEntries) {
        if (observation == DownloadObservation::unreadable()) return true;
        std::fprintf(stderr, "%s: a tree beyond the limit did not read as unreadable\n", shape);
        return false;
    }
    if (observation.isFile() && observation.bytes() == tree.bytes) return true;
    std::fprintf(stderr, "%s: wrong result (bytes %lld, expected %lld)\n", shape,
                 static_cast<long long>(observation.bytes()), static_cast<long long>(tree.bytes));
    return false;
}

// Peak resident memory, in KiB, of a child that makes one look (or none).
long childPeakKiB(const std::string &root, bool look) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (look) (void)DownloadInspector::inspect(QString::fromStdString(root));
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = 21;
    std::string parent = fs::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) parent = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--dir PARENT]\n", argv[0]);
            return 64;
        }
    }
    std::string scratch = parent + "/nocturo-inspection-XXXXXX";
    if (mkdtemp(scratch.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    bool correct = true;

    const std::string balanced = scratch + "/balanced";
    if (mkdir(balanced.c_str(), 0755) != 0) {
        std::perror(balanced.c_str());
        return 2;
    }
    const Tree tree = balancedTree(balanced);
    const QString target = QString::fromStdString(balanced);

    // A child starts with the resident pages it shares with this process (freed heap included),
    // so each look is measured in a child against an idle child forked just before it, and
    // before this process has looked at that tree itself.
    auto lookPeakKiB = [](const std::string &root) { return childPeakKiB(root, true) - childPeakKiB(root, false); };
    const long balancedPeak = lookPeakKiB(balanced);

    // Warm the cache for both.
    correct &= expect(DownloadInspector::inspect(target), tree, "balanced");
    runDu(balanced);

    std::vector<double> inspectTimes, duTimes, ratios;
    for (int round = 0; round < rounds; ++round) {
        double inspectTime = 0, duTime = 0;
        DownloadObservation seen = DownloadObservation::unreadable();
        // Alternate who goes first, so neither always runs right after the other.
        if (round % 2 == 0) {
            inspectTime = secondsOf([&] { seen = DownloadInspector::inspect(target); });
            duTime = secondsOf([&] { runDu(balanced); });
        } else {
            duTime = secondsOf([&] { runDu(balanced); });
            inspectTime = secondsOf([&] { seen = DownloadInspector::inspect(target); });
        }
        correct &= expect(seen, tree, "balanced");
        inspectTimes.push_back(inspectTime);
        duTimes.push_back(duTime);
        ratios.push_back(inspectTime / duTime);
    }
    std::printf("tree: %d entries, 4 levels, %lld bytes in files, under %s\n", tree.entries,
                static_cast<long long>(tree.bytes), scratch.c_str());
    std::printf("rounds: %d (warm cache)\n", rounds);
    std::printf("inspect   median %8.3f ms\n", median(inspectTimes) * 1000);
    std::printf("du -sb    median %8.3f ms\n", median(duTimes) * 1000);
    std::printf("ratio inspect/du: median %.3f (min %.3f, max %.3f)\n", median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));

    struct Shape {
        const char *name;
        Tree (*make)(const std::string &);
    };
    const Shape shapes[] = {{"wide (20,000 in one folder)", wideTree},
                            {"deep (~2,000 levels)", deepTree},
                            {"20,000 folders, 255-byte names", longNamesTree},
                            {"huge (100,000, beyond the limit)", hugeTree}};
    std::printf("\npeak memory of one look (above an idle child) and its median time:\n");
    std::printf("  %-34s %6ld KiB   %7.3f ms\n", "balanced (above)", balancedPeak, median(inspectTimes) * 1000);
    for (const Shape &shape : shapes) {
        const std::string root = scratch + "/" + std::to_string(&shape - shapes);
        mkdir(root.c_str(), 0755);
        const Tree made = shape.make(root);
        const QString where = QString::fromStdString(root);
        const long peak = lookPeakKiB(root);
        correct &= expect(DownloadInspector::inspect(where), made, shape.name);
        std::vector<double> times;
        for (int i = 0; i < std::max(3, rounds / 4); ++i) {
            times.push_back(secondsOf([&] { (void)DownloadInspector::inspect(where); }));
        }
        std::printf("  %-34s %6ld KiB   %7.3f ms\n", shape.name, peak, median(times) * 1000);
    }

    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return correct ? 0 : 1;
}
