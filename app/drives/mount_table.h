#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <vector>

namespace nocturo {

// One mount of the mount table, as libmount reads it (escapes undone, options split).
struct MountEntry {
    std::uint64_t id = 0;  // the mount's unique ID, as statx reports it in stx_mnt_id
    unsigned major = 0;
    unsigned minor = 0;
    QByteArray root;        // the directory of the file system that is mounted here
    QByteArray mountPoint;  // raw bytes of the path
    QByteArray fsType;
    QByteArray source;
    bool readOnly = false;  // the mount or the file system is read-only
    // btrfs: the subvolume the mount names ("subvol=/@"); nothing for other file systems.
    std::optional<QByteArray> subvolume;
};

// The mount table in the mountinfo file at `path` (this process's own by default), in its order;
// lines that cannot be read are skipped, and a file that cannot be read gives no mounts.
std::vector<MountEntry> readMountTable(const char *path = "/proc/self/mountinfo");

}  // namespace nocturo
