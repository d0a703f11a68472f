/*
 * Turns folders of .desktop files into an in-memory index that can be asked by desktop file ID or
 * by program name. The way in is update(): it compares stored folder stamps with the disk and, on
 * the first call or after a difference, rebuilds everything by walking the folders in precedence
 * order and parsing the files found. One vector owns the entries and the lookup tables hold raw
 * pointers to them, so a rebuild invalidates pointers handed out earlier. Lookups do not touch the
 * disk, and before the first update() they find nothing.
 */
#include "monitor/desktop_entry_index.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <sys/stat.h>

namespace nocturo {

namespace {

// The kernel keeps a process name to 15 characters.
constexpr qsizetype processNameLength = 15;

QString fileName(const QString &path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? path : path.mid(slash + 1);
}

// The escapes of a desktop entry's string values.
QString unescapeValue(const QString &value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out.append(c);
            continue;
        }
        // Taking both characters at once keeps an escaped backslash from starting a second escape:
        // two backslashes and an n become one backslash and an n, not a line break.
        const QChar next = value[++i];
        switch (next.unicode()) {
        case 's': out.append(QLatin1Char(' ')); break;
        case 'n': out.append(QLatin1Char('\n')); break;
        case 't': out.append(QLatin1Char('\t')); break;
        case 'r': out.append(QLatin1Char('\r')); break;
        case '\\': out.append(QLatin1Char('\\')); break;
        default: out.append(QLatin1Char('\\')).append(next); break;
        }
    }
    return out;
}

// Splits an Exec value (already unescaped) into words: double quotes group, and inside them a
// backslash takes the next character literally.
QStringList splitExec(const QString &exec) {
    QStringList words;
    QString word;
    // Tracked apart from the word's text, so that an empty pair of quotes still yields an empty
    // argument while a run of blanks yields none.
    bool inWord = false;
    bool quoted = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (quoted) {
            if (c == QLatin1Char('\\') && i + 1 < exec.size()) {
                word.append(exec[++i]);
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                word.append(c);
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
            inWord = true;
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            if (inWord) words.append(word);
            word.clear();
            inWord = false;
        } else {
            word.append(c);
            inWord = true;
        }
    }
    // The end of the text also ends a word, even inside a quote that was not closed.
    if (inWord) words.append(word);
    return words;
}

// "%%" is not in the set because it stands for a literal percent sign, which parse() restores.
bool isFieldCode(const QString &word) {
    static const QSet<QString> codes{QStringLiteral("%f"), QStringLiteral("%F"), QStringLiteral("%u"),
                                     QStringLiteral("%U"), QStringLiteral("%i"), QStringLiteral("%c"),
                                     QStringLiteral("%k"), QStringLiteral("%d"), QStringLiteral("%D"),
                                     QStringLiteral("%n"), QStringLiteral("%N"), QStringLiteral("%v"),
                                     QStringLiteral("%m")};
    return codes.contains(word);
}

// Expects a bare file name, not a path. The prefix test also covers versioned names such as
// python3.
bool isGenericProgram(const QString &name) {
    static const QSet<QString> generic{
        QStringLiteral("sh"),    QStringLiteral("bash"),    QStringLiteral("dash"),    QStringLiteral("zsh"),
        QStringLiteral("ksh"),   QStringLiteral("fish"),    QStringLiteral("csh"),     QStringLiteral("tcsh"),
        QStringLiteral("env"),   QStringLiteral("perl"),    QStringLiteral("ruby"),    QStringLiteral("node"),
        QStringLiteral("nodejs"), QStringLiteral("java"),   QStringLiteral("mono"),    QStringLiteral("gjs"),
        QStringLiteral("wine"),  QStringLiteral("flatpak"), QStringLiteral("snap"),    QStringLiteral("xdg-open"),
        QStringLiteral("x-terminal-emulator"), QStringLiteral("pkexec"), QStringLiteral("sudo")};
    return generic.contains(name) || name.startsWith(QStringLiteral("python"));
}

// The locale's forms to try for a localized key, most specific first.
QStringList localeKeys(const QString &localeName) {
    // Cut from the back: modifier, then encoding, then country. "sr_RS.UTF-8@latin" gives
    // sr_RS@latin, sr_RS, sr@latin and sr, in that order.
    QString rest = localeName;
    QString modifier;
    if (const qsizetype at = rest.indexOf(QLatin1Char('@')); at >= 0) {
        modifier = rest.mid(at + 1);
        rest.truncate(at);
    }
    if (const qsizetype dot = rest.indexOf(QLatin1Char('.')); dot >= 0) rest.truncate(dot);
    QString language = rest;
    QString country;
    if (const qsizetype underscore = rest.indexOf(QLatin1Char('_')); underscore >= 0) {
        language = rest.left(underscore);
        country = rest.mid(underscore + 1);
    }
    QStringList keys;
    // The C and POSIX locales have no translations; with no keys to try, parse() keeps the plain
    // Name.
    if (language.isEmpty() || language == QStringLiteral("C") || language == QStringLiteral("POSIX")) return keys;
    if (!country.isEmpty() && !modifier.isEmpty()) keys << language + QLatin1Char('_') + country + QLatin1Char('@') + modifier;
    if (!country.isEmpty()) keys << language + QLatin1Char('_') + country;
    if (!modifier.isEmpty()) keys << language + QLatin1Char('@') + modifier;
    keys << language;
    return keys;
}

}  // namespace

// What stat() says about one folder at the time it was read. Device and inode reveal a folder
// replaced by another, and the modification time reveals names added, removed or renamed in it.
struct DesktopEntryIndex::FolderStamp {
    QByteArray path;
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};

    static FolderStamp of(const QString &folder) {
        FolderStamp stamp;
        stamp.path = QFile::encodeName(folder);
        stamp.refresh();
        return stamp;
    }
    void refresh() {
        struct stat info {};
        exists = ::stat(path.constData(), &info) == 0;
        // Zeroed when the folder is absent, so two stamps of a missing folder compare equal and do
        // not cause a rebuild.
        device = exists ? info.st_dev : 0;
        inode = exists ? info.st_ino : 0;
        modified = exists ? info.st_mtim : timespec{};
    }
    // The path is not compared: changed() only sets a stamp against a refreshed copy of itself.
    bool operator==(const FolderStamp &other) const {
        return exists == other.exists && device == other.device && inode == other.inode &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
    }
};

// Only stores the settings; reading the folders waits for the first update().
DesktopEntryIndex::DesktopEntryIndex(QStringList folders, QString localeName)
    : m_folders(std::move(folders)), m_localeName(std::move(localeName)) {}

// Defined here because destroying the vector of stamps needs the complete FolderStamp, which the
// header only declares.
DesktopEntryIndex::~DesktopEntryIndex() = default;

bool DesktopEntryIndex::update() {
    // The build count forces the first read, when there are no stamps yet and changed() would
    // report false.
    if (m_buildCount > 0 && !changed()) return false;
    build();
    return true;
}

bool DesktopEntryIndex::changed() const {
    for (const auto &stamp : m_stamps) {
        FolderStamp now = stamp;
        now.refresh();
        if (!(now == stamp)) return true;
    }
    return false;
}

// The tables are emptied together with the entries, since their pointers would otherwise refer to
// destroyed objects.
void DesktopEntryIndex::build() {
    ++m_buildCount;
    m_entries.clear();
    m_byID.clear();
    m_byProgram.clear();
    m_byTruncatedProgram.clear();
    m_stamps.clear();
    // An ID already met in an earlier folder hides the later files of that ID, even when the
    // earlier file is not an application or is marked Hidden (that is how users remove one).
    QHash<QString, bool> seen;
    for (const QString &folder : m_folders) walk(QDir::cleanPath(folder), QString(), seen);
}

// Adds one folder and, recursively, those below it. The prefix carries the path into the ID:
// kde/foo.desktop below a configured folder becomes kde-foo.desktop. `seen` is shared by the whole
// build, which is what makes earlier folders win.
void DesktopEntryIndex::walk(const QString &folder, const QString &idPrefix, QHash<QString, bool> &seen) {
    // Stamped before listing, so a change made while listing is noticed next time.
    m_stamps.push_back(FolderStamp::of(folder));
    // The stamp of a missing folder stays in the list, so its later creation triggers a rebuild.
    if (!m_stamps.back().exists) return;
    const QFileInfoList items =
        QDir(folder).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Readable, QDir::Name);
    for (const QFileInfo &item : items) {
        if (item.isDir()) {
            // Linked folders are not followed: a link back up would never end.
            if (!item.isSymLink()) walk(item.filePath(), idPrefix + item.fileName() + QLatin1Char('-'), seen);
            continue;
        }
        if (!item.fileName().endsWith(QStringLiteral(".desktop"))) continue;
        const QString id = idPrefix + item.fileName();
        if (seen.contains(id)) continue;
        seen.insert(id, true);
        QFile file(item.filePath());
        if (!file.open(QIODevice::ReadOnly)) continue;
        auto entry = parse(file.read(1024 * 1024), id, m_localeName);
        if (!entry) continue;
        // Each entry has its own allocation, so the pointers in the tables stay valid while the
        // vector grows.
        m_entries.push_back(std::make_unique<DesktopEntry>(std::move(*entry)));
        const DesktopEntry *added = m_entries.back().get();
        m_byID.insert(id, added);
        // An entry without a program can still be found by its ID.
        if (added->program.isEmpty()) continue;
        const QString program = fileName(added->program);
        m_byProgram[program].append(added);
        // Only longer names go here: "gnome-system-monitor" is filed under "gnome-system-mo". A
        // name of exactly 15 characters is already in the other table, so a lookup does not return
        // it twice.
        if (program.size() > processNameLength) m_byTruncatedProgram[program.left(processNameLength)].append(added);
    }
}

const DesktopEntry *DesktopEntryIndex::entry(const QString &id) const { return m_byID.value(id, nullptr); }

// Full-name matches come before those known only by their first 15 characters; within each group
// the order is that of the walk. The list is empty when nothing matches.
QList<const DesktopEntry *> DesktopEntryIndex::entriesForProgram(const QString &programName) const {
    QList<const DesktopEntry *> found = m_byProgram.value(programName);
    if (programName.size() == processNameLength) found.append(m_byTruncatedProgram.value(programName));
    return found;
}

// Returns nothing for a file that is hidden or not an application; `hidden`, when given, tells the
// first case from the second.
std::optional<DesktopEntry> DesktopEntryIndex::parse(const QByteArray &content, const QString &id,
                                                     const QString &localeName, bool *hidden) {
    if (hidden != nullptr) *hidden = false;
    QHash<QString, QString> values;
    bool inMainGroup = false;
    for (QByteArray line : content.split('\n')) {
        if (line.endsWith('\r')) line.chop(1);
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith('#')) continue;
        if (trimmed.startsWith('[')) {
            // Another group header ends the main group, so the Name and Exec of an additional
            // action do not mix with the application's own.
            inMainGroup = trimmed == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        const qsizetype equals = line.indexOf('=');
        // Skips lines without an equals sign and lines with nothing before it.
        if (equals <= 0) continue;
        const QString key = QString::fromUtf8(line.left(equals)).trimmed();
        // The first occurrence of a key counts.
        if (!values.contains(key)) values.insert(key, QString::fromUtf8(line.mid(equals + 1)).trimmed());
    }
    // Tested before Type, so a file holding little more than Hidden=true is still reported as
    // hidden.
    if (values.value(QStringLiteral("Hidden")) == QStringLiteral("true")) {
        if (hidden != nullptr) *hidden = true;
        return std::nullopt;
    }
    if (values.value(QStringLiteral("Type")) != QStringLiteral("Application")) return std::nullopt;

    DesktopEntry entry;
    entry.id = id;
    QString name = values.value(QStringLiteral("Name"));
    for (const QString &locale : localeKeys(localeName)) {
        const auto localized = values.constFind(QStringLiteral("Name[") + locale + QLatin1Char(']'));
        // An empty translation is passed over in favour of a less specific one or the plain Name.
        if (localized != values.constEnd() && !localized->isEmpty()) {
            name = *localized;
            break;
        }
    }
    entry.name = unescapeValue(name);

    QStringList words;
    // The value's escapes are resolved first and the quoting second, as splitExec() expects; a
    // backslash written twice in the file reaches it as one.
    for (const QString &word : splitExec(unescapeValue(values.value(QStringLiteral("Exec"))))) {
        if (isFieldCode(word)) {
            entry.takesFiles = true;
        } else {
            words.append(QString(word).replace(QStringLiteral("%%"), QStringLiteral("%")));
        }
    }
    // "env NAME=value program": the program is what env runs.
    if (!words.isEmpty() && fileName(words.first()) == QStringLiteral("env")) {
        // With "env A=1 B=2 foo --x" the loop stops at 3, leaving "foo --x". If only assignments
        // follow, env itself stays the program and is marked generic below.
        qsizetype next = 1;
        while (next < words.size() && words[next].contains(QLatin1Char('=')) && !words[next].startsWith(QLatin1Char('-'))) {
            ++next;
        }
        if (next < words.size()) words = words.mid(next);
    }
    if (!words.isEmpty()) {
        entry.program = words.takeFirst();
        entry.arguments = words;
        // Judged after env is stripped, and by file name, so /usr/bin/python3 counts as generic
        // too.
        entry.genericProgram = isGenericProgram(fileName(entry.program));
    }
    return entry;
}

}  // namespace nocturo
