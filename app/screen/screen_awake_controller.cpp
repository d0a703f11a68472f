#include "screen/screen_awake_controller.h"

#include "screen/dbus_session_notifications.h"
#include "screen/screen_awake_error.h"
#include "screen/system_screen_awake_assertions.h"
#include "screen/system_screen_awake_scheduler.h"

#include <QCoreApplication>
#include <QPointer>

namespace nocturo {

QString ScreenAwakeController::inactiveSessionExplanation() {
    return QStringLiteral(
        "Screen active mode turned off because your Mac locked, changed session, or its display went to sleep.");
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
    delete m_notifications;
    // Observers are not told: the object is going away.
    releaseHeld();
}

void ScreenAwakeController::setEnabled(bool enabled) {
    if (!enabled) {
        stop();
        return;
    }
    if (m_isEnabled) return;
    setMessage(std::nullopt);
    if (!m_isSessionActive()) {
        setMessage(ScreenAwakeError::inactiveSession().message());
        return;
    }
    try {
        m_displayAssertion = m_assertions->createDisplayAssertion();
        if (!m_isSessionActive()) throw ScreenAwakeError::inactiveSession();
        m_assertions->reportUserActivity();
    } catch (const ScreenAwakeError &error) {
        stop();
        setMessage(error.message());
        return;
    } catch (...) {
        // Not a failure this layer knows, but the assertion must not outlive it either.
        stop();
        throw;
    }
    // The timer and the flag are set together so that the invariant holds for observers.
    QPointer<ScreenAwakeController> self(this);
    m_activityTimer = m_scheduler->schedule(activityInterval, [self] {
        if (self) self->activityTimerFired();
    });
    setIsEnabled(true);
}

void ScreenAwakeController::activityTimerFired() {
    if (!m_isEnabled) return;
    if (m_isSessionActive()) {
        try {
            m_assertions->reportUserActivity();
        } catch (const ScreenAwakeError &error) {
            stop();
            setMessage(error.message());
        }
        return;
    }
    if (m_isEnabled) {
        stop();
        setMessage(inactiveSessionExplanation());
    }
}

void ScreenAwakeController::stop() {
    releaseHeld();
    setIsEnabled(false);
    setMessage(std::nullopt);
}

void ScreenAwakeController::sessionBecameInactive() {
    if (!m_isEnabled) return;
    stop();
    setMessage(inactiveSessionExplanation());
}

void ScreenAwakeController::applicationWillTerminate() { stop(); }

void ScreenAwakeController::releaseHeld() noexcept {
    if (m_activityTimer) {
        m_activityTimer->cancel();
        m_activityTimer.reset();
    }
    if (m_displayAssertion) {
        m_assertions->release(*m_displayAssertion);
        m_displayAssertion.reset();
    }
}

void ScreenAwakeController::setIsEnabled(bool value) {
    m_isEnabled = value;
    emit changed();
}

void ScreenAwakeController::setMessage(std::optional<QString> value) {
    m_message = std::move(value);
    emit changed();
}

}  // namespace nocturo
