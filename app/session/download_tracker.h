#pragma once

#include "session/download_observation.h"
#include "support/wall_clock.h"

#include <QString>

#include <optional>

namespace nocturo {

// The quiet-period state of one download session: the session ends once the target has stayed
// unchanged for quietPeriod seconds.
struct DownloadTracker {
    WallTime lastChange;                   // the last change, or the last unreadable look
    DownloadObservation lastObservation;   // the last file observation that differed, or the first
    double quietPeriod;                    // seconds, fixed at creation

    DownloadTracker(DownloadObservation initial, WallTime now, double quietPeriod);

    // Takes the next look; gives the message that ends the session, or nothing.
    std::optional<QString> update(const DownloadObservation &observation, WallTime now);

    bool operator==(const DownloadTracker &) const = default;
};

}  // namespace nocturo
