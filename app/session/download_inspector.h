#pragma once

#include "session/download_observation.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <functional>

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
// A folder is the sum over all its entries, symbolic links not followed (at no level, also when a
// folder is swapped for a link while the look runs), and is as new as the newest of itself and its
// entries. `afterListing`, when given, runs after each folder was read to its end, with its depth
// below the target (0 for the target itself): tests change the tree there.
DownloadObservation inspect(const QString &path, const std::function<void(int depth)> &afterListing = {});

}  // namespace nocturo::DownloadInspector
