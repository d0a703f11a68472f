/*
 * Checks the value rules of the drive code without mounting anything: volume and file identity,
 * error texts, name order, timeouts, the parsing of paths, mount tables and udev labels, and which
 * block devices count as external. Inputs are literals, a temporary file in mountinfo form, or a
 * sysfs tree laid out by DriveSysfsFixture. Each test builds its own state, so they can run in any
 * order. Parameterised rows carry a name that serves both as the test name and as the printed
 * value on failure.
 */
#include "drive_sysfs_fixture.h"
#include "drives/awake_volume.h"
#include "drives/blkid_volume_tags.h"
#include "drives/drive_awake_error.h"
#include "drives/heartbeat_completion.h"
#include "drives/heartbeat_error.h"
#include "drives/heartbeat_file_identity.h"
#include "drives/mount_table.h"
#include "drives/sysfs_block_devices.h"
#include "drives/system_drive_heartbeat_io.h"
#include "drives/volume_path.h"

#include "drive_test_printing.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cerrno>
#include <cmath>
#include <limits>

using namespace nocturo;

namespace {

// A renamed copy must be unequal yet still the same mount, so the two comparisons cannot share one
// implementation. The later copies each change a single field, so that no difference can hide
// behind another.
TEST(AwakeVolume, SameMountIgnoresOnlyTheName) {
    const AwakeVolume base{"/media/u/USB", "USB", "1234-ABCD", 2049, 2};
    AwakeVolume renamed = base;
    renamed.name = "Other";
    EXPECT_TRUE(base.isSameMount(renamed));
    EXPECT_NE(base, renamed);

    AwakeVolume remounted = base;
    remounted.device = 2050;
    AwakeVolume otherRoot = base;
    otherRoot.rootInode = 3;
    AwakeVolume otherDrive = base;
    otherDrive.volumeIdentifier = "FFFF-0000";
    AwakeVolume otherPath = base;
    otherPath.path = "/media/u/USB1";
    for (const AwakeVolume &v : {remounted, otherRoot, otherDrive, otherPath}) EXPECT_FALSE(base.isSameMount(v));
    // The id is the mount path and not the volume identifier, so two drives mounted in turn at one
    // path share an id and only isSameMount tells them apart.
    EXPECT_EQ(base.id(), "/media/u/USB");
}

// Ownership is stricter than equality: two identical identities whose last value is false do not
// own each other. With true on both sides, a difference in either number is still enough to
// refuse.
TEST(HeartbeatFileIdentity, OwnsOnlyTheSameRegularFile) {
    const HeartbeatFileIdentity file{5, 12, true};
    EXPECT_TRUE(file.owns({5, 12, true}));
    EXPECT_FALSE(file.owns({5, 12, false}));
    EXPECT_FALSE((HeartbeatFileIdentity{5, 12, false}.owns({5, 12, false})));
    EXPECT_FALSE(file.owns({6, 12, true}));
    EXPECT_FALSE(file.owns({5, 13, true}));
}

// Whole sentences are compared, so a change of wording or punctuation fails here. The text in
// brackets is the C library's English description of the errno value, and assertion codes appear
// as signed decimals.
TEST(DriveErrors, DescriptionsAreTheFixedSentences) {
    EXPECT_EQ(HeartbeatError::operation("write", EIO).message(), "Could not write the drive heartbeat (Input/output error).");
    EXPECT_EQ(HeartbeatError::operation("create", EEXIST).message(), "Could not create the drive heartbeat (File exists).");
    EXPECT_EQ(HeartbeatError::changedVolume().message(), "The drive is no longer mounted with the selected identity.");
    EXPECT_EQ(DriveAwakeError::assertionFailed(-536870212).message(),
              "The system could not keep disks awake (error -536870212). Drive-awake mode is off.");
    EXPECT_EQ(DriveAwakeError::assertionFailed(5).message(),
              "The system could not keep disks awake (error 5). Drive-awake mode is off.");
}

// Runs of digits compare as numbers, so 9 comes before 10 and 10 before 100, although as text "10"
// would precede "9". In "Drive 09b" the 09 equals 9, and the trailing b then places it after
// "Drive 9".
TEST(LocalizedStandardOrder, IsCaseInsensitiveWithNumbersByValue) {
    QStringList names = {"drive 10", "Drive 9", "backup", "Drive 09b", "Zeta", "alpha", "drive 100"};
    std::stable_sort(names.begin(), names.end(), localizedStandardLess);
    EXPECT_EQ(names, (QStringList{"alpha", "backup", "Drive 9", "Drive 09b", "drive 10", "drive 100", "Zeta"}));
    // Names that differ only in case must be less in neither direction; std::stable_sort then
    // treats them as equal and keeps their input order.
    EXPECT_FALSE(localizedStandardLess("USB", "usb"));
    EXPECT_FALSE(localizedStandardLess("usb", "USB"));
}

// Seven lines go in and five entries come out: "garbage line" lacks the fields, and x:1 is not a
// device number. The indices below skip those two, so entries[3] is /home and entries[4] is
// /ro-mount.
TEST(MountTable, ReadsFieldsUndoesEscapesAndSkipsMalformedLines) {
    // The compiler halves the doubled backslashes, so the file holds \040, \134, \011 and \012,
    // the octal escapes for space, backslash, tab and newline. The lines have none, one or two
    // optional fields before the lone hyphen, so the parser has to look for the hyphen and cannot
    // count columns.
    const QByteArray text =
        "36 35 98:0 /mnt1 /mnt/parent\\040dir rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
        "40 35 7:3 / /tmp/odd\\134name\\011tab\\012line rw,relatime shared:5 master:2 - vfat /dev/loop3 ro,fmask=0022\n"
        "garbage line\n"
        "41 35 0:44 / /proc rw - proc proc rw\n"
        "42 35 x:1 / /bad rw - ext4 /dev/x rw\n"
        "43 35 0:51 /@home /home rw,relatime shared:9 - btrfs /dev/sda2 rw,space_cache=v2,subvolid=257,subvol=/@home\n"
        "44 35 0:52 / /ro-mount ro,relatime - ext4 /dev/sdb1 rw\n";
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("mountinfo")));
    QFile file(QFile::decodeName(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    // Closing flushes the buffered text, which the reader needs because it opens the file by its
    // path.
    file.close();

    const std::vector<MountEntry> entries = readMountTable(path.constData());
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].id, 36u);
    EXPECT_EQ(entries[0].major, 98u);
    EXPECT_EQ(entries[0].root, "/mnt1");
    EXPECT_EQ(entries[0].mountPoint, "/mnt/parent dir");
    EXPECT_EQ(entries[0].fsType, "ext3");
    EXPECT_EQ(entries[0].source, "/dev/root");
    EXPECT_FALSE(entries[0].readOnly);
    // A root other than / does not make a subvolume: this ext3 line has /mnt1 and reports none,
    // while the btrfs line with subvol=/@home reports one.
    EXPECT_FALSE(entries[0].subvolume.has_value());
    EXPECT_EQ(entries[1].mountPoint, "/tmp/odd\\name\ttab\nline");
    EXPECT_EQ(entries[1].minor, 3u);
    EXPECT_TRUE(entries[1].readOnly) << "read-only file system under a read-write mount";
    EXPECT_EQ(entries[2].fsType, "proc");
    EXPECT_EQ(entries[3].root, "/@home");
    EXPECT_EQ(entries[3].subvolume, QByteArray("/@home"));
    EXPECT_TRUE(entries[4].readOnly) << "read-only mount of a read-write file system";

    // A table that cannot be opened gives an empty list, the same result as one without valid
    // lines.
    EXPECT_TRUE(readMountTable(QFile::encodeName(dir.filePath(QStringLiteral("absent"))).constData()).empty());
}

struct PathCase {
    const char *name;
    QString input;
    std::optional<QString> expected;
};
// Defines PrintTo in the namespace of the row type, where the test library finds it by
// argument-dependent lookup.
NOCTURO_PRINT_ROW_NAME(PathCase)

class VolumePath : public ::testing::TestWithParam<PathCase> {};

// The paths need not exist on the test machine, so dots have to be resolved in the text alone: in
// /media/./x/../u/USB the x cancels out with the .. after it.
TEST_P(VolumePath, Normalises) {
    EXPECT_EQ(normalisedVolumePath(GetParam().input), GetParam().expected);
}

// The trailing space must survive because it can be part of a directory name. Relative, empty and
// NUL-holding input has no normal form and gives nullopt; a NUL would cut the path short at
// /media/u/US in a system call. That row is joined from pieces because a plain literal would end
// at the NUL too.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumePath,
    ::testing::Values(PathCase{"Plain", "/media/u/USB", QString("/media/u/USB")},
                      PathCase{"TrailingSlash", "/media/u/USB/", QString("/media/u/USB")},
                      PathCase{"DotAndDotDot", "/media/./x/../u/USB", QString("/media/u/USB")},
                      PathCase{"DoubleSlash", "/media//u///USB", QString("/media/u/USB")},
                      PathCase{"DotDotAboveRoot", "/../../media", QString("/media")},
                      PathCase{"Root", "/", QString("/")},
                      PathCase{"SpacesKept", "/media/u/My Drive ", QString("/media/u/My Drive ")},
                      PathCase{"Relative", "media/u/USB", std::nullopt},
                      PathCase{"Empty", "", std::nullopt},
                      PathCase{"Nul", QString("/media/u/US") + QChar(u'\0') + "B", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

// Whether the value is finite must be decided before its sign: -3 becomes 0, but minus infinity
// takes the two-second fallback just like NaN and plus infinity.
TEST(PendingWorkTimeout, FiniteSecondsNegativeAsZeroOtherwiseTwoSeconds) {
    using std::chrono::milliseconds;
    EXPECT_EQ(pendingWorkTimeout(2), milliseconds(2000));
    EXPECT_EQ(pendingWorkTimeout(0.25), milliseconds(250));
    EXPECT_EQ(pendingWorkTimeout(0), milliseconds(0));
    EXPECT_EQ(pendingWorkTimeout(-3), milliseconds(0));
    EXPECT_EQ(pendingWorkTimeout(std::nan("")), milliseconds(2000));
    EXPECT_EQ(pendingWorkTimeout(std::numeric_limits<double>::infinity()), milliseconds(2000));
    EXPECT_EQ(pendingWorkTimeout(-std::numeric_limits<double>::infinity()), milliseconds(2000));
    // 1e300 is finite, so it gets no fallback, but converting it directly would overflow; it is
    // capped at the largest int.
    EXPECT_EQ(pendingWorkTimeout(1e300), milliseconds(std::numeric_limits<int>::max()));
}

// The leading dot hides the file from ordinary listings, and the process id together with the UUID
// keeps files of different runs apart.
TEST(HeartbeatFileName, IsHiddenWithProcessIdAndUpperCaseUuid) {
    EXPECT_EQ(SystemDriveHeartbeatIO::heartbeatFileName(4321, "0F8E1D2C-AAAA-4BBB-8CCC-0123456789AB"),
              ".nocturo-4321-0F8E1D2C-AAAA-4BBB-8CCC-0123456789AB.keepawake");
}

TEST(UdevDatabase, LabelEscapesAreDecoded) {
    EXPECT_EQ(decodeUdevEncoded("My\\x20Disk\\x2f2"), "My Disk/2");
    // Two escapes form one character here, so the bytes have to be collected first and read as
    // UTF-8 afterwards; decoding each escape by itself would give two wrong characters.
    EXPECT_EQ(decodeUdevEncoded("caf\\xc3\\xa9"), QString::fromUtf8("caf\xc3\xa9"));
    // An escape with only one hex digit is incomplete and stays in the text unchanged.
    EXPECT_EQ(decodeUdevEncoded("bad\\x2"), "bad\\x2");
}

struct ExternalCase {
    const char *name;
    test::DriveSysfsFixture::Kind kind;
    bool external;
};
NOCTURO_PRINT_ROW_NAME(ExternalCase)

class ExternalBlockDevice : public ::testing::TestWithParam<ExternalCase> {};

// Every row presents the same number, 8:16, as another kind of device, so only the tree can
// account for the answer. 8:32 is never added and must come out as not external.
TEST_P(ExternalBlockDevice, FollowsTheBusAndTheRemovableFlag) {
    test::DriveSysfsFixture sysfs;
    sysfs.add(8, 16, GetParam().kind);
    EXPECT_EQ(isExternalBlockDevice(sysfs.root(), 8, 16), GetParam().external);
    EXPECT_FALSE(isExternalBlockDevice(sysfs.root(), 8, 32)) << "a device sysfs does not know";
}

using Kind = test::DriveSysfsFixture::Kind;
// The USB rows have a removable flag of 0, so the bus has to decide. The loop row has nothing but
// its flag of 1. The Thunderbolt disk itself says 0, and only the PCI directory above it says
// "removable", so the parents must be examined as well. The internal disk offers none of these
// signs.
INSTANTIATE_TEST_SUITE_P(Cases, ExternalBlockDevice,
                         ::testing::Values(ExternalCase{"UsbDisk", Kind::usbDisk, true},
                                           ExternalCase{"UsbPartition", Kind::usbPartition, true},
                                           ExternalCase{"InternalReportingRemovable", Kind::removableInternal, true},
                                           ExternalCase{"ThunderboltPcie", Kind::thunderboltPcie, true},
                                           ExternalCase{"InternalDisk", Kind::internalDisk, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The stacked devices carry a removable flag of 0 and sit on no bus, so the answer has to come
// from their slaves links. One internal disk among them is enough for false, as 254:2 shows. 254:3
// reaches the USB partition 8:17 only through 254:0, so the search must go down more than one
// level.
TEST(ExternalBlockDevice, AStackedDeviceIsExternalOnlyWhenEverythingBelowIs) {
    test::DriveSysfsFixture sysfs;
    sysfs.add(8, 17, Kind::usbPartition);
    sysfs.add(8, 33, Kind::usbDisk);
    sysfs.add(8, 1, Kind::internalDisk);
    sysfs.addStacked(254, 0, {{8, 17}});
    sysfs.addStacked(254, 1, {{8, 17}, {8, 33}});
    sysfs.addStacked(254, 2, {{8, 17}, {8, 1}});
    sysfs.addStacked(254, 3, {{254, 0}});
    EXPECT_TRUE(isExternalBlockDevice(sysfs.root(), 254, 0)) << "LUKS on a USB partition";
    EXPECT_TRUE(isExternalBlockDevice(sysfs.root(), 254, 1));
    EXPECT_FALSE(isExternalBlockDevice(sysfs.root(), 254, 2)) << "spans an internal disk";
    EXPECT_TRUE(isExternalBlockDevice(sysfs.root(), 254, 3)) << "LVM on LUKS on USB";
}

}  // namespace
