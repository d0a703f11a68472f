/*
 * Switches drive-awake mode on and off and keeps its published state. Switching on takes the
 * disk-idle lock first and starts the heartbeat worker only if that succeeded; switching off
 * releases the lock and then tells the worker. The selection is normalised here and passed on at
 * each change, on or off. Worker reports travel back through a callback that is posted to this
 * object's thread, and changed() announces the result.
 */
#include "drives/drive_awake_controller.h"
#include "drives/drives_log.h"
#include "support/logging.h"

#include "drives/drive_awake_error.h"
#include "drives/logind_drive_awake_assertions.h"
#include "drives/volume_heartbeat_worker.h"
#include "drives/volume_path.h"
#include "support/serial_queue.h"

#include <QCoreApplication>

#include <algorithm>

namespace nocturo {

NOCTURO_LOGGING_CATEGORY(lcDrives, "nocturo.drives")

DriveAwakeController::DriveAwakeController(std::unique_ptr<DriveAwakeAssertionManaging> assertions,
                                           std::unique_ptr<DriveHeartbeatWorking> heartbeat,
                                           bool observeNotifications, QObject *parent)
    : QObject(parent), m_assertions(std::move(assertions)), m_heartbeat(std::move(heartbeat)) {
    if (!m_assertions) m_assertions = std::make_unique<SystemDriveAwakeAssertions>();
    if (!m_heartbeat) m_heartbeat = std::make_unique<VolumeHeartbeatWorker>();

    // Reports come from the worker's thread; they are applied here, on the GUI thread. A report
    // still queued when the controller goes is dropped with it.
    m_heartbeat->setOnUpdate([this](const std::vector<AwakeVolume> &volumes, const std::optional<QString> &message) {
        postTo(this, [this, volumes, message] {
            m_availableVolumes = volumes;
            emit changed();
            // The volume list is taken even while off, but the text is not: a late report would
            // otherwise overwrite the message, such as the error of a failed switch-on.
            if (m_isEnabled) setMessage(message);
        });
    });

    if (observeNotifications) {
        if (auto *app = QCoreApplication::instance()) {
            m_terminationObserver = connect(app, &QCoreApplication::aboutToQuit, this, &DriveAwakeController::stop);
        }
    }
}

// Releases the lock and idles the worker as stop() does, but emits no changed(), so no listener is
// called during destruction.
DriveAwakeController::~DriveAwakeController() {
    disconnect(m_terminationObserver);
    // Waits for a report in flight, so none can reach this object once it is gone.
    m_heartbeat->setOnUpdate(nullptr);
    if (m_identifier) m_assertions->release(*m_identifier);
    m_identifier.reset();
    m_heartbeat->configure(false, {}, {});
}

void DriveAwakeController::setMessage(std::optional<QString> message) {
    if (message) qCWarning(lcDrives).noquote() << *message;
    m_message = std::move(message);
    emit changed();
}

std::vector<QString> DriveAwakeController::selectedPathVector() const {
    return std::vector<QString>(m_selectedVolumePaths.begin(), m_selectedVolumePaths.end());
}

// Sends the complete current state, so the fields must be assigned before this is called.
void DriveAwakeController::configureWorker() {
    m_heartbeat->configure(m_isEnabled, selectedPathVector(), m_expectedVolumeIdentifiers);
}

void DriveAwakeController::setEnabled(bool enabled) {
    if (!enabled) {
        switchOff();
        return;
    }
    // A second lock would overwrite the first one's identifier, and the first could then no longer
    // be released.
    if (m_isEnabled) return;
    setMessage(std::nullopt);
    std::uint32_t identifier = 0;
    try {
        identifier = m_assertions->createDiskAssertion();
    } catch (const DriveAwakeError &error) {
        // Switching off clears the message, so the error text is set after it.
        stop();
        setMessage(error.message());
        return;
    }
    // Identifier and flag are both set before changed(), so a listener that calls
    // setEnabled(false) from it finds the lock to release.
    m_identifier = identifier;
    m_isEnabled = true;
    emit changed();
    configureWorker();
}

void DriveAwakeController::stop() {
    switchOff();
}

void DriveAwakeController::switchOff() {
    if (!m_isEnabled && !m_identifier) {
        // Nothing is held, but a failed switch-on may have left its text: switching off clears it.
        if (m_message) setMessage(std::nullopt);
        return;
    }
    if (m_identifier) m_assertions->release(*m_identifier);
    m_identifier.reset();
    // Cleared before configureWorker(), which passes this flag to the worker.
    m_isEnabled = false;
    emit changed();
    setMessage(std::nullopt);
    configureWorker();
}

void DriveAwakeController::setSelectedVolumes(const QStringList &paths,
                                              const std::map<QString, QString> &expectedVolumeIdentifiers) {
    QStringList selected;
    for (const QString &path : paths) {
        if (const std::optional<QString> normalised = normalisedVolumePath(path)) selected << *normalised;
    }
    // Done after normalising, because two spellings can turn into the same path.
    selected.removeDuplicates();
    std::sort(selected.begin(), selected.end());
    m_selectedVolumePaths = selected;
    emit changed();

    std::map<QString, QString> expected;
    for (const auto &[path, identifier] : expectedVolumeIdentifiers) {
        const std::optional<QString> normalised = normalisedVolumePath(path);
        // An identifier is kept only for a selected path, and an empty one counts as none. With
        // paths A and B selected and identifiers for A and C, only A's entry remains.
        if (!normalised || !selected.contains(*normalised) || identifier.isEmpty()) continue;
        expected[*normalised] = identifier;
    }
    m_expectedVolumeIdentifiers = std::move(expected);

    configureWorker();
}

void DriveAwakeController::refreshVolumes() {
    m_heartbeat->refresh();
}

QCoro::Task<bool> DriveAwakeController::finishPendingWork(double timeout) {
    co_return co_await m_heartbeat->finishPendingWork(timeout);
}

}  // namespace nocturo
