#pragma once

#include "support/defaults_storing.h"

namespace nocturo {

// "Notify when a session ends by itself": on unless the user turned it off. Kept beside the
// preferences record in the user defaults, as a data value of its own.
inline constexpr const char *notifySessionEndsKey = "notifySessionEnds";

bool notifiesSessionEnds(const DefaultsStoring &defaults);
void setNotifiesSessionEnds(DefaultsStoring &defaults, bool on);

}  // namespace nocturo
