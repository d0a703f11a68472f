#include "notify/notification_preferences.h"

namespace nocturo {

bool notifiesSessionEnds(const DefaultsStoring &defaults) {
    const auto stored = defaults.data(QString::fromLatin1(notifySessionEndsKey));
    return !stored || *stored != "0";
}

void setNotifiesSessionEnds(DefaultsStoring &defaults, bool on) {
    // The default needs no record, so a user who never touched the switch leaves none behind.
    if (on)
        defaults.removeObject(QString::fromLatin1(notifySessionEndsKey));
    else
        defaults.setData(QString::fromLatin1(notifySessionEndsKey), QByteArrayLiteral("0"));
}

}  // namespace nocturo
