#pragma once

// The names every XDG desktop portal call shares. A portal answers a call with the path of a
// Request object and later sends that object's Response(u response, a{sv} results) signal
// (0 success, 1 cancelled by the user, 2 ended otherwise). The path is predictable from the
// caller's unique name and the handle_token it passes, so a caller subscribes to the Response
// before it calls and no answer is lost.

#include <QDBusConnection>
#include <QString>

namespace nocturo::portal {

inline constexpr char service[] = "org.freedesktop.portal.Desktop";
inline constexpr char objectPath[] = "/org/freedesktop/portal/desktop";
inline constexpr char requestInterface[] = "org.freedesktop.portal.Request";
inline constexpr char sessionInterface[] = "org.freedesktop.portal.Session";

// A handle_token no other call of this process has used ("nocturo_<what>_<n>").
QString newToken(const QString &what);
// Where the Request (kind "request") or Session (kind "session") object for `token` appears:
// /org/freedesktop/portal/desktop/<kind>/<caller's unique name without ':' and with '.' as
// '_'>/<token>.
QString handlePath(const QDBusConnection &bus, const QString &kind, const QString &token);

}  // namespace nocturo::portal
