#pragma once

#include <QString>

#include <array>
#include <optional>

namespace nocturo {

// The five kinds of manual session, in the order they are offered to the user.
enum class SessionMode { indefinite, duration, until, application, download };

// The raw value is the user-visible title and also the mode's identity.
QString rawValue(SessionMode mode);
inline QString title(SessionMode mode) { return rawValue(mode); }
inline QString id(SessionMode mode) { return rawValue(mode); }

// Exactly one of the five titles (case-sensitive), or nothing.
std::optional<SessionMode> sessionModeFromRawValue(const QString &raw);

inline constexpr std::array<SessionMode, 5> allSessionModes{
    SessionMode::indefinite, SessionMode::duration, SessionMode::until, SessionMode::application,
    SessionMode::download};

}  // namespace nocturo
