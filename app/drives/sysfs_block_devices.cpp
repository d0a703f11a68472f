#include "drives/sysfs_block_devices.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace nocturo {

namespace {

// Device mapper and md devices stack on others; a few levels cover LUKS on LVM on a USB disk.
constexpr int maximumStackDepth = 8;

QByteArray readAttribute(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.read(64).trimmed();
}

bool onExternalBus(const QString &sysfsRoot, const QString &deviceDirectory) {
    static const QRegularExpression usbBus(QStringLiteral("^usb[0-9]+$"));
    static const QRegularExpression fireWire(QStringLiteral("^fw[0-9]+$"));
    const QString root = QDir(sysfsRoot).canonicalPath();
    QString directory = deviceDirectory;
    // Walk from the block device up through the devices it hangs off, staying inside the tree.
    while (directory.startsWith(root + QLatin1Char('/'))) {
        const QString component = QFileInfo(directory).fileName();
        if (usbBus.match(component).hasMatch() || fireWire.match(component).hasMatch() ||
            component == QLatin1String("thunderbolt")) {
            return true;
        }
        // The driver core marks devices behind external-facing ports (USB, Thunderbolt PCIe) so.
        if (readAttribute(directory + QStringLiteral("/removable")) == "removable") return true;
        // SD cards are swapped by hand even in a built-in reader.
        if (component.startsWith(QLatin1String("mmc")) &&
            readAttribute(directory + QStringLiteral("/type")) == "SD") {
            return true;
        }
        directory = QFileInfo(directory).path();
    }
    return false;
}

bool isExternalDirectory(const QString &sysfsRoot, const QString &directory, int depth) {
    if (directory.isEmpty() || depth > maximumStackDepth) return false;

    const QDir slaves(directory + QStringLiteral("/slaves"));
    const QStringList lower = slaves.exists() ? slaves.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System)
                                              : QStringList();
    if (!lower.isEmpty()) {
        // A stacked device is external only when everything under it is.
        for (const QString &entry : lower) {
            const QString target = QFileInfo(slaves.filePath(entry)).canonicalFilePath();
            if (!isExternalDirectory(sysfsRoot, target, depth + 1)) return false;
        }
        return true;
    }

    const bool isPartition = QFileInfo::exists(directory + QStringLiteral("/partition"));
    const QString disk = isPartition ? QFileInfo(directory).path() : directory;
    if (readAttribute(disk + QStringLiteral("/removable")) == "1") return true;
    return onExternalBus(sysfsRoot, disk);
}

}  // namespace

bool isExternalBlockDevice(const QString &sysfsRoot, unsigned major, unsigned minor) {
    const QString link = sysfsRoot + QStringLiteral("/dev/block/%1:%2").arg(major).arg(minor);
    return isExternalDirectory(sysfsRoot, QFileInfo(link).canonicalFilePath(), 0);
}

}  // namespace nocturo
