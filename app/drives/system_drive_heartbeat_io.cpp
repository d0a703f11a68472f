#include "drives/system_drive_heartbeat_io.h"

#include "drives/blkid_volume_tags.h"
#include "drives/heartbeat_error.h"
#include "drives/mount_table.h"
#include "drives/posix_heartbeat_file.h"
#include "drives/sysfs_block_devices.h"

#include <QFile>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace nocturo {

namespace {

// File systems whose data lives elsewhere or only in memory, even when a device number is shown.
bool isLocalFileSystem(const QByteArray &type) {
    static const QSet<QByteArray> remote = {
        "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "glusterfs", "9p", "davfs", "lustre",
        "fuse", "virtiofs", "tmpfs", "ramfs", "overlay",
    };
    // fuseblk is a FUSE driver over a local block device (NTFS, exFAT): local. Every other FUSE
    // file system (sshfs, rclone, ...) reaches its data through a user process.
    if (type.startsWith("fuse.")) return false;
    return !remote.contains(type);
}

QString lastComponent(const QString &path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString tail = path.mid(slash + 1);
    return tail.isEmpty() ? path : tail;
}

// The mount shows the whole file system: its root is the top, or for btrfs the subvolume the
// mount names (mounted with subvol=@, the root is "/@"). A bind mount of a folder inside shows that
// folder as its root and is no volume of its own.
bool mountsWholeVolume(const MountEntry &entry) {
    if (entry.root == "/") return true;
    if (entry.fsType != "btrfs") return false;
    const std::optional<QByteArray> &subvolume = entry.subvolume;
    if (!subvolume || subvolume->isEmpty()) return false;
    return (subvolume->startsWith('/') ? *subvolume : '/' + *subvolume) == entry.root;
}

// Device numbers cannot tell: btrfs shows one number in the mount table and another to stat.
// The mount ID can; only a kernel too old to report it is taken at its word.
bool pathReachesMount(const MountEntry &entry) {
    struct statx info {};
    if (statx(AT_FDCWD, entry.mountPoint.constData(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) != 0) return false;
    if ((info.stx_mask & STATX_MNT_ID) == 0) return true;
    return info.stx_mnt_id == entry.id;
}

}  // namespace

SystemDriveHeartbeatIO::SystemDriveHeartbeatIO(SystemVolumeSources sources, std::function<QString()> makeUuid)
    : m_sources(std::move(sources)), m_makeUuid(std::move(makeUuid)) {
    if (!m_makeUuid) {
        m_makeUuid = [] { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); };
    }
}

QByteArray SystemDriveHeartbeatIO::heartbeatFileName(long processId, const QString &uuid) {
    return ".nocturo-" + QByteArray::number(static_cast<qlonglong>(processId)) + "-" + uuid.toUtf8() + ".keepawake";
}

std::vector<AwakeVolume> SystemDriveHeartbeatIO::mountedVolumes() {
    const std::vector<MountEntry> entries = readMountTable();

    // Only the last mount on a path is visible there; earlier ones are hidden beneath it.
    std::map<QByteArray, const MountEntry *> visible;
    for (const MountEntry &entry : entries) visible[entry.mountPoint] = &entry;

    std::vector<AwakeVolume> volumes;
    for (const MountEntry &entry : entries) {
        if (visible[entry.mountPoint] != &entry) continue;
        if (std::optional<AwakeVolume> volume = volumeOf(entry)) volumes.push_back(std::move(*volume));
    }

    std::stable_sort(volumes.begin(), volumes.end(),
                     [](const AwakeVolume &a, const AwakeVolume &b) { return localizedStandardLess(a.name, b.name); });
    return volumes;
}

std::optional<AwakeVolume> SystemDriveHeartbeatIO::volumeOf(const MountEntry &entry) const {
    // A bind mount of a folder inside a volume is not the volume's root.
    if (!mountsWholeVolume(entry)) return std::nullopt;
    if (!isLocalFileSystem(entry.fsType) || entry.readOnly) return std::nullopt;

    unsigned major = entry.major;
    unsigned minor = entry.minor;
    if (major == 0) {
        // Some file systems (btrfs) show an anonymous device; the source names the real one.
        struct stat source {};
        if (!entry.source.startsWith('/') || stat(entry.source.constData(), &source) != 0 || !S_ISBLK(source.st_mode)) {
            return std::nullopt;
        }
        major = ::major(source.st_rdev);
        minor = ::minor(source.st_rdev);
    }
    if (!isExternalBlockDevice(m_sources.sysfsRoot, major, minor)) return std::nullopt;

    // A path Qt cannot carry unchanged would name another place once encoded again.
    const QString path = QFile::decodeName(entry.mountPoint);
    if (QFile::encodeName(path) != entry.mountPoint || !path.startsWith(QLatin1Char('/'))) return std::nullopt;

    struct stat info {};
    if (lstat(entry.mountPoint.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    // A later mount on a folder above hides this one, and the path then leads into that other
    // file system: only a path that reaches this very mount is this volume.
    if (!pathReachesMount(entry)) return std::nullopt;
    if (access(entry.mountPoint.constData(), W_OK) != 0) return std::nullopt;

    const VolumeTags tags = readVolumeTags(major, minor, entry.source, m_sources.udevDataDir);
    if (tags.uuid.isEmpty()) return std::nullopt;

    return AwakeVolume{
        path,
        tags.label.isEmpty() ? lastComponent(path) : tags.label,
        tags.uuid,
        static_cast<std::uint64_t>(info.st_dev),
        static_cast<std::uint64_t>(info.st_ino),
    };
}

bool SystemDriveHeartbeatIO::hasSameMount(const AwakeVolume &volume) {
    // Only the mount visible on the volume's path is judged: a heartbeat every 30 seconds on each
    // selected drive must not probe every other volume as well.
    const QByteArray mountPoint = QFile::encodeName(volume.path);
    const std::vector<MountEntry> entries = readMountTable();
    const MountEntry *visible = nullptr;
    for (const MountEntry &entry : entries) {
        if (entry.mountPoint == mountPoint) visible = &entry;
    }
    if (visible == nullptr) return false;
    const std::optional<AwakeVolume> now = volumeOf(*visible);
    return now && now->isSameMount(volume);
}

std::unique_ptr<DriveHeartbeatFile> SystemDriveHeartbeatIO::createFile(const AwakeVolume &volume) {
    if (!hasSameMount(volume)) throw HeartbeatError::changedVolume();

    const QByteArray path = QFile::encodeName(volume.path);
    const int directory = open(path.constData(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) throw HeartbeatError::operation(QStringLiteral("open"), errno);

    struct stat root {};
    if (fstat(directory, &root) != 0 || static_cast<std::uint64_t>(root.st_dev) != volume.device ||
        static_cast<std::uint64_t>(root.st_ino) != volume.rootInode) {
        close(directory);
        throw HeartbeatError::changedVolume();
    }

    // Listed before and after the open: the directory held now is the root of that very mounting,
    // not something mounted or moved onto the path in between.
    if (!hasSameMount(volume)) {
        close(directory);
        throw HeartbeatError::changedVolume();
    }

    const QByteArray name = heartbeatFileName(static_cast<long>(getpid()), m_makeUuid());
    const int descriptor =
        openat(directory, name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        const int error = errno;
        close(directory);
        throw HeartbeatError::operation(QStringLiteral("create"), error);
    }

    struct stat created {};
    if (fstat(descriptor, &created) != 0 || !S_ISREG(created.st_mode) ||
        static_cast<std::uint64_t>(created.st_dev) != volume.device) {
        close(descriptor);
        close(directory);
        throw HeartbeatError::changedVolume();
    }

    return std::make_unique<POSIXHeartbeatFile>(
        descriptor, directory, name,
        HeartbeatFileIdentity{static_cast<std::uint64_t>(created.st_dev), static_cast<std::uint64_t>(created.st_ino),
                              S_ISREG(created.st_mode)});
}

}  // namespace nocturo
