/*
 * Turns mountinfo text into mount entries, splitting it by line and then by space. Escapes in
 * paths, type and source are undone at once, but both option lists stay raw: superOption unescapes
 * a single value only after splitting at the commas.
 */
#include "drives/mount_table.h"

#include <QFile>
#include <QList>

namespace nocturo {

namespace {

// Compares whole items, so "ro" does not match "errors=remount-ro".
bool hasOption(const QByteArray &options, const char *option) {
    for (const QByteArray &item : options.split(',')) {
        if (item == option) return true;
    }
    return false;
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

bool MountEntry::isReadOnly() const {
    return hasOption(mountOptions, "ro") || hasOption(superOptions, "ro");
}

// If the name occurs more than once, the last value wins. "name=" gives an empty value, a missing
// name gives nullopt.
std::optional<QByteArray> MountEntry::superOption(const char *name) const {
    const QByteArray prefix = QByteArray(name) + '=';
    std::optional<QByteArray> value;
    // The kernel escapes commas and equals signs inside a value, so a plain split is safe.
    for (const QByteArray &item : superOptions.split(',')) {
        if (item.startsWith(prefix)) value = unescapeMountField(item.mid(prefix.size()));
    }
    return value;
}

QByteArray unescapeMountField(const QByteArray &field) {
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        // "\040" becomes (0 << 6) | (4 << 3) | 0 = 32, a space. A backslash without three octal
        // digits after it is copied unchanged.
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
            isOctal(field[i + 3])) {
            out.append(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
            i += 3;
        } else {
            out.append(field[i]);
        }
    }
    return out;
}

std::vector<MountEntry> readMountTable(const char *path) {
    QFile file(QFile::decodeName(path));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return parseMountInfo(file.readAll());
}

std::vector<MountEntry> parseMountInfo(const QByteArray &text) {
    std::vector<MountEntry> entries;
    for (const QByteArray &line : text.split('\n')) {
        // id parent major:minor root mount-point options [optional fields...] - type source super-options
        const QList<QByteArray> fields = line.split(' ');
        // Starting at index 6 skips the fixed fields, so a mount point named "-" is not taken for
        // the separator. With no optional fields the separator is at 6 itself; indexOf gives -1 if
        // there is none, and three fields must follow it.
        const qsizetype separator = fields.indexOf(QByteArray("-"), 6);
        if (separator < 6 || fields.size() < separator + 4) continue;
        const QList<QByteArray> numbers = fields[2].split(':');
        if (numbers.size() != 2) continue;
        bool idOk = false;
        bool majorOk = false;
        bool minorOk = false;
        MountEntry entry;
        entry.id = fields[0].toULongLong(&idOk);
        entry.major = numbers[0].toUInt(&majorOk);
        entry.minor = numbers[1].toUInt(&minorOk);
        if (!idOk || !majorOk || !minorOk) continue;
        entry.root = unescapeMountField(fields[3]);
        entry.mountPoint = unescapeMountField(fields[4]);
        entry.mountOptions = fields[5];
        entry.fsType = unescapeMountField(fields[separator + 1]);
        entry.source = unescapeMountField(fields[separator + 2]);
        entry.superOptions = fields[separator + 3];
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace nocturo
