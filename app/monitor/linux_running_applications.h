#pragma once

#include "monitor/desktop_entry_index.h"
#include "monitor/running_application_listing.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace nocturo {

// Desktop applications: the user's processes that belong to a desktop entry, either by the
// systemd app scope or service they run in (app-[<launcher>-]<ID>-<random>.scope), or by an
// entry whose Exec program is what the process runs. Listed in process-ID order.
class LinuxRunningApplications final : public RunningApplicationListing {
public:
    explicit LinuxRunningApplications(QString procRoot = QStringLiteral("/proc"),
                                      QStringList desktopFolders = defaultDesktopFolders(),
                                      QString localeName = defaultLocaleName(), uid_t uid = currentUser());
    ~LinuxRunningApplications() override;

    QList<RunningApplicationInfo> runningApplications() override;

    const DesktopEntryIndex &desktopEntries() const { return m_index; }

    static QStringList defaultDesktopFolders();  // the XDG data folders' applications/
    static QString defaultLocaleName();          // the messages locale
    static uid_t currentUser();

private:
    struct Known {
        std::uint64_t startTime = 0;
        QByteArray processName;
        const DesktopEntry *entry = nullptr;
    };
    const DesktopEntry *resolve(int processFolder, const QByteArray &processName) const;
    const DesktopEntry *entryOfScope(const QByteArray &cgroups) const;
    std::optional<const DesktopEntry *> entryOfUnitPath(const QByteArray &path) const;

    QString m_procRoot;
    DesktopEntryIndex m_index;
    uid_t m_uid;
    long m_ticksPerSecond;
    // What each process resolved to, so that a settled process costs one small read per
    // refresh. Kept only for processes seen in the latest refresh.
    std::unordered_map<pid_t, Known> m_known;
};

}  // namespace nocturo
