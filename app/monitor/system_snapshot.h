#pragma once

#include "support/wall_clock.h"

#include <QList>
#include <QString>

#include <optional>

namespace nocturo {

struct RunningApp {
    QString bundleIdentifier;  // never empty in a snapshot; the identity
    QString name;              // the localized name

    const QString &id() const { return bundleIdentifier; }
    bool operator==(const RunningApp &) const = default;
};

// One sample of the machine. An absent value means the platform did not tell.
struct SystemSnapshot {
    WallTime timestamp = WallTime::min();  // the distant past until the first refresh
    std::optional<bool> isOnACPower;
    std::optional<int> batteryPercent;
    std::optional<QString> wifiSSID;
    std::optional<QString> wifiUnavailableReason;
    int externalDisplayCount = 0;
    std::optional<double> cpuUsagePercent;
    QList<RunningApp> runningApps;
    // Watched only while a rule needs them (absent otherwise): a media player plays, and the
    // active window is full screen.
    std::optional<bool> mediaPlaying;
    std::optional<bool> fullScreenWindow;

    bool operator==(const SystemSnapshot &) const = default;
};

}  // namespace nocturo
