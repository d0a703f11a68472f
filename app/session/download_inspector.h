#pragma once

#include "session/download_observation.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

namespace nocturo::DownloadInspector {

// A folder is examined up to this many entries; one more and the look is unreadable, so a look
// at a huge folder stays bounded.
inline constexpr int maximumEntries = 20'000;

// One look at the target, done on a low-priority worker thread so the caller (the GUI thread)
// never waits on the file system; resumes on the caller's thread. Every call is an independent
// look of its own.
QCoro::Task<DownloadObservation> observe(QUrl target);

// The look itself, on the calling thread. A target that does not exist, or whose path runs
// through something that is not a folder, is missing; any other failure makes it unreadable.
// A folder is the sum over all its entries, symbolic links not followed, and is as new as the
// newest of itself and its entries.
DownloadObservation inspect(const QString &path);

}  // namespace nocturo::DownloadInspector
