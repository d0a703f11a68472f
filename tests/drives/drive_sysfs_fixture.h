#pragma once

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <unistd.h>

#include <utility>
#include <vector>

namespace nocturo::test {

// A small sysfs tree in the shape of the kernel's: /dev/block/MAJ:MIN links into /devices, where
// the block device sits under the bus it hangs off. It tells the volume reader what the kernel
// would say about a real disk on that bus, for a device number that in truth is a loop device.
class DriveSysfsFixture {
public:
    enum class Kind {
        usbDisk,           // a USB mass-storage disk, not flagged removable
        usbPartition,      // partition 1 of such a disk
        removableInternal, // built in, but with removable media
        internalDisk,      // SATA disk inside the machine
        thunderboltPcie,   // NVMe behind a port the driver core marks removable
    };

    DriveSysfsFixture() {
        QDir(m_dir.path()).mkpath(QStringLiteral("dev/block"));
        // Readable by everyone, as the real one is: tests also read it as an ordinary user.
        QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                                QFileDevice::ReadGroup | QFileDevice::ExeGroup |
                                                QFileDevice::ReadOther | QFileDevice::ExeOther);
    }

    QString root() const { return m_dir.path(); }

    void add(unsigned major, unsigned minor, Kind kind) {
        const QString id = QStringLiteral("%1-%2").arg(major).arg(minor);
        QString device;
        switch (kind) {
        case Kind::usbDisk:
        case Kind::usbPartition:
            device = QStringLiteral("devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sd") + id;
            write(device + QStringLiteral("/removable"), "0\n");
            if (kind == Kind::usbPartition) {
                device += QStringLiteral("/sd") + id + QStringLiteral("1");
                write(device + QStringLiteral("/partition"), "1\n");
            }
            break;
        case Kind::removableInternal:
            device = QStringLiteral("devices/virtual/block/loop") + id;
            write(device + QStringLiteral("/removable"), "1\n");
            break;
        case Kind::internalDisk:
            device = QStringLiteral("devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sd") + id;
            write(device + QStringLiteral("/removable"), "0\n");
            break;
        case Kind::thunderboltPcie:
            write(QStringLiteral("devices/pci0000:00/0000:00:07.0/0000:05:00.0/removable"), "removable\n");
            device = QStringLiteral("devices/pci0000:00/0000:00:07.0/0000:05:00.0/nvme/nvme") + id +
                     QStringLiteral("/nvme") + id + QStringLiteral("n1");
            write(device + QStringLiteral("/removable"), "0\n");
            break;
        }
        const QString link = m_dir.filePath(QStringLiteral("dev/block/%1:%2").arg(major).arg(minor));
        QFile::remove(link);
        const QByteArray target = ("../../" + device).toUtf8();
        symlink(target.constData(), QFile::encodeName(link).constData());
    }

    // A device-mapper device (LUKS, LVM) stacked on the devices `lower`, which must be added first.
    void addStacked(unsigned major, unsigned minor, const std::vector<std::pair<unsigned, unsigned>> &lower) {
        const QString device = QStringLiteral("devices/virtual/block/dm-%1").arg(minor);
        write(device + QStringLiteral("/removable"), "0\n");
        QDir(m_dir.filePath(device)).mkpath(QStringLiteral("slaves"));
        for (const auto &[lowerMajor, lowerMinor] : lower) {
            const QString target =
                QFileInfo(m_dir.filePath(QStringLiteral("dev/block/%1:%2").arg(lowerMajor).arg(lowerMinor))).canonicalFilePath();
            const QString name = QFileInfo(target).fileName();
            QFile::link(target, m_dir.filePath(device + QStringLiteral("/slaves/") + name));
        }
        const QString link = m_dir.filePath(QStringLiteral("dev/block/%1:%2").arg(major).arg(minor));
        QFile::remove(link);
        const QByteArray relative = ("../../" + device).toUtf8();
        symlink(relative.constData(), QFile::encodeName(link).constData());
    }

private:
    void write(const QString &relative, const QByteArray &content) {
        const QString path = m_dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(content);
    }

    QTemporaryDir m_dir;
};

}  // namespace nocturo::test
