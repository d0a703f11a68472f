// The mount table through util-linux's libmount, which knows the kernel's escapes and the layout
// of mountinfo (optional fields, the separator, super options).
#include "drives/mount_table.h"

#include <libmount/libmount.h>
#include <sys/sysmacros.h>

#include <memory>

namespace nocturo {

namespace {

struct TableDeleter {
    void operator()(libmnt_table *table) const { mnt_unref_table(table); }
};
struct IteratorDeleter {
    void operator()(libmnt_iter *iterator) const { mnt_free_iter(iterator); }
};

QByteArray text(const char *value) {
    return value != nullptr ? QByteArray(value) : QByteArray();
}

// One option list (the mount's or the file system's); the lists are searched apart, as joining
// them would cost a new string for every mount.
std::optional<QByteArray> option(const char *options, const char *name) {
    char *value = nullptr;
    std::size_t length = 0;
    if (options == nullptr || mnt_optstr_get_option(options, name, &value, &length) != 0) return std::nullopt;
    return value != nullptr ? QByteArray(value, static_cast<qsizetype>(length)) : QByteArray();
}

// A line that cannot be read is left out; the rest of the table still counts.
int skipBadLine(libmnt_table *, const char *, int) {
    return 1;
}

}  // namespace

std::vector<MountEntry> readMountTable(const char *path) {
    const std::unique_ptr<libmnt_table, TableDeleter> table(mnt_new_table());
    const std::unique_ptr<libmnt_iter, IteratorDeleter> iterator(mnt_new_iter(MNT_ITER_FORWARD));
    if (!table || !iterator) return {};
    mnt_table_set_parser_errcb(table.get(), skipBadLine);
    if (mnt_table_parse_file(table.get(), path) != 0) return {};

    std::vector<MountEntry> entries;
    libmnt_fs *fs = nullptr;
    while (mnt_table_next_fs(table.get(), iterator.get(), &fs) == 0) {
        MountEntry entry;
        entry.id = static_cast<std::uint64_t>(mnt_fs_get_id(fs));
        const dev_t device = mnt_fs_get_devno(fs);
        entry.major = ::major(device);
        entry.minor = ::minor(device);
        entry.root = text(mnt_fs_get_root(fs));
        entry.mountPoint = text(mnt_fs_get_target(fs));
        entry.fsType = text(mnt_fs_get_fstype(fs));
        entry.source = text(mnt_fs_get_source(fs));
        const char *mountOptions = mnt_fs_get_vfs_options(fs);
        const char *fileSystemOptions = mnt_fs_get_fs_options(fs);
        // Either the mount or the file system under it may be read-only.
        entry.readOnly = option(mountOptions, "ro").has_value() || option(fileSystemOptions, "ro").has_value();
        if (entry.fsType == "btrfs") entry.subvolume = option(fileSystemOptions, "subvol");
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace nocturo
