#pragma once

#include <QString>

#include <cstdint>

namespace nocturo {

// One mounted, local, writable, external volume that can receive heartbeats. Its identity is the
// path; device and root inode tell one mounting of it from the next.
struct AwakeVolume {
    QString path;              // the mount point, without a trailing slash
    QString name;              // what the user calls the volume
    QString volumeIdentifier;  // the file system's UUID text; never empty
    std::uint64_t device = 0;  // st_dev of the mount point
    std::uint64_t rootInode = 0;

    const QString &id() const { return path; }

    // Same mounting of the same volume; the name may change without a remount.
    bool isSameMount(const AwakeVolume &other) const {
        return path == other.path && volumeIdentifier == other.volumeIdentifier && device == other.device &&
               rootInode == other.rootInode;
    }

    bool operator==(const AwakeVolume &) const = default;
};

// The file browser's order of names: case-insensitive, runs of digits compared by value.
bool localizedStandardLess(const QString &a, const QString &b);

}  // namespace nocturo
