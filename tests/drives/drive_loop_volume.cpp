/*
 * Builds a real file system in an image file, binds it to a loop device and mounts it, so that
 * tests work with a genuine mount and device number. The constructor formats the image, then runs
 * attach() and mountNow(); remount() repeats those two on the same image, and the destructor takes
 * down the mount, the device and the image in that order. m_loopFd and m_node describe the current
 * device, m_mounted guards unmounting, and m_subvolumeMade keeps a btrfs subvolume from being
 * created twice. Failing to format, attach or mount throws, while teardown reports nothing.
 */
#include "drive_loop_volume.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QUuid>

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

// POSIX leaves this declaration to the program; runQuietly() passes it on so that the child
// inherits the environment.
extern char **environ;

namespace nocturo::test {

namespace {

// Reads errno, so it must be reached with the value of the failed call still in place.
[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

const char *DriveLoopVolume::typeName(FileSystem fileSystem) {
    switch (fileSystem) {
    case FileSystem::ext4: return "ext4";
    case FileSystem::vfat: return "vfat";
    case FileSystem::btrfs: return "btrfs";
    }
    return "";
}

// A type that needs a block device is listed as a tab and its name, a virtual one as "nodev", a
// tab and its name. Trimming therefore leaves a bare "ext4" to compare with, and a "nodev" line
// cannot match. If the table cannot be opened, nothing counts as supported.
bool DriveLoopVolume::kernelSupports(FileSystem fileSystem) {
    QFile table(QStringLiteral("/proc/filesystems"));
    if (!table.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray &line : table.readAll().split('\n')) {
        if (line.trimmed() == typeName(fileSystem)) return true;
    }
    return false;
}

std::vector<DriveLoopVolume::FileSystem> DriveLoopVolume::supportedFileSystems() {
    std::vector<FileSystem> supported;
    for (FileSystem fileSystem : {FileSystem::ext4, FileSystem::vfat, FileSystem::btrfs}) {
        if (kernelSupports(fileSystem)) supported.push_back(fileSystem);
    }
    return supported;
}

// No shell is involved, so spaces and quotes in arguments need no escaping, but the program must
// be given as a path because posix_spawn does not search PATH. A child killed by a signal also
// yields -1.
int runQuietly(const QString &program, const QStringList &arguments) {
    std::vector<QByteArray> storage;
    storage.push_back(QFile::encodeName(program));
    for (const QString &argument : arguments) storage.push_back(argument.toUtf8());
    std::vector<char *> argv;
    // argv only points into the byte arrays in storage, so storage must stay alive and unchanged
    // until the spawn; the null pointer marks the end of the list.
    for (QByteArray &item : storage) argv.push_back(item.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error instead of setting errno. If the program fails to start only
    // after the child exists, the child exits with 127, which callers see as a nonzero status.
    if (spawned != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so only errors other than EINTR
    // end it.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

DriveLoopVolume::DriveLoopVolume(const QString &imageDirectory, const QByteArray &mountPoint, Options options)
    : m_mountPoint(mountPoint), m_options(std::move(options)) {
    // Counts across all volumes of the process, so two volumes in one directory become
    // volume-1.img and volume-2.img.
    static int serial = 0;
    m_image = QFile::encodeName(QDir(imageDirectory).filePath(QStringLiteral("volume-%1.img").arg(++serial)));
    {
        // O_EXCL turns an existing file of that name into an error instead of formatting over it.
        // ftruncate then sets the size to 16,777,216 bytes without writing them, so the image
        // starts sparse.
        const int fd = open(m_image.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || ftruncate(fd, 16 * 1024 * 1024) != 0) fail("image " + m_image.toStdString());
        close(fd);
    }

    const QString image = QFile::decodeName(m_image);
    int status = 0;
    if (m_options.fileSystem == FileSystem::ext4) {
        // -F makes mkfs accept a target that is a regular file and not a block device.
        QStringList arguments{QStringLiteral("-q"), QStringLiteral("-F")};
        if (!m_options.label.isEmpty()) arguments << QStringLiteral("-L") << m_options.label;
        if (m_options.noUuid) arguments << QStringLiteral("-U") << QStringLiteral("clear");
        else {
            // Choosing the UUID here means m_uuid is known without reading the image back.
            if (m_options.uuid.isEmpty()) m_options.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
            arguments << QStringLiteral("-U") << m_options.uuid;
        }
        arguments << image;
        status = runQuietly(QStringLiteral("/usr/sbin/mkfs.ext4"), arguments);
        m_uuid = m_options.noUuid ? QString() : m_options.uuid.toLower();
    } else if (m_options.fileSystem == FileSystem::btrfs) {
        if (m_options.noUuid) throw std::runtime_error("btrfs always has a UUID");
        if (m_options.uuid.isEmpty()) m_options.uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // --mixed lets data and metadata share block groups, which btrfs needs on a file system as
        // small as this one.
        QStringList arguments{QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("--mixed"),
                              QStringLiteral("-U"), m_options.uuid};
        if (!m_options.label.isEmpty()) arguments << QStringLiteral("-L") << m_options.label;
        arguments << image;
        status = runQuietly(QStringLiteral("/usr/sbin/mkfs.btrfs"), arguments);
        m_uuid = m_options.uuid.toLower();
    } else {
        QStringList arguments;
        if (!m_options.label.isEmpty()) arguments << QStringLiteral("-n") << m_options.label;
        // A FAT volume id has 32 bits. The random one starts at 1, so it never equals the zero id
        // written for noUuid, and it is padded to eight digits because the split below counts on
        // that width.
        QString id = m_options.noUuid ? QStringLiteral("00000000") : m_options.uuid;
        if (id.isEmpty()) {
            id = QStringLiteral("%1").arg(QRandomGenerator::global()->bounded(1u, 0xffffffffu), 8, 16, QLatin1Char('0'));
        }
        arguments << QStringLiteral("-i") << id << image;
        status = runQuietly(QStringLiteral("/usr/sbin/mkfs.vfat"), arguments);
        // The id 001a2b3c is reported as 001A-2B3C, in upper case, unlike the lower-case UUIDs of
        // the other two types.
        m_uuid = m_options.noUuid ? QString() : id.left(4).toUpper() + QLatin1Char('-') + id.mid(4).toUpper();
    }
    if (status != 0) throw std::runtime_error("mkfs failed for " + m_image.toStdString());
    if (!kernelSupports(m_options.fileSystem))
        throw std::runtime_error(std::string("this kernel cannot mount ") + typeName(m_options.fileSystem));

    QDir().mkpath(QFile::decodeName(m_mountPoint));
    attach();
    mountNow();
}

// Unmounting goes first so that the file system lets go of the device. If a lazy unmount leaves it
// busy, the kernel puts off the clearing until the last user is gone.
DriveLoopVolume::~DriveLoopVolume() {
    unmountNow();
    if (m_loopFd >= 0) {
        ioctl(m_loopFd, LOOP_CLR_FD, 0);
        close(m_loopFd);
    }
    unlink(m_image.constData());
}

QString DriveLoopVolume::path() const {
    return QFile::decodeName(m_mountPoint);
}

// Replaces m_loopFd, m_node and the device numbers without closing an earlier descriptor, so a
// caller that already holds a device must save it first.
void DriveLoopVolume::attach() {
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) fail("/dev/loop-control");
    const int backing = open(m_image.constData(), O_RDWR | O_CLOEXEC);
    if (backing < 0) fail("open image");
    // Tests in parallel race for free devices: a device taken in between is simply skipped.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // This finds a free number or adds a device but reserves nothing; only LOOP_CONFIGURE
        // claims it, and EBUSY there leads to another attempt.
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) fail("LOOP_CTL_GET_FREE");
        const std::string node = "/dev/loop" + std::to_string(number);
        int fd = -1;
        // Waits for the node at most 100 times 10 ms, about one second. Any error other than
        // ENOENT gives up this number at once.
        for (int wait = 0; wait < 100 && fd < 0; ++wait) {
            fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) usleep(10'000);  // devtmpfs creates new nodes a moment later
            else if (fd < 0) break;
        }
        if (fd < 0) continue;
        loop_config config {};
        // File and flags are set in one call, so autoclear applies from the start. The kernel
        // keeps its own reference to the image, which lets backing be closed, while m_loopFd stays
        // open so that the device survives the time before the mount.
        config.fd = static_cast<__u32>(backing);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
            struct stat info {};
            fstat(fd, &info);
            m_loopFd = fd;
            m_node = QByteArray::fromStdString(node);
            // st_rdev is the number of the loop device itself; st_dev would be that of the file
            // system holding the node.
            m_major = ::major(info.st_rdev);
            m_minor = ::minor(info.st_rdev);
            close(backing);
            close(control);
            return;
        }
        close(fd);
        if (errno != EBUSY) fail("LOOP_CONFIGURE " + node);
    }
    fail("no free loop device");
}

void DriveLoopVolume::mountNow() {
    const std::string device = m_node.toStdString();
    const char *type = typeName(m_options.fileSystem);
    const unsigned long flags = MS_NOSUID | MS_NODEV | (m_options.readOnly ? MS_RDONLY : 0);
    QByteArray data;
    if (!m_options.subvolume.isEmpty()) {
        if (m_options.fileSystem != FileSystem::btrfs) throw std::runtime_error("only btrfs has subvolumes");
        // subvol= can only name a subvolume that exists, so the first mount has to create it. It
        // stays in the image, so a remount skips this step.
        if (!m_subvolumeMade) {
            // The new file system's top level, just long enough to create the subvolume in it.
            if (mount(device.c_str(), m_mountPoint.constData(), type, MS_NOSUID | MS_NODEV, nullptr) != 0)
                fail("mount the top level of " + device);
            const int top = open(m_mountPoint.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            btrfs_ioctl_vol_args arguments{};
            const QByteArray name = m_options.subvolume.toUtf8();
            // The structure is zeroed and its name field is one byte longer than this limit, so
            // the name stays terminated.
            std::strncpy(arguments.name, name.constData(), BTRFS_PATH_NAME_MAX);
            const bool made = top >= 0 && ioctl(top, BTRFS_IOC_SUBVOL_CREATE, &arguments) == 0;
            // close() and umount2() may overwrite errno, so the ioctl's value is kept for the
            // message in fail().
            const int error = errno;
            if (top >= 0) close(top);
            umount2(m_mountPoint.constData(), 0);
            errno = error;
            if (!made) fail("create subvolume " + name.toStdString());
            m_subvolumeMade = true;
        }
        data = "subvol=" + m_options.subvolume.toUtf8();
    }
    // The read-only flag applies only here, because the temporary mount above must be writable to
    // create the subvolume.
    if (mount(device.c_str(), m_mountPoint.constData(), type, flags, data.isEmpty() ? nullptr : data.constData()) != 0)
        fail("mount " + device + " on " + m_mountPoint.toStdString());
    m_mounted = true;
}

void DriveLoopVolume::unmountNow() {
    if (!m_mounted) return;
    // A heartbeat file still open keeps the mount busy; detach it lazily then.
    if (umount2(m_mountPoint.constData(), 0) != 0) umount2(m_mountPoint.constData(), MNT_DETACH);
    m_mounted = false;
}

// The major and minor numbers change here, so values read earlier no longer describe the mount.
// The old descriptor is held in a local variable because attach() overwrites m_loopFd.
void DriveLoopVolume::remount() {
    unmountNow();
    // The previous device stays attached until the new one is, so its number cannot come back.
    const int previous = m_loopFd;
    m_loopFd = -1;
    attach();
    mountNow();
    if (previous >= 0) {
        ioctl(previous, LOOP_CLR_FD, 0);
        close(previous);
    }
}

}  // namespace nocturo::test
