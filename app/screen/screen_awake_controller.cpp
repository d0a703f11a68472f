/*
 * Runs the screen active mode as a small state machine around two held resources, a display
 * assertion and a repeating activity timer. setEnabled(true) checks the session, acquires both and
 * only then announces the mode on. Every way of switching off passes through switchOff(), which
 * releases what is held before announcing. The session is checked on each timer tick and also
 * reported by DBusSessionNotifications, so a missed signal is noticed at the next tick.
 */
#include "screen/screen_awake_controller.h"
#include "screen/screen_log.h"
#include "support/logging.h"

#include "screen/dbus_session_notifications.h"
#include "screen/logind_session.h"
#include "screen/screen_awake_error.h"
#include "screen/system_screen_awake_assertions.h"
#include "screen/system_screen_awake_scheduler.h"

#include <QCoreApplication>
#include <QPointer>

namespace nocturo {

NOCTURO_LOGGING_CATEGORY(lcScreen, "nocturo.screen")

QString ScreenAwakeController::inactiveSessionExplanation() {
    return QStringLiteral(
        "Screen active mode turned off because this computer locked, changed session, or its display went to sleep.");
}

std::shared_ptr<ScreenAwakeAssertionManaging> ScreenAwakeController::defaultAssertions() {
    return std::make_shared<SystemScreenAwakeAssertions>();
}

std::shared_ptr<ScreenAwakeTimerScheduling> ScreenAwakeController::defaultScheduler() {
    return std::make_shared<SystemScreenAwakeScheduler>();
}

ScreenAwakeController::ScreenAwakeController(std::shared_ptr<ScreenAwakeAssertionManaging> assertions,
                                             std::shared_ptr<ScreenAwakeTimerScheduling> scheduler,
                                             std::function<bool()> isSessionActive, bool observeNotifications,
                                             QObject *parent)
    : QObject(parent),
      m_assertions(std::move(assertions)),
      m_scheduler(std::move(scheduler)),
      m_isSessionActive(std::move(isSessionActive)) {
    // The session's state is read in the background from now on, so it is known by the time the
    // mode is first switched on.
    if (const auto *function = m_isSessionActive.target<bool (*)()>();
        function != nullptr && *function == &ScreenAwakeController::currentSessionIsActive)
        LogindSessionState::shared();
    if (observeNotifications) {
        // Children go with the controller, and with them every D-Bus match they added.
        m_notifications = new DBusSessionNotifications(this);
        connect(m_notifications, &DBusSessionNotifications::sessionBecameInactive, this,
                &ScreenAwakeController::sessionBecameInactive);
        if (auto *app = QCoreApplication::instance())
            connect(app, &QCoreApplication::aboutToQuit, this, &ScreenAwakeController::applicationWillTerminate);
    }
}

ScreenAwakeController::~ScreenAwakeController() {
    // Left to ~QObject, this child would outlive the members declared here, and its signal could
    // reach a half-destroyed controller.
    delete m_notifications;
    // Observers are not told: the object is going away.
    releaseHeld();
}

void ScreenAwakeController::setEnabled(bool enabled) {
    // Switching off while already off still clears an old message and emits changed().
    if (!enabled) {
        stop();
        return;
    }
    if (m_isEnabled) return;
    if (!m_isSessionActive()) {
        announce(false, ScreenAwakeError::inactiveSession().message());
        return;
    }
    try {
        // The id is stored at once, so whatever throws below, switchOff() finds the assertion and
        // releases it.
        m_displayAssertion = m_assertions->createDisplayAssertion();
        // m_isEnabled is still false here, so sessionBecameInactive() would ignore a signal
        // arriving during the switch-on. This second check catches a session lost since the first
        // one.
        if (!m_isSessionActive()) throw ScreenAwakeError::inactiveSession();
        m_assertions->reportUserActivity();
        // The scheduled callback may outlive the controller; the QPointer is null by then and the
        // tick does nothing.
        QPointer<ScreenAwakeController> self(this);
        m_activityTimer = m_scheduler->schedule(activityInterval, [self] {
            if (self) self->activityTimerFired();
        });
    } catch (const ScreenAwakeError &error) {
        switchOff(error.message());
        return;
    } catch (...) {
        // Not a failure this layer knows, but the assertion must not outlive it either.
        switchOff(std::nullopt);
        throw;
    }
    announce(true, std::nullopt);
}

void ScreenAwakeController::activityTimerFired() {
    if (!m_isEnabled) return;
    if (m_isSessionActive()) {
        try {
            m_assertions->reportUserActivity();
        } catch (const ScreenAwakeError &error) {
            switchOff(error.message());
        }
        return;
    }
    switchOff(inactiveSessionExplanation());
}

void ScreenAwakeController::stop() {
    switchOff(std::nullopt);
}

void ScreenAwakeController::sessionBecameInactive() {
    // One lock can be reported several times, for example by Lock and then by LockedHint. The
    // first report switches the mode off, and the others end here without a second announcement.
    if (!m_isEnabled) return;
    switchOff(inactiveSessionExplanation());
}

void ScreenAwakeController::applicationWillTerminate() { stop(); }

void ScreenAwakeController::switchOff(std::optional<QString> message) {
    // Release comes first because an observer of changed() may call setEnabled(true) right away.
    // In the opposite order, the assertion it had just created would be released here.
    releaseHeld();
    announce(false, std::move(message));
}

void ScreenAwakeController::releaseHeld() noexcept {
    // Each resource is reset after its release, so a second call, such as the destructor's after
    // stop(), releases nothing twice.
    if (m_activityTimer) {
        m_activityTimer->cancel();
        m_activityTimer.reset();
    }
    if (m_displayAssertion) {
        m_assertions->release(*m_displayAssertion);
        m_displayAssertion.reset();
    }
}

void ScreenAwakeController::announce(bool enabled, std::optional<QString> message) {
    // Both fields change together, so every announcement shows one finished state.
    m_isEnabled = enabled;
    if (message) qCWarning(lcScreen).noquote() << *message;
    // Moved only after the log line has read it, and stored before the signal goes out.
    m_message = std::move(message);
    emit changed();
}

}  // namespace nocturo
