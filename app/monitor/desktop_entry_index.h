#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <ctime>
#include <memory>
#include <optional>
#include <vector>

namespace nocturo {

// An application's desktop entry, as far as finding its processes needs it.
struct DesktopEntry {
    QString id;               // desktop file ID: the path below applications/ with '/' as '-'
    QString name;             // the Name for the index's locale; may be empty
    QString program;          // Exec's program as written; empty when the entry has no Exec
    QStringList arguments;    // Exec's literal arguments, field codes removed
    bool takesFiles = false;  // Exec has field codes, so more arguments may follow the literal ones
    // The program is an interpreter or launcher (sh, python3, flatpak...): only a process whose
    // whole command line is the entry's own can be taken for the application.
    bool genericProgram = false;
};

// The application entries of the desktop-entry folders, keyed by desktop file ID (the first
// folder holding an ID wins) and by program name. Built on first use and then re-read only
// when one of the folders (or a folder below them) changes.
class DesktopEntryIndex {
public:
    // localeName as in LC_MESSAGES: lang[_COUNTRY][.ENCODING][@MODIFIER].
    DesktopEntryIndex(QStringList folders, QString localeName);
    ~DesktopEntryIndex();

    // Reads the folders again if any changed since the last read; returns whether it did.
    bool update();
    int buildCount() const { return m_buildCount; }
    qsizetype size() const { return qsizetype(m_entries.size()); }

    const DesktopEntry *entry(const QString &id) const;
    // Entries whose program's file name is `programName`, in precedence order. A 15-character
    // name also finds longer program names it is the start of (a process's name is cut there).
    QList<const DesktopEntry *> entriesForProgram(const QString &programName) const;

    // Exposed for tests of the parsing rules.
    static std::optional<DesktopEntry> parse(const QByteArray &content, const QString &id, const QString &localeName,
                                             bool *hidden = nullptr);

private:
    struct FolderStamp;
    void build();
    bool changed() const;
    void walk(const QString &folder, const QString &idPrefix, QHash<QString, bool> &seen);

    QStringList m_folders;
    QString m_localeName;
    int m_buildCount = 0;
    std::vector<std::unique_ptr<DesktopEntry>> m_entries;
    QHash<QString, const DesktopEntry *> m_byID;
    QHash<QString, QList<const DesktopEntry *>> m_byProgram;
    QHash<QString, QList<const DesktopEntry *>> m_byTruncatedProgram;
    std::vector<FolderStamp> m_stamps;
};

}  // namespace nocturo
