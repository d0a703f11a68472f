// Real file systems on loop devices, mounted in this process's private mount namespace. The
// kernel shows loop devices as virtual, so a fixture sysfs tree says which bus each one is on;
// everything else (mount table, UUIDs, labels, files) is the real thing.
#include "drive_loop_volume.h"
#include "drive_sysfs_fixture.h"
#include "drive_test_printing.h"
#include "drives/drive_heartbeat_session.h"
#include "drives/heartbeat_error.h"
#include "drives/system_drive_heartbeat_io.h"
#include "harness/as_user.h"
#include "harness/private_namespace.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

using namespace nocturo;
using Kind = nocturo::test::DriveSysfsFixture::Kind;
using FileSystem = nocturo::test::DriveLoopVolume::FileSystem;
using Opt = nocturo::test::DriveLoopVolume::Options;

namespace {

// Gives bare file names, so callers join the folder back on. The names begin with a dot, which Qt
// treats as hidden, so without QDir::Hidden the list would be empty even with a heartbeat file
// present.
QStringList heartbeatFilesIn(const QString &directory) {
    return QDir(directory).entryList({QStringLiteral(".nocturo-*")}, QDir::Files | QDir::Hidden | QDir::System);
}

// The placeholder keeps a file that cannot be opened from comparing equal to an empty one, which
// matters where a test expects a freshly created file to hold no bytes.
QByteArray contentOf(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Replaces whatever the file held. The local QFile is flushed and closed on return, so the content
// can be read back through another handle straight away.
bool writeFile(const QString &path, const QByteArray &content) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// Shared ground for the tests on mounted volumes. mountVolume() mounts a loop volume and enters
// its device number in the fixture sysfs tree, sources() points a SystemDriveHeartbeatIO at that
// tree and the udev folder, and listed() fetches the AwakeVolume that createFile() takes. The
// mount table itself is the process's own, so whatever a test mounts is seen by the next listing.
class RealVolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A non-empty reason means the private namespace could not be had; the test is then
        // skipped rather than failed, and nothing gets mounted.
        if (const std::string reason = test::enterPrivateSystemNamespace(); !reason.empty()) GTEST_SKIP() << reason;
        ASSERT_TRUE(dir.isValid());
        QDir(dir.path()).mkpath(QStringLiteral("udev"));
    }

    // GoogleTest runs this before the fixture's members are destroyed. Going backwards takes off a
    // later mount before an earlier one it may lie on or in, and MNT_DETACH lets the unmount
    // succeed even while something there is still open.
    void TearDown() override {
        // Before the volumes and their folder go, so nothing is removed through a mount.
        for (auto it = extraMounts.rbegin(); it != extraMounts.rend(); ++it) umount2(it->constData(), MNT_DETACH);
    }

    // The reference stays good while more volumes are added: the vector may move its unique_ptrs,
    // but the volumes they own stay where they are. Passing std::nullopt as the kind leaves the
    // device out of the sysfs tree, so its bus is unknown.
    test::DriveLoopVolume &mountVolume(const QByteArray &name, test::DriveLoopVolume::Options options,
                                       std::optional<Kind> kind = Kind::usbDisk) {
        // The name may hold a slash, as in "parent/drive", which puts the mount point one folder
        // deeper so that something can later be mounted over its parent.
        const QByteArray mountPoint = QFile::encodeName(dir.path()) + "/mnt/" + name;
        volumes.push_back(std::make_unique<test::DriveLoopVolume>(dir.path(), mountPoint, options));
        test::DriveLoopVolume &volume = *volumes.back();
        if (kind) sysfs.add(volume.major(), volume.minor(), *kind);
        return volume;
    }

    SystemVolumeSources sources() const { return {sysfs.root(), dir.filePath(QStringLiteral("udev"))}; }

    // Builds a new SystemDriveHeartbeatIO for the call, so the answer reflects the mounts of this
    // moment. A volume that is not found records a failure without ending the test, and the caller
    // goes on with a default AwakeVolume.
    AwakeVolume listed(const test::DriveLoopVolume &volume) {
        for (const AwakeVolume &v : SystemDriveHeartbeatIO(sources()).mountedVolumes()) {
            if (v.path == volume.path()) return v;
        }
        ADD_FAILURE() << "not listed: " << volume.path().toStdString();
        return {};
    }

    QTemporaryDir dir;  // declared first: the mounts below go before their folder does
    test::DriveSysfsFixture sysfs;
    std::vector<std::unique_ptr<test::DriveLoopVolume>> volumes;
    std::vector<QByteArray> extraMounts;
};

TEST_F(RealVolumeTest, ListsOnlyEligibleVolumesInTheFileBrowserOrder) {
    struct Row {
        const char *mountName;
        test::DriveLoopVolume::Options options;
        std::optional<Kind> kind;
        const char *listedAs;  // nullptr: left out
    };
    // vfat where the kernel has it, btrfs (anonymous device numbers) otherwise; either way one
    // file system besides ext4 and one without a UUID of each kind the kernel mounts.
    const FileSystem other = test::DriveLoopVolume::kernelSupports(FileSystem::vfat) ? FileSystem::vfat : FileSystem::btrfs;
    // Rows with an empty label are expected under the name of their mount folder. The odd one
    // holds a backslash, spaces and a tab, characters the kernel writes as octal escapes in its
    // mount table, so its path matches only if they are decoded.
    std::vector<Row> rows = {
        {"usb10", Opt::of(FileSystem::ext4, "Backup 10"), Kind::usbDisk, "Backup 10"},
        {"stick", Opt::of(other, "BACKUP 9"), Kind::usbPartition, "BACKUP 9"},
        {"built-in card", Opt::of(FileSystem::ext4, ""), Kind::removableInternal, "built-in card"},
        {"odd \\ name\ttab", Opt::of(other, ""), Kind::thunderboltPcie, "odd \\ name\ttab"},
        {"read-only", Opt::of(FileSystem::ext4, "RO").readOnlyMount(), Kind::usbDisk, nullptr},
        {"no-uuid-ext4", Opt::of(FileSystem::ext4, "NoId").withoutUuid(), Kind::usbDisk, nullptr},
        {"internal", Opt::of(FileSystem::ext4, "Internal"), Kind::internalDisk, nullptr},
        {"unknown-bus", Opt::of(FileSystem::ext4, "Unknown"), std::nullopt, nullptr},
    };
    if (other == FileSystem::vfat) rows.push_back({"no-uuid-vfat", Opt::of(FileSystem::vfat, "NOID").withoutUuid(), Kind::usbDisk, nullptr});
    std::map<QString, const test::DriveLoopVolume *> byPath;
    for (const Row &row : rows) {
        const test::DriveLoopVolume &volume = mountVolume(row.mountName, row.options, row.kind);
        byPath[volume.path()] = &volume;
    }
    // Not volumes of their own: memory, and a bind mount of a folder inside a listed volume.
    const QByteArray tmpfsPoint = QFile::encodeName(dir.filePath("mnt/memory"));
    QDir().mkpath(QFile::decodeName(tmpfsPoint));
    ASSERT_EQ(mount("tmpfs", tmpfsPoint.constData(), "tmpfs", 0, nullptr), 0);
    extraMounts.push_back(tmpfsPoint);
    // The first volume is the ext4 one mounted as usb10, which is listed. A bind mount of a folder
    // inside it reports the same device number, so that number alone cannot tell the two mounts
    // apart.
    const QString inner = volumes[0]->path() + "/inner";
    QDir().mkpath(inner);
    const QByteArray bindPoint = QFile::encodeName(dir.filePath("mnt/bound"));
    QDir().mkpath(QFile::decodeName(bindPoint));
    ASSERT_EQ(mount(QFile::encodeName(inner).constData(), bindPoint.constData(), nullptr, MS_BIND, nullptr), 0);
    extraMounts.push_back(bindPoint);

    const std::vector<AwakeVolume> found = SystemDriveHeartbeatIO(sources()).mountedVolumes();

    QStringList names;
    for (const AwakeVolume &v : found) names << v.name;
    // Digits count as a number here: with case ignored and characters compared one by one, "Backup
    // 10" would come before "BACKUP 9", because 1 sorts before 9. The volumes were mounted with 10
    // first, so mount order would not give this result either.
    EXPECT_EQ(names, (QStringList{"BACKUP 9", "Backup 10", "built-in card", "odd \\ name\ttab"}));
    for (const AwakeVolume &v : found) {
        // Checked before the lookup below, since operator[] on a missing path would insert a null
        // pointer that is then dereferenced.
        ASSERT_EQ(byPath.count(v.path), 1u) << v.path.toStdString();
        const test::DriveLoopVolume &volume = *byPath[v.path];
        EXPECT_EQ(v.volumeIdentifier, volume.uuid()) << v.path.toStdString();
        // On a mount point lstat describes the root of the mounted file system, not the folder
        // underneath. For btrfs the st_dev seen here is an anonymous number that differs from the
        // loop device's own, and it is the one a listing must carry.
        struct stat info {};
        ASSERT_EQ(lstat(volume.mountPoint().constData(), &info), 0);
        EXPECT_EQ(v.device, static_cast<std::uint64_t>(info.st_dev));
        EXPECT_EQ(v.rootInode, static_cast<std::uint64_t>(info.st_ino));
    }
}

TEST_F(RealVolumeTest, AMountPointTheUserCannotWriteIsNotListed) {
    test::DriveLoopVolume &open = mountVolume("open", Opt::of(FileSystem::ext4, "Open"));
    test::DriveLoopVolume &closed = mountVolume("closed", Opt::of(FileSystem::ext4, "Closed"));
    ASSERT_EQ(chmod(open.mountPoint().constData(), 0777), 0);
    ASSERT_EQ(chmod(closed.mountPoint().constData(), 0755), 0);
    // QTemporaryDir makes its folder accessible to the owner alone. Without search permission on
    // it the other user could reach neither mount point, and the open volume would be missing for
    // the wrong reason.
    ASSERT_EQ(chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    // An ordinary user cannot read the device; udev's database tells its UUID then.
    for (const test::DriveLoopVolume *volume : {&open, &closed}) {
        // Both volumes get a record, so the closed one cannot drop out merely for want of a UUID;
        // the mode of its mount point is what sets it apart. The label is in udev's encoded form,
        // where \x20 stands for a space, so "Open\x20Drive" has to come back as "Open Drive".
        ASSERT_TRUE(writeFile(dir.filePath(QStringLiteral("udev/b%1:%2").arg(volume->major()).arg(volume->minor())),
                              "S:disk/by-uuid/x\nE:ID_FS_UUID=" + volume->uuid().toUtf8() +
                                  "\nE:ID_FS_LABEL_ENC=" + (volume == &open ? "Open\\x20Drive" : "Closed") + "\n"));
    }

    const SystemVolumeSources where = sources();
    const QString openPath = open.path();
    const QString expectedUuid = open.uuid();
    const int status = test::runAsNobody([&] {
        const std::vector<AwakeVolume> found = SystemDriveHeartbeatIO(where).mountedVolumes();
        // The outcome travels back as a number: an empty list gives 10, both volumes listed give
        // 12, and 0 is left for success.
        if (found.size() != 1) return 10 + static_cast<int>(found.size());
        if (found[0].path != openPath || found[0].name != "Open Drive" || found[0].volumeIdentifier != expectedUuid)
            return 2;
        return 0;
    });
    EXPECT_EQ(status, 0) << "10 + n: n volumes listed; 2: wrong volume facts";
}

TEST_F(RealVolumeTest, AVolumeCoveredByAMountAboveItIsNotListedAndGetsNoFile) {
    test::DriveLoopVolume &covered = mountVolume("parent/drive", Opt::of(FileSystem::ext4, "Covered"));
    // Taken while the path still leads to the volume, because a listing made after the covering
    // mount no longer offers it.
    const AwakeVolume before = listed(covered);
    // Something mounted over a folder above the mount point: the path now leads into that one.
    const QByteArray parent = QFile::encodeName(dir.filePath(QStringLiteral("mnt/parent")));
    ASSERT_EQ(mount("tmpfs", parent.constData(), "tmpfs", 0, nullptr), 0);
    extraMounts.push_back(parent);
    // Makes a plain folder inside the covering tmpfs at the volume's old path. The path therefore
    // exists and can be written, and a mere test for its presence would not notice the change.
    ASSERT_TRUE(QDir().mkpath(covered.path()));

    for (const AwakeVolume &v : SystemDriveHeartbeatIO(sources()).mountedVolumes())
        EXPECT_NE(v.path, covered.path()) << "listed with the covering file system's numbers";

    AwakeVolume stale = before;
    struct stat info {};
    ASSERT_EQ(lstat(covered.mountPoint().constData(), &info), 0);
    // Gives the value the device and inode that the path shows now. Comparing those two numbers
    // with the path would find a match, so the refusal has to rest on more than them.
    stale.device = static_cast<std::uint64_t>(info.st_dev);
    stale.rootInode = static_cast<std::uint64_t>(info.st_ino);
    EXPECT_THROW(SystemDriveHeartbeatIO(sources()).createFile(stale), HeartbeatError);
    EXPECT_TRUE(heartbeatFilesIn(covered.path()).isEmpty());
}

// The mount table gives the root of a mount within its file system. For a volume mounted through
// subvolume @ that is /@ rather than /, so a rule that accepts / alone would lose the drive, while
// the bind mount, whose root is /@/inner, still has to be left out.
TEST_F(RealVolumeTest, ABtrfsVolumeMountedThroughItsSubvolumeIsListedAndABindMountInsideIsNot) {
    ASSERT_TRUE(test::DriveLoopVolume::kernelSupports(FileSystem::btrfs)) << "this kernel has no btrfs";
    test::DriveLoopVolume &volume =
        mountVolume("subvolume", Opt::of(FileSystem::btrfs, "Sub Volume").throughSubvolume(QStringLiteral("@")));
    const QString inner = volume.path() + "/inner";
    ASSERT_TRUE(QDir().mkpath(inner));
    const QByteArray bindPoint = QFile::encodeName(dir.filePath("mnt/inner-bound"));
    QDir().mkpath(QFile::decodeName(bindPoint));
    ASSERT_EQ(mount(QFile::encodeName(inner).constData(), bindPoint.constData(), nullptr, MS_BIND, nullptr), 0);
    extraMounts.push_back(bindPoint);

    SystemDriveHeartbeatIO io(sources());
    const std::vector<AwakeVolume> found = io.mountedVolumes();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, volume.path());
    EXPECT_EQ(found[0].name, "Sub Volume");
    EXPECT_EQ(found[0].volumeIdentifier, volume.uuid());
    std::unique_ptr<DriveHeartbeatFile> file = io.createFile(found[0]);
    file->pulse();
    EXPECT_EQ(heartbeatFilesIn(volume.path()).size(), 1);
}

// Watches one folder for files being opened in it.
class OpenWatch {
public:
    explicit OpenWatch(const QString &folder) {
        // Non-blocking, so that takeOpened() can read until the queue is empty and then return
        // instead of waiting for the next event.
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0) inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), IN_OPEN);
    }
    ~OpenWatch() {
        if (m_fd >= 0) close(m_fd);
    }
    bool valid() const { return m_fd >= 0; }
    // Whether anything was opened there since the last call.
    bool takeOpened() {
        // The events' contents do not matter: one successful read is enough for true. The loop
        // goes on until read() fails for want of events, which empties the queue and lets the next
        // call report on later opens alone.
        alignas(inotify_event) char buffer[4096];
        bool opened = false;
        while (read(m_fd, buffer, sizeof buffer) > 0) opened = true;
        return opened;
    }

private:
    int m_fd = -1;
};

TEST_F(RealVolumeTest, AHeartbeatFileLooksOnlyAtItsOwnVolume) {
    test::DriveLoopVolume &mine = mountVolume("mine", Opt::of(FileSystem::ext4, "Mine"));
    test::DriveLoopVolume &other = mountVolume("other", Opt::of(FileSystem::ext4, "Other"));
    // Fetched before the watch exists, since this listing looks at the other drive as well and
    // would otherwise leave events behind.
    const AwakeVolume volume = listed(mine);
    // The other drive's folder in the sysfs tree: judging that volume reads its attributes there.
    const QString otherDevice =
        QFileInfo(sysfs.root() + QStringLiteral("/dev/block/%1:%2").arg(other.major()).arg(other.minor()))
            .canonicalFilePath();
    OpenWatch watch(otherDevice);
    ASSERT_TRUE(watch.valid());
    SystemDriveHeartbeatIO io(sources());
    // A control run. If a listing did not trip the watch, the later finding that nothing was
    // opened would prove nothing. Taking the events here also clears them, so the last check
    // covers createFile() and pulse() alone.
    io.mountedVolumes();
    ASSERT_TRUE(watch.takeOpened()) << "the watch must see a listing read the other drive";

    std::unique_ptr<DriveHeartbeatFile> file = io.createFile(volume);
    file->pulse();
    EXPECT_FALSE(watch.takeOpened());
    EXPECT_EQ(heartbeatFilesIn(mine.path()).size(), 1);
}

class HeartbeatFileOn : public RealVolumeTest, public ::testing::WithParamInterface<FileSystem> {};

TEST_P(HeartbeatFileOn, IsCreatedHiddenAndEmptyThenAlternatesOneByteAndIsRemovedOnce) {
    test::DriveLoopVolume &volume = mountVolume("drive", Opt::of(GetParam(), "DRIVE"));
    SystemDriveHeartbeatIO io(sources());
    std::unique_ptr<DriveHeartbeatFile> file = io.createFile(listed(volume));

    const QStringList names = heartbeatFilesIn(volume.path());
    ASSERT_EQ(names.size(), 1);
    // The process number is filled in for %1, so process 4321 must produce .nocturo-4321-, a UUID
    // in capital hex digits and .keepawake. The anchors rule out anything before or after that.
    const QRegularExpression pattern(QStringLiteral("^\\.nocturo-%1-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                                    "[0-9A-F]{12}\\.keepawake$")
                                         .arg(getpid()));
    EXPECT_TRUE(pattern.match(names[0]).hasMatch()) << names[0].toStdString();
    const QString path = volume.path() + "/" + names[0];
    EXPECT_EQ(contentOf(path), QByteArray());
    // Limited to ext4, which stores permission bits with the file. On vfat they come from the
    // mount options and say nothing about how the file was created.
    if (GetParam() == FileSystem::ext4) {
        struct stat info {};
        ASSERT_EQ(stat(QFile::encodeName(path).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
    }

    // Three pulses show the byte going 1, 0, 1 while the file stays one byte long, so a pulse
    // overwrites and does not append. The length is given to QByteArray because "\x00" would
    // otherwise be read as an empty string.
    for (const char *expected : {"\x01", "\x00", "\x01"}) {
        file->pulse();
        EXPECT_EQ(contentOf(path), QByteArray(expected, 1));
    }

    // A second file in the same process gets its own name.
    std::unique_ptr<DriveHeartbeatFile> second = io.createFile(listed(volume));
    EXPECT_EQ(heartbeatFilesIn(volume.path()).size(), 2);
    second.reset();  // destruction removes it
    EXPECT_EQ(heartbeatFilesIn(volume.path()), QStringList{names[0]});

    file->closeAndRemove();
    EXPECT_FALSE(QFile::exists(path));
    // A later file under the same name is someone else's: the second call leaves it alone.
    ASSERT_TRUE(writeFile(path, "theirs"));
    file->closeAndRemove();
    EXPECT_EQ(contentOf(path), "theirs");
    EXPECT_THROW(file->pulse(), HeartbeatError);
}

INSTANTIATE_TEST_SUITE_P(FileSystems, HeartbeatFileOn,
                         ::testing::ValuesIn(test::DriveLoopVolume::supportedFileSystems()),
                         [](const auto &info) { return std::string(test::DriveLoopVolume::typeName(info.param)); });

// One thing another program might do to the heartbeat file while it is open, with what must
// follow: whether the next pulse still succeeds, and whether closeAndRemove() takes the original
// name away.
struct ForeignChange {
    const char *name;
    // Acts on the heartbeat file at `path`; `outside` is a file elsewhere that must never change.
    std::function<void(const QString &path, const QString &outside)> act;
    bool pulseStillWorks;
    bool ourNameGoes;  // the name still leads to the file that was created
};
NOCTURO_PRINT_ROW_NAME(ForeignChange)

class ForeignChangeTest : public RealVolumeTest, public ::testing::WithParamInterface<ForeignChange> {};

TEST_P(ForeignChangeTest, StopsTheHeartbeatAndNothingButOurFileIsEverDeleted) {
    test::DriveLoopVolume &volume = mountVolume("drive", Opt::of(FileSystem::ext4, "Drive"));
    const QString outside = dir.filePath(QStringLiteral("outside.txt"));
    ASSERT_TRUE(writeFile(outside, "keep me"));
    std::unique_ptr<DriveHeartbeatFile> file = SystemDriveHeartbeatIO(sources()).createFile(listed(volume));
    file->pulse();
    const QString path = volume.path() + "/" + heartbeatFilesIn(volume.path()).value(0);

    GetParam().act(path, outside);
    // Taken after the change and before closeAndRemove(), so the later comparison shows what the
    // removal did and not what the change did. Whatever else lies in the volume's root is in both
    // lists and cancels out.
    const QStringList entriesAfterChange = QDir(volume.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    if (GetParam().pulseStillWorks) {
        EXPECT_NO_THROW(file->pulse());
    } else {
        try {
            file->pulse();
            ADD_FAILURE() << "the pulse went through";
        } catch (const HeartbeatError &error) {
            EXPECT_EQ(error, HeartbeatError::changedVolume());
        }
    }
    file->closeAndRemove();

    EXPECT_EQ(contentOf(outside), "keep me");
    QStringList entriesAfterRemove = QDir(volume.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    QStringList expected = entriesAfterChange;
    // With a second hard link the snapshot holds the name and its .copy; the name is struck out
    // and the copy must remain. In the other cases the snapshot has to come back unaltered,
    // including a replacement under the same name and the .moved file.
    if (GetParam().ourNameGoes) expected.removeAll(QFileInfo(path).fileName());
    EXPECT_EQ(entriesAfterRemove, expected);
}

// Deleting or replacing the open file leaves it with a link count of 0, a second hard link raises
// the count to 2, and a rename keeps it at 1. The expectations run along the same line: pulses go
// on after the rename alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignChangeTest,
    ::testing::Values(
        ForeignChange{"Deleted", [](const QString &path, const QString &) { QFile::remove(path); }, false, false},
        ForeignChange{"SecondHardLink",
                      [](const QString &path, const QString &) {
                          link(QFile::encodeName(path).constData(), QFile::encodeName(path + ".copy").constData());
                      },
                      false, true},
        ForeignChange{"ReplacedByAFile",
                      [](const QString &path, const QString &) {
                          QFile::remove(path);
                          writeFile(path, "new");
                      },
                      false, false},
        ForeignChange{"ReplacedBySymbolicLinkToAnOutsideFile",
                      [](const QString &path, const QString &outside) {
                          QFile::remove(path);
                          // Leaves a link at the heartbeat file's path that points to the outside
                          // file. A pulse that opened the path again and followed it would
                          // overwrite "keep me", which the test reads back at the end.
                          QFile::link(outside, path);
                      },
                      false, false},
        ForeignChange{"ReplacedByADirectory",
                      [](const QString &path, const QString &) {
                          QFile::remove(path);
                          QDir().mkdir(path);
                      },
                      false, false},
        ForeignChange{"RenamedAway",
                      [](const QString &path, const QString &) { QFile::rename(path, path + ".moved"); },
                      true, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RealVolumeTest, CreatingOnARemountedVolumeFailsAndCreatesNothing) {
    test::DriveLoopVolume &volume = mountVolume("drive", Opt::of(FileSystem::ext4, "DRIVE"));
    const AwakeVolume before = listed(volume);
    volume.remount();
    // The fixture tree is keyed by device number, and the volume comes back under a different one;
    // without a new entry its bus would be unknown and listed() would not find it.
    sysfs.add(volume.major(), volume.minor(), Kind::usbDisk);
    const AwakeVolume after = listed(volume);
    // The premise of the test: the UUID is the same before and after, so the device number is what
    // marks the old value as stale. Were the numbers equal, createFile() would have nothing to
    // object to.
    ASSERT_NE(before.device, after.device);
    EXPECT_EQ(before.volumeIdentifier, after.volumeIdentifier);

    try {
        SystemDriveHeartbeatIO(sources()).createFile(before);
        ADD_FAILURE() << "created on a stale mounting";
    } catch (const HeartbeatError &error) {
        EXPECT_EQ(error, HeartbeatError::changedVolume());
    }
    EXPECT_TRUE(heartbeatFilesIn(volume.path()).isEmpty());
}

TEST_F(RealVolumeTest, AnExistingNameIsNeitherOpenedNorChanged) {
    test::DriveLoopVolume &volume = mountVolume("drive", Opt::of(FileSystem::ext4, "Drive"));
    const QString uuid = QStringLiteral("00000000-1111-4222-8333-444444444444");
    // A fixed UUID source makes the next file name predictable, so the test can occupy exactly
    // that name beforehand.
    SystemDriveHeartbeatIO io(sources(), [uuid] { return uuid; });
    const QString taken = volume.path() + "/" + QString::fromUtf8(SystemDriveHeartbeatIO::heartbeatFileName(getpid(), uuid));
    ASSERT_TRUE(writeFile(taken, "precious"));

    try {
        io.createFile(listed(volume));
        ADD_FAILURE() << "opened an existing file";
    } catch (const HeartbeatError &error) {
        // EEXIST is the error of an exclusive create that meets an existing name. It shows that
        // the name was refused at the moment of creation and that no second name was tried, as the
        // source would have given the same UUID again.
        EXPECT_EQ(error, HeartbeatError::operation("create", EEXIST));
    }
    EXPECT_EQ(contentOf(taken), "precious");
}

TEST_F(RealVolumeTest, ASymbolicLinkToAVolumeIsNeverWrittenThrough) {
    test::DriveLoopVolume &volume = mountVolume("drive", Opt::of(FileSystem::ext4, "Drive"));
    const QString linkPath = dir.filePath(QStringLiteral("link to drive"));
    ASSERT_TRUE(QFile::link(volume.path(), linkPath));

    // As a selection: the link is not a mounted volume.
    auto session = std::make_unique<DriveHeartbeatSession>(std::make_unique<SystemDriveHeartbeatIO>(sources()));
    session->configure(true, {linkPath}, {{linkPath, volume.uuid()}});
    EXPECT_EQ(session->message(), std::optional<QString>("Drive heartbeat paused. link to drive is unavailable or not writable."));

    // As a volume value naming the link with the real mount's numbers.
    AwakeVolume forged = listed(volume);
    // Device, inode and UUID are all those of the real volume and the path is the one thing
    // altered. Following the link leads to the same root with the same numbers, so the link itself
    // has to be noticed.
    forged.path = linkPath;
    EXPECT_THROW(SystemDriveHeartbeatIO(sources()).createFile(forged), HeartbeatError);
    EXPECT_TRUE(heartbeatFilesIn(volume.path()).isEmpty());

    // The real selection works, and stopping removes what it made.
    session->configure(true, {volume.path()}, {{volume.path(), volume.uuid()}});
    EXPECT_FALSE(session->message().has_value());
    ASSERT_EQ(heartbeatFilesIn(volume.path()).size(), 1);
    // Configuring writes the first pulse itself, without waiting for a tick, hence a byte of 1 and
    // not an empty file.
    EXPECT_EQ(contentOf(volume.path() + "/" + heartbeatFilesIn(volume.path())[0]), QByteArray("\x01", 1));
    session->stop();
    EXPECT_TRUE(heartbeatFilesIn(volume.path()).isEmpty());
}

}  // namespace
