// Reading the mount table: a synthetic mountinfo of 2,000 mounts (escaped names, optional fields,
// btrfs subvolumes, bind mounts), this process's own table, and one volume listing of this
// machine, the work behind every heartbeat and every refresh of the drive list.
//
//   drives_bench [--rounds=N]

#include "drives/mount_table.h"
#include "drives/system_drive_heartbeat_io.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace nocturo;
using Clock = std::chrono::steady_clock;

namespace {

// Both the number of lines written and the number main expects back, so the table and the check
// cannot drift apart.
constexpr int syntheticMounts = 2000;

// Cycles through four line shapes by i % 4, 500 of each. The index goes into every mount point, so
// no two lines share one.
std::string syntheticTable() {
    std::string text;
    for (int i = 0; i < syntheticMounts; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 4) {
            // The doubled backslash puts a literal \040 in the text, the octal escape mountinfo
            // uses for a space: mount 4 reads back as "/media/user/Drive 4" once unescaped.
            case 0:
                text += n + " 1 8:" + std::to_string(i % 256) + " / /media/user/Drive\\040" + n +
                        " rw,nosuid,nodev,relatime shared:" + n + " - ext4 /dev/sdb1 rw,errors=remount-ro\n";
                break;
            // Two optional fields before the lone "-", where the shape above has one and the two
            // below have none, so the filesystem type sits in no fixed column.
            case 1:
                text += n + " 1 0:" + std::to_string(40 + i % 100) + " /@ /mnt/pool" + n + " rw,relatime shared:" + n +
                        " master:2 - btrfs /dev/sdc2 rw,space_cache=v2,subvolid=256,subvol=/@\n";
                break;
            // Here the escape, a tab, is in the root field, which for a bind mount is a folder
            // inside the filesystem.
            case 2:
                text += n + " 1 8:17 /inner/folder\\011tab /srv/bound" + n +
                        " ro,relatime - xfs /dev/sdd1 rw,attr2,inode64,logbufs=8\n";
                break;
            default:
                text += n + " 1 0:" + std::to_string(20 + i % 50) + " / /run/user/1000/doc" + n +
                        " rw,nosuid,nodev,relatime - fuse.portal portal rw,user_id=1000,group_id=1000\n";
                break;
        }
    }
    return text;
}

double timed(const std::function<void()> &fn) {
    const auto start = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
    double median, p10, p90;
};

// Takes a copy because it sorts. Each quantile is the nearest sample, not an interpolation: with
// 201 values, 0.1 gives index 20 and 0.5 gives 100. The list must not be empty, or size() - 1
// wraps around.
Stats statsOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))]; };
    return {at(0.5), at(0.1), at(0.9)};
}

int intArgument(int argc, char **argv, const char *name, int fallback) {
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return std::atoi(argv[i] + prefix.size());
    }
    return fallback;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Text that is not a number comes back from atoi as 0 and is raised to 1, which also keeps
    // statsOf from getting an empty list.
    const int rounds = std::max(1, intArgument(argc, argv, "rounds", 201));
    QTemporaryDir dir;
    const std::string synthetic = dir.filePath(QStringLiteral("mountinfo")).toStdString();
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the first read.
    std::ofstream(synthetic) << syntheticTable();

    std::size_t read = 0;
    std::vector<double> syntheticTimes, ownTimes, listingTimes;
    SystemDriveHeartbeatIO io;
    // One of each per round, so a slow spell of the machine falls on all three series alike.
    for (int i = 0; i < rounds; ++i) {
        syntheticTimes.push_back(timed([&] { read = readMountTable(synthetic.c_str()).size(); }));
        ownTimes.push_back(timed([&] { readMountTable(); }));
        listingTimes.push_back(timed([&] { io.mountedVolumes(); }));
    }
    // Only the count from the last round decides the exit code; the timings are just reported.
    bool failed = read != syntheticMounts;
    std::printf("%-42s %10s %10s %10s   (ms, %d rounds, interleaved)\n", "", "median", "p10", "p90", rounds);
    for (const auto &[label, times] : {std::pair{"mount table, 2,000 synthetic mounts", &syntheticTimes},
                                       std::pair{"mount table, this process's own", &ownTimes},
                                       std::pair{"mountedVolumes(), this machine", &listingTimes}}) {
        const Stats s = statsOf(*times);
        std::printf("%-42s %10.3f %10.3f %10.3f\n", label, s.median, s.p10, s.p90);
    }
    std::printf("mounts read from the synthetic table: %zu of %d\n", read, syntheticMounts);
    std::printf("%s\n", failed ? "FAILED" : "ok");
    return failed ? 1 : 0;
}
