#include "session/session_model.h"
#include "session/session_log.h"
#include "support/logging.h"

#include "install/helper_installation_error.h"
#include "power/inotify_sleep_setting_watch.h"
#include "power/power_control_error.h"
#include "screen/system_screen_awake_assertions.h"
#include "screen/system_screen_awake_scheduler.h"
#include "session/battery_policy.h"
#include "session/download_inspector.h"
#include "session/work_preferences_storage.h"
#include "support/detached.h"
#include "support/next_emission.h"
#include "support/qsettings_defaults_store.h"

#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QSocketNotifier>

#include <cmath>
#include <limits>
#include <coroutine>
#include <map>

namespace nocturo {

NOCTURO_LOGGING_CATEGORY(lcSession, "nocturo.session")

namespace {

using std::chrono::seconds;

constexpr seconds monitorRefreshInterval{5};
constexpr seconds downloadRefreshInterval{5};
constexpr seconds leaseRenewalInterval{20};
// A renewal and a minute step of the countdown in the panel less than this apart share one wake.
constexpr seconds countdownRendezvous{1};
constexpr seconds powerReadInterval{20};
constexpr seconds failurePause{5};
// A download look not back after this long counts as unreadable: a slow or hung network folder
// must not hold up the loop or a command for longer.
constexpr seconds lookLimit{5};
constexpr int availabilityChecks = 30;
constexpr std::chrono::milliseconds availabilityWait{100};
constexpr double pendingDriveWorkLimit = 2;
constexpr auto oneHour = std::chrono::hours(1);

const QString helperSetupMessage =
    QStringLiteral("Complete one-time setup to run automatic sessions. Use Set Up Helper below.");
const QString driveCleanupWarning = QStringLiteral(
    "An external drive did not respond in time. A hidden .nocturo-\u2026keepawake file may remain on that drive; you "
    "can delete it after the drive reconnects.");
const QString stoppedNotice = QStringLiteral("Session stopped. Automatic triggers are paused.");

QCoro::Task<void> sleepFor(std::chrono::milliseconds duration) {
    co_await QCoro::sleepFor(duration);
}

// The sentence the user sees for a failure that reached the model.
QString describe(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const PowerControlError &error) {
        qCWarning(lcSession).noquote() << error.message();
        return error.message();
    } catch (const HelperInstallationError &error) {
        qCWarning(lcSession).noquote() << error.message();
        return error.message();
    } catch (const std::exception &error) {
        qCWarning(lcSession).noquote() << error.what();
        return QString::fromUtf8(error.what());
    } catch (...) {
    }
    qCWarning(lcSession) << "A change failed with an unexpected error.";
    return QStringLiteral("The change did not finish because of an unexpected error.");
}

bool isHelperUnavailable(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const PowerControlError &error) {
        return error.errorCase() == PowerControlError::Case::helperUnavailable;
    } catch (...) {
    }
    return false;
}

std::map<QString, QString> toStdMap(const QMap<QString, QString> &map) {
    return std::map<QString, QString>(map.toStdMap());
}

WallTime::duration fromMinutes(double minutes) {
    return std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(minutes * 60));
}

// In seconds: minutes x 60 from 1 to 60 minutes, one minute below that, an hour above it and for
// anything that is not a number.
double quietPeriod(double quietMinutes) {
    if (std::isnan(quietMinutes) || quietMinutes >= 60) return 3600;
    if (quietMinutes < 1) return 60;
    return quietMinutes * 60;
}

QString untilTitle(WallTime until) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until.time_since_epoch()).count();
    const QTime time = QDateTime::fromMSecsSinceEpoch(ms).time();
    return QStringLiteral("Until ") + QLocale::system().toString(time, QLocale::ShortFormat);
}

// From one minute to seven days; fractions are allowed.
bool validMinutes(double minutes) {
    return std::isfinite(minutes) && minutes >= 1 && minutes <= 10080;
}

QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace

// One download look that a tick or a start waits for. The look itself runs on its own; the one
// waiting resumes with its result, or with `unreadable` once the look is given up on, whichever
// comes first. A look's late result after that is dropped.
struct PendingDownloadLook {
    QUrl target;
    WallTime started;
    std::optional<DownloadObservation> result;
    std::coroutine_handle<> waiter;
    bool givenUp = false;
    bool returned = false;

    void resolve(DownloadObservation observation) {
        result = observation;
        if (const auto handle = std::exchange(waiter, nullptr)) handle.resume();
    }
};

namespace {

struct LookResult {
    PendingDownloadLook *look;
    bool await_ready() const noexcept { return look->result.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) noexcept { look->waiter = handle; }
    DownloadObservation await_resume() const { return *look->result; }
};

}  // namespace

SessionModel::SessionModel(std::shared_ptr<PowerController> controller, std::shared_ptr<HelperInstaller> installer,
                           std::shared_ptr<DefaultsStoring> defaults, std::unique_ptr<DriveAwakeController> drives,
                           QObject *parent)
    : QObject(parent) {
    Parts parts;
    parts.controller = std::move(controller);
    parts.installer = std::move(installer);
    parts.defaults = std::move(defaults);
    parts.drives = std::move(drives);
    build(std::move(parts));
}

SessionModel::SessionModel(Parts parts, QObject *parent) : QObject(parent) {
    build(std::move(parts));
}

SessionModel::~SessionModel() {
    // A look still out must never resume a tick or a start of a model that is gone.
    for (const auto &look : m_looks) {
        look->givenUp = true;
        look->waiter = nullptr;
    }
}

void SessionModel::build(Parts parts) {
    m_clock = parts.clock != nullptr ? parts.clock : &SystemWallClock::shared();
    if (parts.clock != nullptr && parts.monitor.clock == &SystemWallClock::shared()) parts.monitor.clock = parts.clock;
    m_observeDownload =
        parts.observeDownload ? std::move(parts.observeDownload) : DownloadObserving(&DownloadInspector::observe);
    m_pause = parts.pause ? std::move(parts.pause) : Pausing(&sleepFor);
    m_loopInterval = parts.loopInterval;

    m_now = m_clock->now();
    m_notice = QStringLiteral("One more render. Then we sleep.");

    m_monitor = std::make_unique<SystemMonitor>(SystemMonitor::withSystemReaders(std::move(parts.monitor)));
    const bool screenDefaults =
        !parts.screenAssertions && !parts.screenScheduler && !parts.isScreenSessionActive && parts.observeNotifications;
    if (screenDefaults) {
        // The controller's own defaults, so whatever it chooses for the system stays its choice.
        m_screen = std::make_unique<ScreenAwakeController>();
    } else {
        auto assertions = parts.screenAssertions ? std::move(parts.screenAssertions)
                                                 : std::make_shared<SystemScreenAwakeAssertions>();
        auto scheduler =
            parts.screenScheduler ? std::move(parts.screenScheduler) : std::make_shared<SystemScreenAwakeScheduler>();
        auto isActive = parts.isScreenSessionActive
                            ? std::move(parts.isScreenSessionActive)
                            : std::function<bool()>(&ScreenAwakeController::currentSessionIsActive);
        m_screen = std::make_unique<ScreenAwakeController>(std::move(assertions), std::move(scheduler),
                                                           std::move(isActive), parts.observeNotifications);
    }
    if (parts.drives) {
        m_drives = std::move(parts.drives);
    } else if (parts.observeNotifications) {
        m_drives = std::make_unique<DriveAwakeController>();
    } else {
        m_drives = std::make_unique<DriveAwakeController>(nullptr, nullptr, false);
    }
    m_controller = parts.controller ? std::move(parts.controller) : std::make_shared<PowerController>();
    m_installer = parts.installer ? std::move(parts.installer) : std::make_shared<HelperInstaller>();
    m_defaults = parts.defaults ? std::move(parts.defaults) : std::make_shared<QSettingsDefaultsStore>();
    m_state = parts.state ? std::move(parts.state)
                          : std::make_shared<QSettingsDefaultsStore>(QSettingsDefaultsStore::stateStore());
    m_settingWatch =
        parts.settingWatch ? std::move(parts.settingWatch) : std::make_unique<InotifySleepSettingWatch>();
    connect(m_settingWatch.get(), &SleepSettingWatch::mayHaveChanged, this, [this] {
        m_settingMayHaveChanged = true;
        tickSoon();
    });
    // The loop timer runs on the monotonic clock: a clock set forward would otherwise leave a
    // deadline that has passed unseen until the timer's next moment (up to 20 seconds).
    m_clockSteps = parts.clockSteps ? std::move(parts.clockSteps) : std::make_unique<TimerfdWallClockSteps>();
    connect(m_clockSteps.get(), &WallClockSteps::stepped, this, &SessionModel::tickSoon);

    // Read only: a record that normalising changed reaches storage with the next save.
    m_preferences = loadWorkPreferences(*m_defaults);
    watchWhatRulesNeed();
    // The event-driven rules are looked at as soon as they change, not at the next refresh.
    connect(m_monitor.get(), &SystemMonitor::activityChanged, this, [this] {
        startDetached([model = QPointer<SessionModel>(this)]() -> QCoro::Task<void> {
            if (model) co_await model->tick();
        });
    });
    m_restoredNoticePending = m_state->data(QString::fromLatin1(leaseHeldKey)).has_value();
}

// --- Published fields ---

void SessionModel::setPreferences(WorkPreferences preferences) {
    const WorkPreferences old = std::exchange(m_preferences, std::move(preferences));
    emit changed();
    saveWorkPreferences(*m_defaults, m_preferences);  // a failed save stays silent
    watchWhatRulesNeed();
    armLoopTimer();  // rules, the cutoff and the countdown decide what the loop waits for
    if (old.drivePaths != m_preferences.drivePaths || old.driveIdentifiers != m_preferences.driveIdentifiers)
        m_drives->setSelectedVolumes(m_preferences.drivePaths, toStdMap(m_preferences.driveIdentifiers));
    if (isActive()) {
        if (old.keepScreenActive != m_preferences.keepScreenActive)
            m_screen->setEnabled(m_preferences.keepScreenActive);
        if (old.keepDrivesActive != m_preferences.keepDrivesActive)
            m_drives->setEnabled(m_preferences.keepDrivesActive);
    }
}

// Media and full-screen windows are watched only while an enabled rule asks about them.
void SessionModel::watchWhatRulesNeed() {
    const auto wanted = [this](TriggerKind kind) {
        return std::any_of(m_preferences.triggers.begin(), m_preferences.triggers.end(),
                           [kind](const AwakeTrigger &rule) { return rule.isEnabled && rule.kind == kind; });
    };
    m_monitor->setWatching(wanted(TriggerKind::media), wanted(TriggerKind::fullScreen));
}

void SessionModel::setMessage(std::optional<QString> message) {
    if (message) ++m_messagesSet;
    m_message = std::move(message);
    emit changed();
}

void SessionModel::setShortcutMessage(std::optional<QString> message) {
    m_shortcutMessage = std::move(message);
    emit changed();
}

void SessionModel::setSystemState(std::optional<SleepState> value) {
    m_systemState = value;
    emit changed();
    // The record of a lease held when the application last ran outlived it: the helper gives
    // sleep back on its own once the lease runs out, and the first normal reading shows it has.
    if (m_restoredNoticePending && value == SleepState::normal && !m_ownsLease) {
        m_restoredNoticePending = false;
        m_state->removeObject(QString::fromLatin1(leaseHeldKey));
        emit sleepRestoredAfterUnexpectedEnd();
    }
}

void SessionModel::setManualSession(std::optional<WorkSession> value) {
    m_manualSession = std::move(value);
    watchProcessOfSession();
    emit changed();
}

void SessionModel::watchProcessOfSession() {
    const auto *process = m_manualSession ? m_manualSession->condition.as<SessionCondition::Process>() : nullptr;
    if (process && process->handle && m_processWatch && m_processWatchSession == m_manualSession->id) return;
    delete m_processWatch;
    m_processWatch = nullptr;
    if (!process || !process->handle) return;
    m_processWatchSession = m_manualSession->id;
    m_processWatch = new QSocketNotifier(process->handle->descriptor(), QSocketNotifier::Read, this);
    connect(m_processWatch, &QSocketNotifier::activated, this, [this] {
        // The descriptor stays readable once the process has ended: one notice is all it takes.
        m_processWatch->setEnabled(false);
        startDetached([model = QPointer<SessionModel>(this)]() -> QCoro::Task<void> {
            if (model) co_await model->tick();
        });
    });
}

void SessionModel::setActiveTriggers(QStringList value) {
    m_activeTriggers = std::move(value);
    emit changed();
}

void SessionModel::setIsBusy(bool value) {
    m_isBusy = value;
    m_busyShown = value;
    emit changed();
}

void SessionModel::setBusyInBackground() {
    m_isBusy = true;
    m_busyShown = false;
    emit changed();
}

void SessionModel::setHelperReady(bool value) {
    m_helperReady = value;
    emit changed();
}

void SessionModel::setOwnsLease(bool value) {
    // Written only when it changes: a renewal every 20 seconds must not touch the disk.
    if (value != m_ownsLease) {
        if (value)
            m_state->setData(QString::fromLatin1(leaseHeldKey), QByteArrayLiteral("1"));
        else
            m_state->removeObject(QString::fromLatin1(leaseHeldKey));
    }
    m_ownsLease = value;
    emit changed();
}

void SessionModel::setBatteryBlocked(bool value) {
    m_batteryBlocked = value;
    emit changed();
}

void SessionModel::setNow(WallTime value) {
    m_now = value;
    emit changed();
}

void SessionModel::setCleanupWarning(std::optional<QString> value) {
    m_cleanupWarning = std::move(value);
    emit changed();
}

void SessionModel::setNotice(QString value) {
    m_notice = std::move(value);
    emit changed();
}

void SessionModel::callDidChange() {
    if (m_didChange) m_didChange();
    armLoopTimer();
}

QCoro::Task<void> SessionModel::waitOutBackgroundWork() {
    // The loop's read and renewal are not shown, so a command that meets one waits for it (it
    // takes milliseconds) instead of being refused while every control looks ready.
    // Polled: the wait is rare and short, and awaiting changed() would resume this coroutine
    // inside the signal's emission, in the middle of whatever assigned the field.
    while (m_isBusy && !m_busyShown) co_await QCoro::sleepFor(std::chrono::milliseconds(10));
}

void SessionModel::finishCommand() {
    setIsBusy(false);
    callDidChange();
}

// --- Texts ---

std::optional<QString> SessionModel::countdown() const {
    if (!isActive() || !m_manualSession) return std::nullopt;
    const auto deadline = m_manualSession->deadline();
    if (!deadline) return std::nullopt;
    // Rounded up, so the last fraction of a second still shows as one.
    const qint64 left = std::chrono::ceil<seconds>(*deadline - m_now).count();
    if (left >= 3600) return QString::asprintf("%lld:%02lld:%02lld", left / 3600, (left / 60) % 60, left % 60);
    const qint64 shown = std::max<qint64>(left, 0);
    return QString::asprintf("%lld:%02lld", shown / 60, shown % 60);
}

QString SessionModel::title() const {
    if (showsBusy()) return QStringLiteral("Updating your session\u2026");
    if (m_batteryBlocked) return QStringLiteral("Battery cutoff reached");
    if (isActive()) return m_manualSession ? m_manualSession->title : QStringLiteral("Automatic session");
    if (m_systemState == SleepState::awake) return QStringLiteral("Sleep is already disabled");
    if (!m_systemState) return QStringLiteral("Checking this computer\u2026");
    return QStringLiteral("Ready for the long haul.");
}

QString SessionModel::detail() const {
    if (m_batteryBlocked) {
        return QStringLiteral("Sessions are stopped below ") + QString::number(m_preferences.batteryCutoffPercent) +
               QStringLiteral("% on battery. Plug in or recharge to resume triggers.");
    }
    if (isActive()) {
        if (const auto left = countdown()) return *left + QStringLiteral(" remaining");
        if (m_activeTriggers.isEmpty()) return QStringLiteral("Your work can continue with the lid closed.");
        return m_activeTriggers.join(QStringLiteral(" \u2022 "));
    }
    if (m_systemState == SleepState::awake)
        return QStringLiteral("A setting outside this session is keeping this computer awake. You can restore sleep below.");
    return m_notice;
}

QString SessionModel::scriptStatus() const {
    const QString state = m_isBusy     ? QStringLiteral("updating")
                          : isActive() ? QStringLiteral("active")
                                       : QStringLiteral("idle");
    const QStringList parts{
        state,
        QStringLiteral("session=") + (m_manualSession ? m_manualSession->title : QStringLiteral("none")),
        QStringLiteral("triggers=") + m_activeTriggers.join(QLatin1Char(',')),
        QStringLiteral("batteryCutoff=") + flag(m_batteryBlocked),
        QStringLiteral("screen=") + flag(m_screen->isEnabled()),
        QStringLiteral("drives=") + flag(m_drives->isEnabled()),
        // Copied as it is: scripts split on the first "error=".
        QStringLiteral("error=") + m_message.value_or(QStringLiteral("none")),
    };
    return parts.join(QStringLiteral("; "));
}

// --- The loop ---

// Wall-clock cadences, with one guard: a date earlier than the remembered one means the clock was
// set back (NTP, by hand), and waiting for the old date to come round again would hold back lease
// renewals long enough for the helper to give sleep back in the middle of a session.
bool SessionModel::due(WallTime last, seconds interval) const {
    return m_now < last || m_now >= last + interval;
}

bool SessionModel::heldBack() const {
    // retryAfter is the failure's date plus the pause; before the failure's date the clock was
    // set back, and the pause is over.
    return m_now < m_retryAfter && m_now >= m_retryAfter - failurePause;
}

QCoro::Task<void> SessionModel::startMonitoring() {
    setIsBusy(true);
    m_drives->refreshVolumes();
    m_drives->setSelectedVolumes(m_preferences.drivePaths, toStdMap(m_preferences.driveIdentifiers));
    co_await m_monitor->refresh();
    m_lastMonitorRefresh = m_clock->now();
    try {
        setSystemState(co_await m_controller->readState());
    } catch (...) {
        setMessage(describe(std::current_exception()));
    }
    setHelperReady(co_await m_controller->helperIsAvailable());
    setIsBusy(false);
    callDidChange();

    if (m_timer == nullptr) {
        m_timer = new QTimer(this);
        m_timer->setSingleShot(true);
        // Armed for the moment work is due, to the millisecond: a coarse timer may fire a few
        // percent early, find nothing due yet and have to wait again.
        m_timer->setTimerType(Qt::PreciseTimer);
        connect(m_timer, &QTimer::timeout, this, [model = QPointer<SessionModel>(this)] {
            startDetached([model]() -> QCoro::Task<void> {
                if (!model) co_return;
                co_await model->tick();
                // A tick that could not run (a command in progress) arms nothing by itself.
                if (model && model->m_timer != nullptr && !model->m_timer->isActive()) model->armLoopTimer();
            });
        });
    }
    co_await tick();
}

void SessionModel::stopMonitoring() {
    if (m_timer != nullptr) {
        m_timer->stop();
        m_timer->deleteLater();
        m_timer = nullptr;
    }
    m_monitor->stop();
    m_screen->stop();
    m_drives->stop();
}

void SessionModel::setPopoverShown(bool shown) {
    if (shown == m_popoverShown) return;
    m_popoverShown = shown;
    if (!shown) return armLoopTimer();
    m_monitorRefreshWanted = true;
    m_settingMayHaveChanged = true;
    tickSoon();
}

bool SessionModel::monitorIsRead() const {
    if (m_popoverShown) return true;
    if (m_preferences.automaticEnabled && !m_preferences.triggers.isEmpty()) return true;
    if (m_manualSession && (m_manualSession->condition.as<SessionCondition::Application>() ||
                            m_manualSession->condition.as<SessionCondition::Download>()))
        return true;
    // A block shown to the user lifts as soon as a sample shows the charger or a recharge.
    if (m_batteryBlocked) return true;
    // The cutoff only ever acts on a battery's charge: a machine whose samples show none (a
    // desktop) has nothing for it to read.
    return m_preferences.batteryCutoffEnabled && (m_manualSession || m_ownsLease) &&
           m_monitor->snapshot().batteryPercent.has_value();
}

std::optional<WallTime> SessionModel::nextDue() const {
    const WallTime now = m_clock->now();
    std::optional<WallTime> next;
    const auto consider = [&](WallTime at) {
        if (!next || at < *next) next = at;
    };
    // As due() has it: a date before the last one means the clock was set back, and it is due.
    const auto after = [&](WallTime last, seconds interval) { return now < last ? now : last + interval; };

    if (monitorIsRead() || m_lastMonitorRefresh == WallTime::min())
        consider(after(m_lastMonitorRefresh, monitorRefreshInterval));
    if (m_monitorRefreshWanted) consider(now);
    if (m_manualSession && m_manualSession->condition.as<SessionCondition::Download>())
        consider(after(m_lastDownloadRefresh, downloadRefreshInterval));

    const bool awakeWanted = !m_batteryBlocked && (m_manualSession || !m_activeTriggers.isEmpty());
    if (awakeWanted || m_ownsLease) {
        // A renewal, or a change of the setting the loop still has to make.
        WallTime change = m_ownsLease && awakeWanted ? after(m_lastLeaseRenewal, leaseRenewalInterval) : now;
        if (now < m_retryAfter && now >= m_retryAfter - failurePause) change = std::max(change, m_retryAfter);
        // A renewal next to a minute step of the countdown is made with it, a little early or
        // late (the lease runs 60 seconds): a timed session then wakes no more than an indefinite one.
        if (m_ownsLease && awakeWanted && change > now)
            if (const auto step = minuteStepNear(change)) change = std::max(*step, now);
        consider(change);
    }
    if (!m_ownsLease) {
        if (m_settingMayHaveChanged) consider(now);
        if (!settingWatched()) consider(after(m_lastPowerRead, powerReadInterval));
    }

    if (m_manualSession) {
        if (const auto deadline = m_manualSession->deadline()) {
            consider(*deadline);
            if (const auto shownChange = nextCountdownChange(now)) consider(*shownChange);
        }
    }
    if (m_popoverShown) consider(now + seconds(1));
    // Whatever is overdue is due now.
    if (next && *next < now) next = now;
    return next;
}

std::optional<WallTime> SessionModel::nextCountdownChange(WallTime at) const {
    if (!isActive() || !m_manualSession || !(m_preferences.showCountdown || m_popoverShown)) return std::nullopt;
    const auto deadline = m_manualSession->deadline();
    if (!deadline || *deadline <= at) return std::nullopt;
    // The countdown shows whole seconds rounded up; the panel shows whole minutes of that (and
    // whole hours from an hour on, which step with the minutes) until its last minute, then each
    // second, as the popover always does. "29:00" turns into "28:59" (and "29m" into "28m") the
    // moment 28:59 is left.
    const qint64 shown = std::chrono::ceil<seconds>(*deadline - at).count();
    const qint64 next = m_popoverShown || shown < 60 ? shown - 1 : 60 * (shown / 60) - 1;
    return *deadline - seconds(next);
}

std::optional<WallTime> SessionModel::minuteStepNear(WallTime at) const {
    if (!isActive() || !m_manualSession || !m_preferences.showCountdown || m_popoverShown) return std::nullopt;
    const auto deadline = m_manualSession->deadline();
    if (!deadline) return std::nullopt;
    // The steps are the moments 60 k - 1 seconds before the deadline (see nextCountdownChange()).
    const double left = std::chrono::duration<double>(*deadline - at).count();
    const qint64 k = std::llround((left + 1) / 60);
    if (k < 1) return std::nullopt;
    const WallTime step = *deadline - seconds(60 * k - 1);
    if (step - at >= countdownRendezvous || at - step >= countdownRendezvous) return std::nullopt;
    return step;
}

bool SessionModel::renewalDue() const {
    if (due(m_lastLeaseRenewal, leaseRenewalInterval)) return true;
    // Brought forward to the minute step next to it (see nextDue()).
    const auto step = minuteStepNear(m_lastLeaseRenewal + leaseRenewalInterval);
    return step && *step <= m_now;
}

void SessionModel::armLoopTimer() {
    if (m_timer == nullptr) return;
    if (m_ticking || m_isBusy || m_lifecycleSuspended) {
        // Whatever runs now ends with another look; should it not, a second from now is.
        m_timer->start(m_loopInterval);
        return;
    }
    const std::optional<WallTime> next = nextDue();
    if (!next) {
        m_timer->stop();
        return;
    }
    // A millisecond of the loop's time at the least, so that tests whose loop second lasts a day
    // never see it fire.
    const double seconds = std::chrono::duration<double>(*next - m_clock->now()).count();
    const double wait = std::ceil(std::max(0.001, seconds) * static_cast<double>(m_loopInterval.count()));
    m_timer->start(static_cast<int>(std::min(wait, static_cast<double>(std::numeric_limits<int>::max()))));
}

void SessionModel::tickSoon() {
    if (m_timer != nullptr && !m_ticking && !m_isBusy) armLoopTimer();
}

QCoro::Task<void> SessionModel::tick() {
    if (m_lifecycleSuspended) co_return;
    // The tick or start waiting for that look goes on from here with it as unreadable.
    if (giveUpOverdueLooks()) co_return;
    if (m_ticking || m_isBusy) {
        // A tick waiting for a look holds no helper conversation: the lease is renewed meanwhile.
        if (m_ticking && !m_isBusy && m_tickWaitsOnLook) co_await renewWhileLooking();
        co_return;
    }
    m_ticking = true;
    try {
        co_await runTick();
    } catch (...) {
        // Every failure the steps know is handled inside them; anything else must still leave the
        // loop able to run the next tick.
    }
    m_ticking = false;
    callDidChange();
}

// The steps of one tick; returning early ends the tick (tick() clears `ticking` and calls didChange).
QCoro::Task<void> SessionModel::runTick() {
    setNow(m_clock->now());

    // Nobody reads the machine's figures while no rule, session condition, cutoff or open popover
    // needs them: the first sample is taken all the same.
    if (m_monitorRefreshWanted ||
        (due(m_lastMonitorRefresh, monitorRefreshInterval) &&
         (monitorIsRead() || m_lastMonitorRefresh == WallTime::min()))) {
        m_monitorRefreshWanted = false;
        co_await m_monitor->refresh();
        m_lastMonitorRefresh = m_clock->now();
        if (m_isBusy || m_lifecycleSuspended) co_return;
    }

    updateBatteryAndTriggers();

    if (m_manualSession) {
        if (auto ending = m_manualSession->completed(m_monitor->snapshot(), m_now)) {
            setManualSession(std::nullopt);
            setNotice(*ending);
            qCInfo(lcSession).noquote() << "The session ended by itself:" << *ending;
            emit sessionEndedByItself(*ending);
        }
    }

    if (m_manualSession && m_manualSession->condition.as<SessionCondition::Download>() &&
        due(m_lastDownloadRefresh, downloadRefreshInterval)) {
        const QUuid id = m_manualSession->id;
        const QUrl target = m_manualSession->condition.as<SessionCondition::Download>()->target;
        m_tickWaitsOnLook = true;
        const DownloadObservation observation = co_await lookAt(target);
        m_tickWaitsOnLook = false;
        // The session may have been stopped or replaced meanwhile: then the look is dropped.
        if (m_isBusy || m_lifecycleSuspended || !m_manualSession || m_manualSession->id != id) co_return;
        m_lastDownloadRefresh = m_now;
        WorkSession session = *m_manualSession;
        auto *download = session.condition.as<SessionCondition::Download>();
        if (auto ending = download->tracker.update(observation, m_now)) {
            setManualSession(std::nullopt);
            setNotice(*ending);
            emit sessionEndedByItself(*ending);
        } else {
            setManualSession(std::move(session));
        }
    }

    co_await reconcile();

    // With the setting watched, a read only when the watch (or the popover opening) asks for one.
    if (!m_ownsLease && !m_isBusy &&
        (m_settingMayHaveChanged || (!settingWatched() && due(m_lastPowerRead, powerReadInterval)))) {
        m_settingMayHaveChanged = false;
        setBusyInBackground();
        try {
            setSystemState(co_await m_controller->readState());
        } catch (...) {
            setSystemState(std::nullopt);
        }
        m_lastPowerRead = m_now;
        setIsBusy(false);
    }
}

QCoro::Task<void> SessionModel::reconcile() {
    if (m_isBusy || m_lifecycleSuspended || heldBack()) co_return;
    const bool normalWanted = m_batteryBlocked || (!m_manualSession && m_activeTriggers.isEmpty());
    std::exception_ptr failure;

    if (normalWanted) {
        m_screen->stop();
        m_drives->stop();
        // A sleep setting this application did not make is left alone.
        if (!m_ownsLease) co_return;
        setIsBusy(true);
        try {
            const SleepState state = co_await m_controller->setAwake(false);
            setSystemState(state);
            setOwnsLease(false);
            setMessage(std::nullopt);
            setIsBusy(false);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        if (m_ownsLease && !renewalDue()) co_return;
        const bool wasActive = isActive();
        // Renewing a lease held is routine; taking it is a change the user sees.
        if (m_ownsLease)
            setBusyInBackground();
        else
            setIsBusy(true);
        try {
            SleepState state = SleepState::normal;
            if (m_ownsLease)
                state = co_await m_controller->renewLease();
            else
                state = co_await m_controller->setAwake(true);
            setSystemState(state);
            setOwnsLease(true);
            setHelperReady(true);
            m_lastLeaseRenewal = m_clock->now();
            if (!wasActive) applySessionOptions();
            setMessage(std::nullopt);
            setIsBusy(false);
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
    }
    co_await afterFailedChange(failure);
}

QCoro::Task<void> SessionModel::afterFailedChange(std::exception_ptr failure) {
    m_retryAfter = m_clock->now() + failurePause;
    if (isHelperUnavailable(failure)) {
        setHelperReady(false);
        setMessage(helperSetupMessage);
    } else {
        setMessage(describe(failure));
    }
    co_await followStateAfterFailure();
    setIsBusy(false);
}

QCoro::Task<void> SessionModel::readStateAfterFailure() {
    try {
        setSystemState(co_await m_controller->readState());
    } catch (...) {
        setSystemState(std::nullopt);
    }
}

// After a failed change: the options stay on only while sleep is still disabled, and the lease
// counts as given back only once the setting reads normal.
QCoro::Task<void> SessionModel::followStateAfterFailure() {
    co_await readStateAfterFailure();
    if (m_systemState != SleepState::awake) {
        m_screen->stop();
        m_drives->stop();
    }
    if (m_systemState == SleepState::normal) setOwnsLease(false);
}

// Looks at the machine before a start goes on; under the battery safeguard the start ends here
// with `refusal`.
QCoro::Task<bool> SessionModel::batteryRefusesStart(QString refusal) {
    co_await refreshForCommand();
    updateBatteryAndTriggers();
    if (!m_batteryBlocked) co_return false;
    setMessage(std::move(refusal));
    finishCommand();
    co_return true;
}

// A command decides on a sample taken after it arrived: a refresh the loop has in progress is
// waited for (a second one would be ignored, leaving the older sample in place).
QCoro::Task<void> SessionModel::refreshForCommand() {
    if (m_monitor->refreshing()) {
        co_await nextEmission(m_monitor.get(), &SystemMonitor::refreshFinished);
        co_return;
    }
    co_await m_monitor->refresh();
}

QCoro::Task<DownloadObservation> SessionModel::lookAt(QUrl target) {
    // A look given up on that is still stuck on this target would only be joined by another.
    std::erase_if(m_stuckLooks, [](const auto &look) { return look->returned; });
    for (const auto &stuck : m_stuckLooks)
        if (stuck->target == target) co_return DownloadObservation::unreadable();

    auto look = std::make_shared<PendingDownloadLook>();
    look->target = target;
    look->started = m_clock->now();
    m_looks.push_back(look);
    startDetached([look, observe = m_observeDownload, target]() -> QCoro::Task<void> {
        DownloadObservation observation = DownloadObservation::unreadable();
        try {
            observation = co_await observe(target);
        } catch (...) {
        }
        look->returned = true;
        if (!look->givenUp) look->resolve(observation);
    });
    const DownloadObservation observation = co_await LookResult{look.get()};
    std::erase(m_looks, look);
    co_return observation;
}

// Same rule as the cadences: a date before the look began means the clock was set back.
bool SessionModel::giveUpOverdueLooks() {
    const WallTime now = m_clock->now();
    std::vector<std::shared_ptr<PendingDownloadLook>> overdue;
    std::erase_if(m_looks, [&](const auto &look) {
        if (look->result || (now >= look->started && now < look->started + lookLimit)) return false;
        overdue.push_back(look);
        return true;
    });
    if (overdue.empty()) return false;
    // The tick that goes on counts the look as unreadable at this date.
    setNow(now);
    // Each one resumed runs on until its next wait, and may start new looks meanwhile.
    for (const auto &look : overdue) {
        look->givenUp = true;
        m_stuckLooks.push_back(look);
        look->resolve(DownloadObservation::unreadable());
    }
    return true;
}

QCoro::Task<void> SessionModel::renewWhileLooking() {
    setNow(m_clock->now());
    co_await reconcile();
    callDidChange();
}

void SessionModel::applySessionOptions() {
    m_screen->setEnabled(m_preferences.keepScreenActive);
    m_drives->setEnabled(m_preferences.keepDrivesActive);
}

void SessionModel::updateBatteryAndTriggers() {
    const SystemSnapshot &sample = m_monitor->snapshot();
    const bool blocked = BatteryPolicy::blocks(sample, m_preferences.batteryCutoffEnabled,
                                               m_preferences.batteryCutoffPercent, m_batteryBlocked);
    if (blocked && !m_batteryBlocked) {
        const bool keptAwake = m_manualSession.has_value() || !m_activeTriggers.isEmpty();
        setManualSession(std::nullopt);
        setNotice(QStringLiteral("Session ended at the battery cutoff."));
        if (keptAwake) emit sessionEndedByItself(m_notice);
    }
    setBatteryBlocked(blocked);

    QStringList matching;
    if (m_preferences.automaticEnabled) {
        for (const AwakeTrigger &rule : m_preferences.triggers)
            if (rule.matches(sample)) matching.append(rule.title());
    }
    setActiveTriggers(std::move(matching));
}

// --- Commands ---

QCoro::Task<void> SessionModel::startSession(SessionMode mode, double minutes) {
    co_await startSession(mode, minutes, m_clock->now() + oneHour, QString(), std::nullopt, 2);
}

QCoro::Task<void> SessionModel::startSession(SessionMode mode, double minutes, WallTime until, QString appID,
                                             std::optional<QUrl> download, double quietMinutes) {
    co_await waitOutBackgroundWork();
    if (m_isBusy || m_lifecycleSuspended) co_return;
    setIsBusy(true);
    setMessage(std::nullopt);

    if (co_await batteryRefusesStart(QStringLiteral("Recharge or plug in before starting another session."))) co_return;

    const WallTime start = m_clock->now();
    const double quiet = quietPeriod(quietMinutes);
    if (download && download->isEmpty()) download.reset();
    std::optional<WorkSession> session;
    switch (mode) {
        case SessionMode::indefinite:
            session.emplace(start, QStringLiteral("Until you say stop"), SessionCondition::indefinite());
            break;
        case SessionMode::duration:
            if (!validMinutes(minutes)) {
                setMessage(QStringLiteral("Choose between 1 minute and 7 days."));
                finishCommand();
                co_return;
            }
            session.emplace(start, QStringLiteral("Timed session"),
                            SessionCondition::deadline(start + fromMinutes(minutes)));
            break;
        case SessionMode::until:
            if (!(until > start)) {
                setMessage(QStringLiteral("Choose a time in the future."));
                finishCommand();
                co_return;
            }
            session.emplace(start, untilTitle(until), SessionCondition::deadline(until));
            break;
        case SessionMode::application: {
            const auto &apps = m_monitor->snapshot().runningApps;
            const auto found = std::find_if(apps.begin(), apps.end(),
                                            [&appID](const RunningApp &app) { return app.bundleIdentifier == appID; });
            if (found == apps.end()) {
                setMessage(QStringLiteral("Choose an app that is currently running."));
                finishCommand();
                co_return;
            }
            session.emplace(start, QStringLiteral("While ") + found->name + QStringLiteral(" runs"),
                            SessionCondition::application(found->bundleIdentifier, found->name));
            break;
        }
        case SessionMode::download: {
            if (!download) {
                setMessage(QStringLiteral("Choose the file that is being downloaded."));
                finishCommand();
                co_return;
            }
            const DownloadObservation first = co_await lookAt(*download);
            if (!first.isFile()) {
                setMessage(QStringLiteral("The download file cannot be read. Choose an existing, growing file."));
                finishCommand();
                co_return;
            }
            session.emplace(start, download->fileName(),
                            SessionCondition::download(*download, DownloadTracker(first, start, quiet)));
            break;
        }
    }

    // Plain locals: GCC 12 mishandles temporaries of a conditional inside a co_await.
    std::optional<double> restartMinutes;
    if (mode == SessionMode::duration) restartMinutes = minutes;
    std::optional<QUrl> lookAgain;
    if (mode == SessionMode::download) lookAgain = download;
    co_await completeStart(std::move(*session), restartMinutes, lookAgain, quiet);
}

QCoro::Task<void> SessionModel::startProcessSession(std::shared_ptr<ProcessHandle> process, QString name,
                                                    std::optional<double> minutes) {
    co_await waitOutBackgroundWork();
    if (m_isBusy || m_lifecycleSuspended) co_return;
    setIsBusy(true);
    setMessage(std::nullopt);

    if (co_await batteryRefusesStart(QStringLiteral("Recharge or plug in before starting another session."))) co_return;
    if (minutes && !validMinutes(*minutes)) {
        setMessage(QStringLiteral("Choose between 1 minute and 7 days."));
        finishCommand();
        co_return;
    }
    if (name.isEmpty()) name = QStringLiteral("process %1").arg(process->pid());
    const WallTime start = m_clock->now();
    const std::optional<WallTime> deadline =
        minutes ? std::optional<WallTime>(start + fromMinutes(*minutes)) : std::nullopt;
    WorkSession session(start, QStringLiteral("While ") + name + QStringLiteral(" runs"),
                        SessionCondition::process(std::move(process), name, deadline));
    const std::optional<QUrl> noDownload;
    co_await completeStart(std::move(session), minutes, noDownload, 0);
}

// The part of a start that every kind of manual session shares: setup, a second look at the
// machine and at the session after it, and the lease. A session with `minutes` gets its deadline
// anew from the second start, so that setup time does not count against it; a download is
// looked at again.
QCoro::Task<void> SessionModel::completeStart(WorkSession session, std::optional<double> minutes,
                                              std::optional<QUrl> download, double quiet) {
    std::exception_ptr failure;
    try {
        co_await installIfNeeded();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await failStart(failure);
        co_return;
    }

    // Setup may have taken long (an administrator prompt): look at the machine again.
    if (co_await batteryRefusesStart(QStringLiteral("Battery cutoff reached during setup. Plug in before starting.")))
        co_return;

    const WallTime secondStart = m_clock->now();
    const QString sessionTitle = session.title;
    if (minutes) {
        const WallTime deadline = secondStart + fromMinutes(*minutes);
        if (auto *process = session.condition.as<SessionCondition::Process>()) {
            SessionCondition::Process renewed = *process;
            renewed.deadline = deadline;
            session = WorkSession(secondStart, sessionTitle, std::move(renewed));
        } else {
            session = WorkSession(secondStart, sessionTitle, SessionCondition::deadline(deadline));
        }
    }
    if (auto ending = session.completed(m_monitor->snapshot(), secondStart)) {
        setMessage(*ending);
        finishCommand();
        co_return;
    }
    if (download) {
        const DownloadObservation again = co_await lookAt(*download);
        if (!again.isFile()) {
            setMessage(QStringLiteral("The download file disappeared or became unreadable during setup."));
            finishCommand();
            co_return;
        }
        session = WorkSession(secondStart, sessionTitle,
                              SessionCondition::download(*download, DownloadTracker(again, secondStart, quiet)));
    }

    std::optional<SleepState> state;
    try {
        state = co_await m_controller->setAwake(true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await failStart(failure);
        co_return;
    }

    setSystemState(state);
    setManualSession(std::move(session));
    setOwnsLease(true);
    const WallTime leaseTaken = m_clock->now();
    m_lastLeaseRenewal = leaseTaken;
    setNow(leaseTaken);
    // The loop looks at a download at its next tick and is not held back by an earlier failure.
    m_lastDownloadRefresh = WallTime::min();
    m_retryAfter = WallTime::min();
    applySessionOptions();
    setNotice(QStringLiteral("Session started."));
    finishCommand();
}

// A setup or lease failure of a start; a session that was running before is left running.
QCoro::Task<void> SessionModel::failStart(std::exception_ptr failure) {
    setMessage(describe(failure));
    co_await followStateAfterFailure();
    finishCommand();
}

QCoro::Task<void> SessionModel::stopAll() {
    co_await waitOutBackgroundWork();
    if (m_isBusy || m_lifecycleSuspended) co_return;
    setIsBusy(true);
    setMessage(std::nullopt);
    setManualSession(std::nullopt);

    WorkPreferences paused = m_preferences;
    paused.automaticEnabled = false;
    setPreferences(std::move(paused));
    setActiveTriggers({});
    m_screen->stop();
    m_drives->stop();

    std::exception_ptr failure;
    // Sleep can only be given back through the helper.
    if (m_systemState == SleepState::awake && !m_helperReady) {
        try {
            co_await installIfNeeded();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!failure) {
        try {
            const SleepState state = co_await m_controller->setAwake(false);
            setSystemState(state);
            setOwnsLease(false);
            setNotice(stoppedNotice);
            finishCommand();
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
    }

    co_await readStateAfterFailure();
    if (m_systemState == SleepState::normal) {
        // The goal is reached anyway.
        setOwnsLease(false);
        setMessage(std::nullopt);
        setNotice(stoppedNotice);
    } else {
        setMessage(QStringLiteral("Could not restore sleep: ") + describe(failure));
    }
    finishCommand();
}

QCoro::Task<void> SessionModel::toggleSession() {
    if (!isActive() && m_systemState != SleepState::awake) {
        co_await startSession(SessionMode::indefinite, 60, m_clock->now() + oneHour, QString(), std::nullopt, 2);
    } else {
        co_await stopAll();
    }
}

QCoro::Task<void> SessionModel::setAutomatic(bool on) {
    co_await waitOutBackgroundWork();
    if (m_isBusy || m_lifecycleSuspended) co_return;
    if (on) {
        co_await setUpHelper();
        if (!m_helperReady) co_return;
    }
    WorkPreferences changed = m_preferences;
    changed.automaticEnabled = on;
    setPreferences(std::move(changed));
    updateBatteryAndTriggers();
    m_retryAfter = WallTime::min();
    co_await reconcile();
    callDidChange();
}

void SessionModel::addTrigger(AwakeTrigger rule) {
    for (const AwakeTrigger &existing : m_preferences.triggers) {
        if (existing.kind == rule.kind && existing.value == rule.value && existing.threshold == rule.threshold) return;
    }
    WorkPreferences changed = m_preferences;
    changed.triggers.append(std::move(rule));
    setPreferences(std::move(changed));
}

// --- Helper setup, quit, uninstall ---

QCoro::Task<void> SessionModel::installIfNeeded() {
    if (co_await m_controller->helperIsAvailable()) {
        setHelperReady(true);
        co_return;
    }
    setHelperReady(false);
    co_await m_installer->install();
    // A QCoro task cannot be cancelled, so the waits below always run to their end.
    for (int check = 0; check < availabilityChecks; ++check) {
        if (co_await m_controller->helperIsAvailable()) {
            setHelperReady(true);
            co_return;
        }
        co_await m_pause(availabilityWait);
    }
    throw HelperInstallationError::failed(QStringLiteral("The helper did not start. Try Set Up Helper again."));
}

QCoro::Task<void> SessionModel::setUpHelper() {
    co_await waitOutBackgroundWork();
    if (m_isBusy || m_lifecycleSuspended) co_return;
    setIsBusy(true);
    setMessage(std::nullopt);
    std::exception_ptr failure;
    try {
        co_await installIfNeeded();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        m_retryAfter = WallTime::min();
        setNotice(QStringLiteral("Setup complete. Your switches are ready."));
    } else {
        setMessage(describe(failure));
    }
    finishCommand();
}

QCoro::Task<bool> SessionModel::prepareToQuit() {
    co_await waitOutBackgroundWork();
    if (m_isBusy) co_return false;
    m_lifecycleSuspended = true;
    setIsBusy(true);
    setCleanupWarning(std::nullopt);
    m_screen->stop();
    m_drives->stop();

    if (m_ownsLease) {
        std::exception_ptr failure;
        try {
            const SleepState state = co_await m_controller->setAwake(false);
            setSystemState(state);
            setOwnsLease(false);
            setManualSession(std::nullopt);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            co_await readStateAfterFailure();
            if (m_systemState == SleepState::normal) {
                setOwnsLease(false);
                setManualSession(std::nullopt);
                setMessage(std::nullopt);
            } else {
                setMessage(QStringLiteral("Could not end the session: ") + describe(failure));
                m_lifecycleSuspended = false;  // the application stays: the loop goes on
                if (isActive()) applySessionOptions();
                setIsBusy(false);
                co_return false;
            }
        }
    }

    if (!co_await m_drives->finishPendingWork(pendingDriveWorkLimit)) setCleanupWarning(driveCleanupWarning);
    setIsBusy(false);
    co_return true;  // still suspended: the application terminates now
}

QCoro::Task<bool> SessionModel::uninstall() {
    co_await waitOutBackgroundWork();
    if (m_isBusy) co_return false;
    m_lifecycleSuspended = true;
    setIsBusy(true);
    setMessage(std::nullopt);
    setCleanupWarning(std::nullopt);
    m_screen->stop();
    m_drives->stop();

    std::exception_ptr failure;
    try {
        co_await m_installer->uninstall();
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        // The script restored normal sleep before removing the helper.
        setOwnsLease(false);
        setHelperReady(false);
        setSystemState(SleepState::normal);
        removeWorkPreferences(*m_defaults);
        m_state->removeObject(QString::fromLatin1(leaseHeldKey));
        if (!co_await m_drives->finishPendingWork(pendingDriveWorkLimit)) setCleanupWarning(driveCleanupWarning);
        setIsBusy(false);
        callDidChange();
        co_return true;  // still suspended: the application removes itself and terminates
    }

    setMessage(describe(failure));
    m_lifecycleSuspended = false;
    co_await readStateAfterFailure();
    if (m_systemState == SleepState::normal) setOwnsLease(false);
    if (isActive()) applySessionOptions();
    setIsBusy(false);
    callDidChange();
    co_return false;
}

}  // namespace nocturo
