#pragma once

// SessionModel: the engine. It starts, watches and ends sessions and keeps the system-wide sleep
// setting in line with them. It lives on the GUI thread; every call below must come from there.
//
// Coroutines (QCoro::Task; await them, or start them with startDetached from support/detached.h;
// a task is eager, so it runs up to its first wait before the call returns):
//   startMonitoring(), tick(), startSession(...), startProcessSession(...), stopAll(), toggleSession(),
//   setAutomatic(bool),
//   installIfNeeded() (throws the setup failure), setUpHelper(), prepareToQuit() -> bool,
//   uninstall() -> bool.
// The commands and tick() return at once, doing nothing and reporting nothing, while isBusy() is
// set or a quit or uninstall is under way; callers that want to tell the user check isBusy()
// first. prepareToQuit() and uninstall() give false at once while isBusy() is set.
// Two exceptions keep a download look from holding anything up: a look not back within 5 seconds
// (on the model's clock) is given up on by the next tick() and counts as unreadable, and a tick()
// that finds the running tick waiting for a look still renews the lease when that is due.
// isBusy() is also set while the loop reads the setting or renews a lease it holds; the user is
// not shown that (showsBusy() stays false, the title does not change), since it happens every 20
// seconds and takes milliseconds; a command (and prepareToQuit(), uninstall()) that arrives then
// first waits for it to end, and callers that tell the user check showsBusy().
// Synchronous:
//   every getter, the texts title()/detail()/countdown()/scriptStatus(), isActive(),
//   setPreferences(), setMessage(), setShortcutMessage(), setDidChange(), addTrigger(),
//   stopMonitoring(), and the accessors of the owned parts.
//
// changed() is emitted on every assignment of a published field (equal values included), so a
// view can redraw from the getters. didChange (set by the application delegate) is called at the
// end of each tick and of most commands, once the state of that step is complete.
//
// The model must outlive the tasks it started: a suspended tick or command resumes on it. The
// loop timer holds it weakly, so the timer never starts a tick on a model that is gone.

#include "drives/drive_awake_controller.h"
#include "install/helper_installer.h"
#include "monitor/system_monitor.h"
#include "monitor/system_snapshot.h"
#include "power/power_controller.h"
#include "power/sleep_setting_watch.h"
#include "power/sleep_state.h"
#include "screen/screen_awake_assertion_managing.h"
#include "screen/screen_awake_controller.h"
#include "screen/screen_awake_timer_scheduling.h"
#include "session/awake_trigger.h"
#include "session/download_observation.h"
#include "session/session_mode.h"
#include "session/work_preferences.h"
#include "session/work_session.h"
#include "support/defaults_storing.h"
#include "support/wall_clock.h"
#include "support/wall_clock_steps.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace nocturo {

struct PendingDownloadLook;

class SessionModel : public QObject {
    Q_OBJECT

public:
    // One look at a download target; resumes on the GUI thread.
    using DownloadObserving = std::function<QCoro::Task<DownloadObservation>(QUrl)>;
    // Waits for the given time without blocking the GUI thread.
    using Pausing = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;

    // Every part the model works through. A part left empty is the real one; build() is the one
    // place that makes them. Tests replace any of them.
    struct Parts {
        std::shared_ptr<PowerController> controller;   // a PowerController with the system runner and client
        std::shared_ptr<HelperInstaller> installer;    // a HelperInstaller with its system runner
        std::shared_ptr<DefaultsStoring> defaults;     // the application's QSettings file
        std::shared_ptr<DefaultsStoring> state;        // its records of its own running (stateStore())
        std::unique_ptr<DriveAwakeController> drives;  // a controller with all its defaults
        SystemMonitor::Parts monitor;                  // empty readers are the machine's own
        std::shared_ptr<ScreenAwakeAssertionManaging> screenAssertions;  // the screen saver service
        std::shared_ptr<ScreenAwakeTimerScheduling> screenScheduler;     // GUI-thread timers
        std::function<bool()> isScreenSessionActive;                     // logind's view of this login session
        // Whether the screen and drive controllers subscribe to logind and application quit.
        bool observeNotifications = true;
        // The engine's wall clock; also the monitor's, unless monitor.clock was changed.
        const WallClock *clock = nullptr;
        DownloadObserving observeDownload;  // DownloadInspector::observe
        Pausing pause;                      // QCoro::sleepFor
        // Tells the engine when the sleep setting may have changed; empty: the tool's files,
        // watched by inotify. One that is not watching leaves the 20-second reads on.
        std::unique_ptr<SleepSettingWatch> settingWatch;
        // Tells the engine when the wall clock was set, so that a deadline the loop timer waits
        // for on the monotonic clock is looked at again at once; empty: a timerfd on the clock.
        std::unique_ptr<WallClockSteps> clockSteps;
        // How long one second of the loop lasts: the loop timer waits this long for each second
        // until the next moment work is due. Tests that start monitoring set it long enough never
        // to fire, or short to see the timer at work.
        std::chrono::milliseconds loopInterval{1000};
    };

    // The engine's constructor: missing parts are the real ones.
    explicit SessionModel(std::shared_ptr<PowerController> controller = nullptr,
                          std::shared_ptr<HelperInstaller> installer = nullptr,
                          std::shared_ptr<DefaultsStoring> defaults = nullptr,
                          std::unique_ptr<DriveAwakeController> drives = nullptr, QObject *parent = nullptr);
    explicit SessionModel(Parts parts, QObject *parent = nullptr);
    ~SessionModel() override;

    SessionModel(const SessionModel &) = delete;
    SessionModel &operator=(const SessionModel &) = delete;

    // --- Published fields, in declaration order ---
    const WorkPreferences &preferences() const { return m_preferences; }
    // Stores the whole record (a failed save stays silent) and applies what changed: a new drive
    // selection at once, the screen and drive options at once while active.
    void setPreferences(WorkPreferences preferences);
    const std::optional<SleepState> &systemState() const { return m_systemState; }
    const std::optional<WorkSession> &manualSession() const { return m_manualSession; }
    const QStringList &activeTriggers() const { return m_activeTriggers; }
    bool isBusy() const { return m_isBusy; }
    // Busy as the user sees it: a command or a change of the setting, not the loop's background
    // read or renewal. Views show progress and disable their controls on this one.
    bool showsBusy() const { return m_isBusy && m_busyShown; }
    bool helperReady() const { return m_helperReady; }
    bool ownsLease() const { return m_ownsLease; }
    bool batteryBlocked() const { return m_batteryBlocked; }
    WallTime now() const { return m_now; }
    const std::optional<QString> &message() const { return m_message; }
    // How many messages were set so far: a change tells a new one from the same text left over.
    std::uint64_t messagesSet() const { return m_messagesSet; }
    // The delegate reports refusals (another change in progress) here.
    void setMessage(std::optional<QString> message);
    const std::optional<QString> &shortcutMessage() const { return m_shortcutMessage; }
    void setShortcutMessage(std::optional<QString> message);
    const std::optional<QString> &cleanupWarning() const { return m_cleanupWarning; }
    const QString &notice() const { return m_notice; }
    // The application's user defaults (its preferences and the few small values beside them).
    DefaultsStoring &defaults() const { return *m_defaults; }
    // Its records of its own running, apart from the preferences.
    DefaultsStoring &state() const { return *m_state; }
    // Present in the state while this application holds the helper's lease.
    static constexpr const char *leaseHeldKey = "leaseHeld";

    // This application holds the lease and sleep is disabled.
    bool isActive() const { return m_ownsLease && m_systemState == SleepState::awake; }

    // --- Texts, computed from the state on every call ---
    QString title() const;
    QString detail() const;
    std::optional<QString> countdown() const;  // "1:05:09", "59:59"; absent without a timed active session
    QString scriptStatus() const;

    // --- Owned parts the views observe ---
    SystemMonitor &monitor() { return *m_monitor; }
    const SystemMonitor &monitor() const { return *m_monitor; }
    ScreenAwakeController &screen() { return *m_screen; }
    const ScreenAwakeController &screen() const { return *m_screen; }
    DriveAwakeController &drives() { return *m_drives; }
    const DriveAwakeController &drives() const { return *m_drives; }
    PowerController &controller() { return *m_controller; }
    HelperInstaller &installer() { return *m_installer; }
    const WallClock &clock() const { return *m_clock; }

    // Called at the end of each tick and of most commands; the delegate refreshes the tray here.
    void setDidChange(std::function<void()> callback) { m_didChange = std::move(callback); }
    const std::function<void()> &didChange() const { return m_didChange; }

    // --- The loop ---
    // Once, at launch: reads the first state, then starts the loop timer.
    QCoro::Task<void> startMonitoring();
    // One pass of the loop; also run when the machine wakes from sleep.
    QCoro::Task<void> tick();
    // Stops the timer, the monitor and both options; the sleep setting is left as it is.
    void stopMonitoring();
    // The loop timer while monitoring, else null. It is armed for the next moment work is due:
    // a renewal, a read, a refresh the monitor's readers need, a deadline, or the next second or
    // minute a shown countdown changes; with nothing due it does not run.
    const QTimer *timer() const { return m_timer; }
    // The popover shows the engine: while it is open the loop runs each second and the monitor
    // refreshes; as it opens the monitor and (without a lease) the setting are read at once.
    void setPopoverShown(bool shown);
    bool popoverShown() const { return m_popoverShown; }
    // When the loop next has work (now at the earliest); nothing when nothing is due.
    std::optional<WallTime> nextDue() const;

    // --- Commands ---
    QCoro::Task<void> startSession(SessionMode mode, double minutes, WallTime until, QString appID,
                                   std::optional<QUrl> download, double quietMinutes);
    // For callers that have nothing for the arguments the mode does not read: until one hour from
    // now, no application, no download, a quiet period of 2 minutes.
    QCoro::Task<void> startSession(SessionMode mode, double minutes = 60);
    QCoro::Task<void> stopAll();
    // A session that lasts while the process runs (and at most `minutes` when given), titled
    // "While <name> runs". It is never a mode the user picks, so nothing of it is stored.
    QCoro::Task<void> startProcessSession(std::shared_ptr<ProcessHandle> process, QString name,
                                          std::optional<double> minutes = std::nullopt);
    QCoro::Task<void> toggleSession();
    QCoro::Task<void> setAutomatic(bool on);
    void addTrigger(AwakeTrigger rule);

    // --- Helper setup, quit, uninstall ---
    // Pings the helper; installs it when it does not answer and waits up to about 3 seconds for
    // it. Throws the failure (HelperInstallationError, PowerControlError).
    QCoro::Task<void> installIfNeeded();
    QCoro::Task<void> setUpHelper();
    // True when the application may terminate now; false leaves the reason in message().
    QCoro::Task<bool> prepareToQuit();
    // True when the helper was removed (the stored preferences are gone too).
    QCoro::Task<bool> uninstall();

signals:
    void changed();
    // A session ended without the user asking: its time is up, its application quit, its
    // download finished, or the battery cutoff stopped it. `notice` is the model's notice.
    void sessionEndedByItself(const QString &notice);
    // The application last ran while it held the helper's lease and did not give it back; the
    // helper has since restored normal sleep (seen at the first normal reading after start).
    void sleepRestoredAfterUnexpectedEnd();

private:
    void build(Parts parts);

    QCoro::Task<void> runTick();
    QCoro::Task<void> reconcile();
    QCoro::Task<void> waitOutBackgroundWork();
    QCoro::Task<void> afterFailedChange(std::exception_ptr failure);
    QCoro::Task<void> failStart(std::exception_ptr failure);
    QCoro::Task<void> completeStart(WorkSession session, std::optional<double> minutes, std::optional<QUrl> download,
                                    double quiet);
    void watchProcessOfSession();
    void watchWhatRulesNeed();
    void applySessionOptions();
    void updateBatteryAndTriggers();
    QCoro::Task<void> readStateAfterFailure();
    QCoro::Task<void> followStateAfterFailure();
    QCoro::Task<bool> batteryRefusesStart(QString refusal);
    QCoro::Task<void> refreshForCommand();
    QCoro::Task<DownloadObservation> lookAt(QUrl target);
    bool giveUpOverdueLooks();
    QCoro::Task<void> renewWhileLooking();
    void finishCommand();
    void callDidChange();

    bool due(WallTime last, std::chrono::seconds interval) const;
    bool heldBack() const;
    // Someone looks at what the monitor reads (see nextDue()).
    bool monitorIsRead() const;
    // The next moment the countdown shown (in the panel, or in the open popover) changes.
    std::optional<WallTime> nextCountdownChange(WallTime at) const;
    // A minute step of the countdown in the panel less than a second from `at`, if there is one.
    std::optional<WallTime> minuteStepNear(WallTime at) const;
    // The lease is due for renewal now: its 20 seconds are up, or it was moved to a minute step.
    bool renewalDue() const;
    bool settingWatched() const { return m_settingWatch && m_settingWatch->isWatching(); }
    void armLoopTimer();
    void tickSoon();

    void setSystemState(std::optional<SleepState> value);
    void setManualSession(std::optional<WorkSession> value);
    void setActiveTriggers(QStringList value);
    void setIsBusy(bool value);
    // Busy for commands, but not shown: the loop's read of the setting and its renewals.
    void setBusyInBackground();
    void setHelperReady(bool value);
    void setOwnsLease(bool value);
    void setBatteryBlocked(bool value);
    void setNow(WallTime value);
    void setCleanupWarning(std::optional<QString> value);
    void setNotice(QString value);

    // Published.
    WorkPreferences m_preferences;
    std::optional<SleepState> m_systemState;
    std::optional<WorkSession> m_manualSession;
    QStringList m_activeTriggers;
    bool m_isBusy = false;
    bool m_busyShown = false;
    bool m_helperReady = false;
    bool m_ownsLease = false;
    bool m_restoredNoticePending = false;
    bool m_batteryBlocked = false;
    WallTime m_now;
    std::optional<QString> m_message;
    std::uint64_t m_messagesSet = 0;
    std::optional<QString> m_shortcutMessage;
    std::optional<QString> m_cleanupWarning;
    QString m_notice;

    // Plain.
    std::unique_ptr<SystemMonitor> m_monitor;
    std::unique_ptr<ScreenAwakeController> m_screen;
    std::unique_ptr<DriveAwakeController> m_drives;
    std::function<void()> m_didChange;
    std::shared_ptr<PowerController> m_controller;
    std::shared_ptr<HelperInstaller> m_installer;
    std::shared_ptr<DefaultsStoring> m_defaults;
    std::shared_ptr<DefaultsStoring> m_state;
    QTimer *m_timer = nullptr;
    WallTime m_lastMonitorRefresh = WallTime::min();
    WallTime m_lastDownloadRefresh = WallTime::min();
    WallTime m_lastLeaseRenewal = WallTime::min();
    WallTime m_lastPowerRead = WallTime::min();
    WallTime m_retryAfter = WallTime::min();
    bool m_ticking = false;
    bool m_lifecycleSuspended = false;
    bool m_popoverShown = false;
    bool m_monitorRefreshWanted = false;  // the popover opened: refresh whatever the cadence says
    bool m_settingMayHaveChanged = false;  // the watch or the popover asks for a read
    std::unique_ptr<SleepSettingWatch> m_settingWatch;
    std::unique_ptr<WallClockSteps> m_clockSteps;
    // The download looks a tick or a start waits for, and looks given up on that are still out.
    std::vector<std::shared_ptr<PendingDownloadLook>> m_looks;
    std::vector<std::shared_ptr<PendingDownloadLook>> m_stuckLooks;
    bool m_tickWaitsOnLook = false;
    // Runs a tick as soon as the process of a process session ends.
    QSocketNotifier *m_processWatch = nullptr;
    QUuid m_processWatchSession;

    const WallClock *m_clock = nullptr;
    DownloadObserving m_observeDownload;
    Pausing m_pause;
    std::chrono::milliseconds m_loopInterval{1000};
};

}  // namespace nocturo
