#include "session/download_tracker.h"

#include <chrono>

namespace nocturo {

DownloadTracker::DownloadTracker(DownloadObservation initial, WallTime now, double quietPeriod)
    : lastChange(now), lastObservation(initial), quietPeriod(quietPeriod) {}

std::optional<QString> DownloadTracker::update(const DownloadObservation &observation, WallTime now) {
    switch (observation.kind()) {
    case DownloadObservation::Kind::missing:
        return QStringLiteral("The download file was renamed or removed.");
    case DownloadObservation::Kind::unreadable:
        // A target that cannot be read is not known to be quiet, so the wait starts over; the
        // stored observation stays so that an identical later look still counts as unchanged.
        lastChange = now;
        return std::nullopt;
    case DownloadObservation::Kind::file:
        break;
    }
    if (observation != lastObservation) {
        lastObservation = observation;
        lastChange = now;
    } else if (now < lastChange) {
        // The clock was set back: the quiet period runs from the new date, as the loop's cadences
        // do, instead of waiting for the old date to come round again.
        lastChange = now;
    }
    const double quietFor = std::chrono::duration<double>(now - lastChange).count();
    if (quietFor >= quietPeriod) return QStringLiteral("The download file stopped changing.");
    return std::nullopt;
}

}  // namespace nocturo
