#pragma once

#include "session/work_preferences.h"
#include "support/defaults_storing.h"

namespace nocturo {

// The key of the preferences' data value in the user defaults.
inline constexpr char workPreferencesKey[] = "workPreferences.v2";

// The stored preferences, normalised; the defaults when there are none or they cannot be read.
// Never writes: a record that is rejected stays as it was, and a normalised one reaches storage
// only with the next save.
WorkPreferences loadWorkPreferences(const DefaultsStoring &defaults);

// Stores the whole record. A record that cannot be encoded is skipped and the stored data kept;
// nothing is reported either way. Returns whether new data reached storage.
bool saveWorkPreferences(DefaultsStoring &defaults, const WorkPreferences &preferences);

// Removes the stored preferences (uninstall).
bool removeWorkPreferences(DefaultsStoring &defaults);

}  // namespace nocturo
