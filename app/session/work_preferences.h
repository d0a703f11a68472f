#pragma once

#include "session/awake_trigger.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace nocturo {

// The user's persisted preferences. Built fresh it holds the defaults; with designated
// initializers any subset of the nine fields can be given and the others keep their defaults.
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

    bool operator==(const WorkPreferences &) const = default;
};

}  // namespace nocturo
