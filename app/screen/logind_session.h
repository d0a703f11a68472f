#pragma once

#include <QDBusConnection>
#include <QString>

#include <optional>

namespace nocturo::logind {

inline const QString service = QStringLiteral("org.freedesktop.login1");
inline const QString managerPath = QStringLiteral("/org/freedesktop/login1");
inline const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
inline const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");

// The object path of this login session. logind resolves ".../session/auto" to the caller's session
// (or the user's display session for programs started outside one), but never sends signals on
// that path, so the real one is looked up through the session's Id.
std::optional<QString> currentSessionPath(const QDBusConnection &systemBus);

}  // namespace nocturo::logind
