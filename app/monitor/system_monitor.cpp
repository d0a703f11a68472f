#include "monitor/system_monitor.h"

#include "monitor/mpris_playback_watch.h"
#include "monitor/x11_full_screen_watch.h"

#include "monitor/drm_displays.h"
#include "monitor/linux_running_applications.h"
#include "support/detached.h"

#include <QCollator>
#include <QLocale>
#include <QPointer>
#include <QSet>

#include <algorithm>

namespace nocturo {

namespace {

// Reading a network name needs no permission here (the layer reports "authorized always"), so
// the permission texts of other platforms never appear; a status that is not authorized can only
// come from a stand-in and reads as no access at all.
std::optional<QString> wifiReason(LocationAuthorizationStatus status, const HardwareReading &reading) {
    if (status == LocationAuthorizationStatus::authorizedAlways) return reading.wifiReason;
    return QStringLiteral("Wi-Fi network access is unavailable on this computer.");
}

// The C locale has no collation rules at all (its order is by code point, with numbers as text),
// so there the file browser's order is taken from the neutral English rules instead.
QLocale collationLocale() {
    const QLocale locale;
    return locale.language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates) : locale;
}

}  // namespace

SystemMonitor::Parts SystemMonitor::systemParts() {
    return withSystemReaders({});
}

SystemMonitor::Parts SystemMonitor::withSystemReaders(Parts parts) {
    if (!parts.reader) parts.reader = std::make_unique<HardwareReader>();
    if (!parts.applications) parts.applications = std::make_unique<LinuxRunningApplications>();
    if (!parts.displays) parts.displays = std::make_unique<DrmDisplays>();
    if (!parts.location) parts.location = std::make_unique<AlwaysAuthorizedLocation>();
    if (parts.clock == nullptr) parts.clock = &SystemWallClock::shared();
    if (!parts.media) parts.media = std::make_unique<MprisPlaybackWatch>();
    if (!parts.fullScreen) parts.fullScreen = std::make_unique<X11FullScreenWatch>();
    return parts;
}

SystemMonitor::SystemMonitor(QObject *parent) : SystemMonitor(systemParts(), parent) {}

SystemMonitor::SystemMonitor(Parts parts, QObject *parent)
    : QObject(parent), m_parts(std::move(parts)), m_collator(collationLocale()) {
    // Checked in every build: a test that forgot a part would otherwise read this machine, and a
    // program would fail later, at its first refresh.
    if (!m_parts.reader || !m_parts.applications || !m_parts.displays || !m_parts.location ||
        m_parts.clock == nullptr) {
        qFatal("SystemMonitor: a part is missing; SystemMonitor::withSystemReaders() fills in the machine's own");
    }
    // The file browser's order: the user's locale, case-insensitive, numbers by their value.
    m_collator.setCaseSensitivity(Qt::CaseInsensitive);
    m_collator.setNumericMode(true);
    for (ActivityWatching *watch : {m_parts.media.get(), m_parts.fullScreen.get()}) {
        if (!watch) continue;
        connect(watch, &ActivityWatching::changed, this, [this] {
            takeActivity(m_snapshot);
            emit changed();
            emit activityChanged();
        });
    }
}

void SystemMonitor::setWatching(bool media, bool fullScreen) {
    if (m_parts.media) m_parts.media->setWatching(media);
    if (m_parts.fullScreen) m_parts.fullScreen->setWatching(fullScreen);
}

void SystemMonitor::takeActivity(SystemSnapshot &snapshot) const {
    snapshot.mediaPlaying = m_parts.media ? m_parts.media->state() : std::nullopt;
    snapshot.fullScreenWindow = m_parts.fullScreen ? m_parts.fullScreen->state() : std::nullopt;
}

SystemMonitor::~SystemMonitor() = default;

void SystemMonitor::stop() { ++m_observationGeneration; }

QCoro::Task<void> SystemMonitor::refresh() {
    if (m_refreshing) co_return;
    m_refreshing = true;
    const int generation = m_observationGeneration;
    const LocationAuthorizationStatus status = m_parts.location->authorizationStatus();
    QPointer<SystemMonitor> self(this);

    HardwareReading reading;
    try {
        reading = co_await m_parts.reader->read(status == LocationAuthorizationStatus::authorizedAlways);
    } catch (...) {
        // Readings never fail by design; should one throw all the same, its fields stay unknown
        // rather than leaving `refreshing` set for good.
    }

    if (self.isNull()) co_return;  // the monitor went away while the reading was taken
    if (generation != m_observationGeneration) {
        m_refreshing = false;
        co_return;
    }

    SystemSnapshot next;
    next.timestamp = m_parts.clock->now();
    next.isOnACPower = reading.power.isOnACPower;
    next.batteryPercent = reading.power.batteryPercent;
    next.wifiSSID = reading.ssid;
    next.wifiUnavailableReason = wifiReason(status, reading);
    next.externalDisplayCount = externalDisplayCount();
    next.cpuUsagePercent = reading.cpuUsage;
    next.runningApps = runningApps();
    takeActivity(next);

    m_snapshot = std::move(next);
    emit changed();
    m_refreshing = false;
}

QList<RunningApp> SystemMonitor::runningApps() const {
    QList<RunningApp> apps;
    QSet<QString> seen;
    for (const auto &app : m_parts.applications->runningApplications()) {
        if (app.isTerminated || !app.bundleIdentifier || !app.localizedName || app.bundleIdentifier->isEmpty()) {
            continue;
        }
        if (seen.contains(*app.bundleIdentifier)) continue;  // the first instance listed wins
        seen.insert(*app.bundleIdentifier);
        apps.append({*app.bundleIdentifier, *app.localizedName});
    }
    std::stable_sort(apps.begin(), apps.end(),
                     [&](const RunningApp &a, const RunningApp &b) { return m_collator.compare(a.name, b.name) < 0; });
    return apps;
}

int SystemMonitor::externalDisplayCount() const {
    QSet<QString> seen;
    int count = 0;
    for (const auto &display : m_parts.displays->connectedDisplays()) {
        if (seen.contains(display.identifier)) continue;
        seen.insert(display.identifier);
        if (!display.builtIn) ++count;
    }
    return count;
}

void SystemMonitor::requestWiFiAccess() {
    m_parts.location->requestWhenInUseAuthorization();
    // A QObject cannot be held alive from outside; the refresh simply does not happen if the
    // monitor is destroyed before the task starts.
    startDetached([monitor = QPointer<SystemMonitor>(this)]() -> QCoro::Task<void> {
        if (monitor) co_await monitor->refresh();
    });
}

void SystemMonitor::locationManagerDidChangeAuthorization() {
    startDetached([monitor = QPointer<SystemMonitor>(this)]() -> QCoro::Task<void> {
        if (monitor) co_await monitor->refresh();
    });
}

}  // namespace nocturo
