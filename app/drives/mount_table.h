#pragma once

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <vector>

namespace nocturo {

// One line of /proc/self/mountinfo, with the octal escapes (\040 for a space and so on) undone.
struct MountEntry {
    std::uint64_t id = 0;  // the mount's unique ID, as statx reports it in stx_mnt_id
    unsigned major = 0;
    unsigned minor = 0;
    QByteArray root;        // the directory of the file system that is mounted here
    QByteArray mountPoint;  // raw bytes of the path
    QByteArray mountOptions;
    QByteArray fsType;
    QByteArray source;
    QByteArray superOptions;

    bool isReadOnly() const;
    // The value of a file-system option such as "subvol=/@", escapes undone; nothing when absent.
    std::optional<QByteArray> superOption(const char *name) const;
};

// Malformed lines are skipped.
std::vector<MountEntry> parseMountInfo(const QByteArray &text);

// The mount table in the mountinfo file at `path` (this process's own by default); empty when it
// cannot be read.
std::vector<MountEntry> readMountTable(const char *path = "/proc/self/mountinfo");

// Undoes the kernel's \ooo escapes of space, tab, newline and backslash.
QByteArray unescapeMountField(const QByteArray &field);

}  // namespace nocturo
