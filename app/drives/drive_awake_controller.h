#pragma once

#include "drives/awake_volume.h"
#include "drives/drive_awake_assertion_managing.h"
#include "drives/drive_heartbeat_working.h"

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace nocturo {

// The GUI-thread face of drive-awake mode: holds the disk-idle lock while on, hands the selection
// to the heartbeat worker and publishes what it reports. Every call comes from the GUI thread.
class DriveAwakeController : public QObject {
    Q_OBJECT

public:
    // Null arguments mean the system ones (the logind lock; a worker over the real volumes).
    explicit DriveAwakeController(std::unique_ptr<DriveAwakeAssertionManaging> assertions = nullptr,
                                  std::unique_ptr<DriveHeartbeatWorking> heartbeat = nullptr,
                                  bool observeNotifications = true, QObject *parent = nullptr);
    ~DriveAwakeController() override;

    bool isEnabled() const { return m_isEnabled; }
    const std::optional<QString> &message() const { return m_message; }
    const std::vector<AwakeVolume> &availableVolumes() const { return m_availableVolumes; }
    const QStringList &selectedVolumePaths() const { return m_selectedVolumePaths; }
    const std::map<QString, QString> &expectedVolumeIdentifiers() const { return m_expectedVolumeIdentifiers; }

    void setEnabled(bool enabled);
    void stop();
    void setSelectedVolumes(const QStringList &paths, const std::map<QString, QString> &expectedVolumeIdentifiers = {});
    void refreshVolumes();
    QCoro::Task<bool> finishPendingWork(double timeout = 2);

signals:
    // Emitted on every assignment of a published field.
    void changed();

private:
    void switchOff();
    void configureWorker();
    void setMessage(std::optional<QString> message);
    std::vector<QString> selectedPathVector() const;

    bool m_isEnabled = false;
    std::optional<QString> m_message;
    std::vector<AwakeVolume> m_availableVolumes;
    QStringList m_selectedVolumePaths;
    std::map<QString, QString> m_expectedVolumeIdentifiers;
    std::unique_ptr<DriveAwakeAssertionManaging> m_assertions;
    std::unique_ptr<DriveHeartbeatWorking> m_heartbeat;
    std::optional<std::uint32_t> m_identifier;
    QMetaObject::Connection m_terminationObserver;
};

}  // namespace nocturo
