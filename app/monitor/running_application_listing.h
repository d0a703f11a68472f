#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace nocturo {

// One running application as the platform lists it, before the monitor's filtering.
struct RunningApplicationInfo {
    bool isTerminated = false;
    std::optional<QString> bundleIdentifier;
    std::optional<QString> localizedName;

    bool operator==(const RunningApplicationInfo &) const = default;
};

class RunningApplicationListing {
public:
    virtual ~RunningApplicationListing() = default;
    // In the platform's order; the first of several entries for one identifier is the one shown.
    virtual QList<RunningApplicationInfo> runningApplications() = 0;
};

}  // namespace nocturo
