/*
 * Moves the preferences record between memory and one key of the defaults store, leaving the
 * format to the coding functions.
 */
#include "session/work_preferences_storage.h"

#include "session/work_preferences_coding.h"

namespace nocturo {

WorkPreferences loadWorkPreferences(const DefaultsStoring &defaults) {
    const auto data = defaults.data(QString::fromLatin1(workPreferencesKey));
    if (!data) return WorkPreferences{};
    return readWorkPreferences(*data);
}

bool saveWorkPreferences(DefaultsStoring &defaults, const WorkPreferences &preferences) {
    // Encoded before the store is touched. Values are not normalised here: a cutoff of 80 is
    // stored as 80 and becomes 50 when loaded.
    const auto data = encodeWorkPreferences(preferences);
    if (!data) return false;
    return defaults.setData(QString::fromLatin1(workPreferencesKey), *data);
}

bool removeWorkPreferences(DefaultsStoring &defaults) {
    return defaults.removeObject(QString::fromLatin1(workPreferencesKey));
}

}  // namespace nocturo
