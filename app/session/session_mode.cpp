/*
 * Turns a session mode into its title and back; the way back searches the same titles, so the two
 * directions cannot disagree.
 */
#include "session/session_mode.h"

namespace nocturo {

QString rawValue(SessionMode mode) {
    switch (mode) {
    case SessionMode::indefinite: return QStringLiteral("Until I stop it");
    case SessionMode::duration: return QStringLiteral("For a duration");
    case SessionMode::until: return QStringLiteral("Until a time");
    case SessionMode::application: return QStringLiteral("While an app runs");
    case SessionMode::download: return QStringLiteral("While a file downloads");
    }
    // Reached only by a value outside the five enumerators, such as a cast integer.
    return {};
}

std::optional<SessionMode> sessionModeFromRawValue(const QString &raw) {
    for (const SessionMode mode : allSessionModes) {
        if (rawValue(mode) == raw) return mode;
    }
    // Empty text ends here too, since no title is empty.
    return std::nullopt;
}

}  // namespace nocturo
