#pragma once

#include "screen/screen_awake_assertion_managing.h"
#include "screen/screen_awake_timer_scheduling.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace nocturo {

class DBusSessionNotifications;

// Screen active mode: while on, it holds a display assertion and reports user activity every
// 20 seconds; it switches itself off, with an explanation, when the session stops being usable.
// GUI thread only.
class ScreenAwakeController : public QObject {
    Q_OBJECT

public:
    static constexpr double activityInterval = 20.0;

    // The sentence shown when the mode switches itself off because the session went away.
    static QString inactiveSessionExplanation();

    // Whether this login session is on the console, logged in and unlocked, as logind last told
    // (LogindSessionState::shared()); never waits on the bus, false until logind has answered.
    static bool currentSessionIsActive();

    explicit ScreenAwakeController(
        std::shared_ptr<ScreenAwakeAssertionManaging> assertions = defaultAssertions(),
        std::shared_ptr<ScreenAwakeTimerScheduling> scheduler = defaultScheduler(),
        std::function<bool()> isSessionActive = &ScreenAwakeController::currentSessionIsActive,
        bool observeNotifications = true, QObject *parent = nullptr);
    ~ScreenAwakeController() override;

    bool isEnabled() const { return m_isEnabled; }
    const std::optional<QString> &message() const { return m_message; }

    // Never fails: a problem switches the mode off and is left in message().
    void setEnabled(bool enabled);
    void stop();
    void sessionBecameInactive();
    void applicationWillTerminate();

signals:
    // Emitted once for each change of state (isEnabled and message assigned together, even when
    // the values stay the same); observers never see a state in between.
    void changed();

private:
    static std::shared_ptr<ScreenAwakeAssertionManaging> defaultAssertions();
    static std::shared_ptr<ScreenAwakeTimerScheduling> defaultScheduler();

    void activityTimerFired();
    // Releases what is held, then announces the mode off with this message.
    void switchOff(std::optional<QString> message);
    void announce(bool enabled, std::optional<QString> message);
    void releaseHeld() noexcept;

    bool m_isEnabled = false;
    std::optional<QString> m_message;
    std::shared_ptr<ScreenAwakeAssertionManaging> m_assertions;
    std::shared_ptr<ScreenAwakeTimerScheduling> m_scheduler;
    std::function<bool()> m_isSessionActive;
    std::optional<std::uint32_t> m_displayAssertion;
    std::unique_ptr<ScreenAwakeTimerCancelling> m_activityTimer;
    DBusSessionNotifications *m_notifications = nullptr;
};

}  // namespace nocturo
