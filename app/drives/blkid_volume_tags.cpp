/*
 * Finds a file system's UUID and label from its device number in two stages. The device node is
 * located, opened and probed with libblkid; if that cannot be done, udev's record for the same
 * number is parsed instead. A completed probe is final even when it found no tags, so the two
 * sources are not mixed.
 */
#include "drives/blkid_volume_tags.h"

#include <QFile>

#include <blkid/blkid.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace nocturo {

namespace {

// `probed` says that the right device was opened and a probe created, not that a tag was found.
enum class ProbeOutcome { probed, unreadable };

// The hint counts only if it is a block device with this very number; otherwise libblkid looks up
// a name, and an empty result means there is none.
QByteArray deviceNodeFor(dev_t device, const QByteArray &hint) {
    struct stat info {};
    if (!hint.isEmpty() && stat(hint.constData(), &info) == 0 && S_ISBLK(info.st_mode) && info.st_rdev == device) {
        return hint;
    }
    char *name = blkid_devno_to_devname(device);
    if (name == nullptr) return {};
    QByteArray result(name);
    std::free(name);
    return result;
}

ProbeOutcome probeDevice(const QByteArray &node, dev_t device, VolumeTags &tags) {
    const int fd = open(node.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return ProbeOutcome::unreadable;
    struct stat info {};
    // The node is named by a path; only the device it was looked up for is read.
    if (fstat(fd, &info) != 0 || !S_ISBLK(info.st_mode) || info.st_rdev != device) {
        close(fd);
        return ProbeOutcome::unreadable;
    }
    blkid_probe probe = blkid_new_probe();
    if (probe == nullptr) {
        close(fd);
        return ProbeOutcome::unreadable;
    }
    // Offset 0 and size 0 cover the whole device. The descriptor stays this function's to close.
    if (blkid_probe_set_device(probe, fd, 0, 0) == 0) {
        blkid_probe_enable_superblocks(probe, 1);
        blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
        // Zero means one unambiguous result; with nothing found, or conflicting signatures, the
        // tags stay empty.
        if (blkid_do_safeprobe(probe) == 0) {
            // The values belong to the probe, so they are copied into QStrings before it is freed.
            const char *value = nullptr;
            if (blkid_probe_lookup_value(probe, "UUID", &value, nullptr) == 0 && value != nullptr)
                tags.uuid = QString::fromUtf8(value);
            if (blkid_probe_lookup_value(probe, "LABEL", &value, nullptr) == 0 && value != nullptr)
                tags.label = QString::fromUtf8(value);
        }
    }
    blkid_free_probe(probe);
    close(fd);
    return ProbeOutcome::probed;
}

VolumeTags udevTags(unsigned major, unsigned minor, const QString &udevDataDir) {
    VolumeTags tags;
    QFile file(udevDataDir + QStringLiteral("/b%1:%2").arg(major).arg(minor));
    if (!file.open(QIODevice::ReadOnly)) return tags;
    QString plainLabel;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // Each number is the length of its prefix. The "=" in the prefix keeps the plain label's
        // test from matching the _ENC line.
        if (line.startsWith("E:ID_FS_UUID=")) tags.uuid = QString::fromUtf8(line.mid(13));
        else if (line.startsWith("E:ID_FS_LABEL_ENC=")) tags.label = decodeUdevEncoded(line.mid(18));
        else if (line.startsWith("E:ID_FS_LABEL=")) plainLabel = QString::fromUtf8(line.mid(14));
    }
    // The encoded label wins wherever its line stands; the plain one only fills in when that is
    // missing or empty.
    if (tags.label.isEmpty()) tags.label = plainLabel;
    return tags;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

QString decodeUdevEncoded(const QByteArray &value) {
    QByteArray bytes;
    for (qsizetype i = 0; i < value.size(); ++i) {
        // An escape needs all four characters: "\x20" gives 2 * 16 + 0 = 32, a space. A cut-off
        // "\x2" is copied as it stands.
        if (value[i] == '\\' && i + 3 < value.size() && value[i + 1] == 'x' && hexValue(value[i + 2]) >= 0 &&
            hexValue(value[i + 3]) >= 0) {
            bytes.append(static_cast<char>(hexValue(value[i + 2]) * 16 + hexValue(value[i + 3])));
            i += 3;
        } else {
            bytes.append(value[i]);
        }
    }
    // Decoded only once all bytes are there, since one character may span several escapes, as in
    // "\xc3\xa9".
    return QString::fromUtf8(bytes);
}

VolumeTags readVolumeTags(unsigned major, unsigned minor, const QByteArray &deviceNode, const QString &udevDataDir) {
    VolumeTags tags;
    const dev_t device = makedev(major, minor);
    const QByteArray node = deviceNodeFor(device, deviceNode);
    if (!node.isEmpty() && probeDevice(node, device, tags) == ProbeOutcome::probed) return tags;
    return udevTags(major, minor, udevDataDir);
}

}  // namespace nocturo
