#pragma once

#include <QByteArray>
#include <QString>

namespace nocturo {

struct VolumeTags {
    QString uuid;   // empty when the file system has none
    QString label;  // empty when it has none
};

// UUID and label of the file system on block device MAJ:MIN. libblkid reads them from the device
// itself; an ordinary user may not open the device node, and then udev's database (world-readable
// under `udevDataDir`) tells what udev probed. `deviceNode` is the mount source, used when it
// really is that device.
VolumeTags readVolumeTags(unsigned major, unsigned minor, const QByteArray &deviceNode, const QString &udevDataDir);

// udev's \xNN escapes in ID_FS_LABEL_ENC.
QString decodeUdevEncoded(const QByteArray &value);

}  // namespace nocturo
