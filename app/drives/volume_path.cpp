/*
 * Reduces an absolute path by text alone, without consulting the file system, so "/mnt//usb/" and
 * "/mnt/./usb" both give "/mnt/usb".
 */
#include "drives/volume_path.h"

#include <QStringList>

namespace nocturo {

std::optional<QString> normalisedVolumePath(const QString &path) {
    if (!path.startsWith(QLatin1Char('/')) || path.contains(QChar(u'\0'))) return std::nullopt;
    QStringList parts;
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".")) continue;
        if (part == QLatin1String("..")) {
            // ".." at the root stays at the root.
            if (!parts.isEmpty()) parts.removeLast();
            continue;
        }
        parts << part;
    }
    // With no parts left the leading slash remains, so "/.." gives "/".
    return QLatin1Char('/') + parts.join(QLatin1Char('/'));
}

}  // namespace nocturo
