#pragma once

#include "drives/awake_volume.h"
#include "drives/drive_heartbeat_io.h"

#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace nocturo {

// The bookkeeping of drive-awake mode: the selection, which mounting each selected path is bound
// to, the open heartbeat file of each, and one message naming the paused drives. Blocking and not
// thread-safe: used only on the heartbeat worker's queue, destruction included.
class DriveHeartbeatSession {
public:
    explicit DriveHeartbeatSession(std::unique_ptr<DriveHeartbeatIO> io);
    ~DriveHeartbeatSession();

    DriveHeartbeatSession(const DriveHeartbeatSession &) = delete;
    DriveHeartbeatSession &operator=(const DriveHeartbeatSession &) = delete;

    void configure(bool enabled, const std::vector<QString> &selectedPaths,
                   const std::map<QString, QString> &expectedVolumeIdentifiers);
    void refresh(bool pulse);
    void stop();

    bool enabled() const { return m_enabled; }
    const std::set<QString> &selectedPaths() const { return m_selectedPaths; }
    const std::map<QString, QString> &expectedVolumeIdentifiers() const { return m_expectedVolumeIdentifiers; }
    const std::map<QString, AwakeVolume> &boundVolumes() const { return m_boundVolumes; }
    const std::vector<AwakeVolume> &availableVolumes() const { return m_availableVolumes; }
    const std::optional<QString> &message() const { return m_message; }
    bool hasFile(const QString &path) const { return m_files.count(path) != 0; }
    std::size_t fileCount() const { return m_files.size(); }

private:
    void removeFile(const QString &path);

    std::unique_ptr<DriveHeartbeatIO> m_io;
    bool m_enabled = false;
    std::set<QString> m_selectedPaths;
    std::map<QString, QString> m_expectedVolumeIdentifiers;
    std::map<QString, AwakeVolume> m_boundVolumes;
    std::map<QString, std::unique_ptr<DriveHeartbeatFile>> m_files;
    std::vector<AwakeVolume> m_availableVolumes;
    std::optional<QString> m_message;
};

}  // namespace nocturo
