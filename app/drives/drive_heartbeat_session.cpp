/*
 * Keeps at most one open heartbeat file per selected volume path. configure() drops files and
 * bindings that the new selection no longer covers, then runs refresh(), which lists the volumes
 * and checks each path in turn: present, identifier as saved, same mounting as when first bound.
 * Only then is a file created or written. A path that fails is skipped without stopping the
 * others, and its reason joins one common message.
 */
#include "drives/drive_heartbeat_session.h"

#include "drives/heartbeat_error.h"

#include <QStringList>

namespace nocturo {

namespace {

// Keeps a missing entry apart from an empty one.
std::optional<QString> lookup(const std::map<QString, QString> &map, const QString &key) {
    const auto found = map.find(key);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

// "/media/usb" gives "usb"; "/" has nothing after its slash and is returned whole.
QString lastComponent(const QString &path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString tail = path.mid(slash + 1);
    return tail.isEmpty() ? path : tail;
}

}  // namespace

DriveHeartbeatSession::DriveHeartbeatSession(std::unique_ptr<DriveHeartbeatIO> io) : m_io(std::move(io)) {}

DriveHeartbeatSession::~DriveHeartbeatSession() {
    stop();
}

// Does nothing for a path without a file, so refresh() can call it on any failed check.
void DriveHeartbeatSession::removeFile(const QString &path) {
    const auto found = m_files.find(path);
    if (found == m_files.end()) return;
    std::unique_ptr<DriveHeartbeatFile> file = std::move(found->second);
    m_files.erase(found);
    file->closeAndRemove();
}

void DriveHeartbeatSession::configure(bool enabled, const std::vector<QString> &selectedPaths,
                                      const std::map<QString, QString> &expectedVolumeIdentifiers) {
    const std::set<QString> paths(selectedPaths.begin(), selectedPaths.end());
    // Compares the old identifiers with the new ones, so it must be used before the members are
    // overwritten below.
    const auto unchanged = [&](const QString &path) {
        return lookup(m_expectedVolumeIdentifiers, path) == lookup(expectedVolumeIdentifiers, path);
    };

    // Collected first, because removeFile() erases from the map this loop walks.
    std::vector<QString> dropped;
    for (const auto &[path, file] : m_files) {
        if (!(enabled && paths.count(path) != 0 && unchanged(path))) dropped.push_back(path);
    }
    for (const QString &path : dropped) removeFile(path);

    if (enabled) {
        // A binding survives while its path stays selected with the same identifier. Deselecting a
        // drive drops it, so selecting it again accepts the current mounting.
        for (auto it = m_boundVolumes.begin(); it != m_boundVolumes.end();) {
            if (paths.count(it->first) != 0 && unchanged(it->first)) ++it;
            else it = m_boundVolumes.erase(it);
        }
    } else {
        m_boundVolumes.clear();
    }

    m_enabled = enabled;
    m_selectedPaths = paths;
    m_expectedVolumeIdentifiers = expectedVolumeIdentifiers;

    // Without a pulse, files already open are left alone; new ones still get their first
    // heartbeat.
    if (m_enabled) refresh(false);
    else m_message.reset();
}

void DriveHeartbeatSession::refresh(bool pulse) {
    m_availableVolumes = m_io->mountedVolumes();
    m_message.reset();
    if (!m_enabled) return;

    QStringList problems;
    for (const QString &path : m_selectedPaths) {  // std::set: ascending string order
        const AwakeVolume *volume = nullptr;
        for (const AwakeVolume &candidate : m_availableVolumes) {
            if (candidate.path == path) {
                volume = &candidate;
                break;
            }
        }
        // The binding is kept here, so a volume that returns as another mounting is caught by the
        // isSameMount() check.
        if (volume == nullptr) {
            removeFile(path);
            problems << lastComponent(path) + QStringLiteral(" is unavailable or not writable.");
            continue;
        }

        const std::optional<QString> expected = lookup(m_expectedVolumeIdentifiers, path);
        if (!expected || expected->isEmpty() || *expected != volume->volumeIdentifier) {
            removeFile(path);
            problems << volume->name + QStringLiteral(" does not match its saved selection. Reselect it to enable its heartbeat.");
            continue;
        }

        const auto bound = m_boundVolumes.find(path);
        if (bound != m_boundVolumes.end() && !bound->second.isSameMount(*volume)) {
            // The old binding stays, so the path stays paused until the user reselects the drive.
            removeFile(path);
            problems << volume->name + QStringLiteral(" changed. Reselect it to enable its heartbeat.");
            continue;
        }

        // The first sighting binds the path to this mounting; later passes can only update the
        // name.
        m_boundVolumes[path] = *volume;

        const auto open = m_files.find(path);
        if (open != m_files.end()) {
            if (!pulse) continue;
            try {
                open->second->pulse();
            } catch (const HeartbeatError &error) {
                // With the file gone, the next refresh() creates a new one, so a passing error
                // heals by itself.
                removeFile(path);
                problems << volume->name + QStringLiteral(": ") + error.message();
            }
            continue;
        }

        std::unique_ptr<DriveHeartbeatFile> file;
        try {
            file = m_io->createFile(*volume);
        } catch (const HeartbeatError &error) {
            problems << volume->name + QStringLiteral(": ") + error.message();
            continue;
        }
        // Taken before the move, which leaves `file` null; the map then owns the object.
        DriveHeartbeatFile &created = *file;
        m_files[path] = std::move(file);
        // Written at once whatever `pulse` says, so a file that cannot be written is removed right
        // away.
        try {
            created.pulse();
        } catch (const HeartbeatError &error) {
            removeFile(path);
            problems << volume->name + QStringLiteral(": ") + error.message();
        }
    }

    if (!problems.isEmpty()) m_message = QStringLiteral("Drive heartbeat paused. ") + problems.join(QLatin1Char(' '));
}

// The selection is kept, but refresh() only lists volumes until configure() enables the session
// again. With the bindings cleared, that start binds each path to whatever is mounted then,
// provided its identifier matches.
void DriveHeartbeatSession::stop() {
    m_enabled = false;
    std::map<QString, std::unique_ptr<DriveHeartbeatFile>> files = std::move(m_files);
    m_files.clear();
    for (auto &[path, file] : files) file->closeAndRemove();
    m_boundVolumes.clear();
    m_message.reset();
}

}  // namespace nocturo
