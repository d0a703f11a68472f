#pragma once

#include "session/awake_trigger.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <utility>

namespace nocturo {

// The user's persisted preferences. Built fresh it holds the defaults.
struct WorkPreferences {
    bool automaticEnabled = false;
    QList<AwakeTrigger> triggers;
    bool batteryCutoffEnabled = true;
    std::int64_t batteryCutoffPercent = 15;  // 5 to 50 once read from storage
    bool keepScreenActive = false;
    bool keepDrivesActive = false;
    QStringList drivePaths;                   // mount paths, in the user's order
    QMap<QString, QString> driveIdentifiers;  // mount path -> volume identifier when selected
    bool showCountdown = true;

    WorkPreferences() = default;
    WorkPreferences(bool automaticEnabled, QList<AwakeTrigger> triggers, bool batteryCutoffEnabled,
                    std::int64_t batteryCutoffPercent, bool keepScreenActive, bool keepDrivesActive,
                    QStringList drivePaths, QMap<QString, QString> driveIdentifiers, bool showCountdown)
        : automaticEnabled(automaticEnabled), triggers(std::move(triggers)),
          batteryCutoffEnabled(batteryCutoffEnabled), batteryCutoffPercent(batteryCutoffPercent),
          keepScreenActive(keepScreenActive), keepDrivesActive(keepDrivesActive),
          drivePaths(std::move(drivePaths)), driveIdentifiers(std::move(driveIdentifiers)),
          showCountdown(showCountdown) {}
    // The same, with the cutoff at 15 and no drive identifiers.
    WorkPreferences(bool automaticEnabled, QList<AwakeTrigger> triggers, bool batteryCutoffEnabled,
                    bool keepScreenActive, bool keepDrivesActive, QStringList drivePaths, bool showCountdown)
        : WorkPreferences(automaticEnabled, std::move(triggers), batteryCutoffEnabled, 15, keepScreenActive,
                          keepDrivesActive, std::move(drivePaths), {}, showCountdown) {}

    bool operator==(const WorkPreferences &) const = default;
};

}  // namespace nocturo
