/*
 * Builds the process-unique tokens and the object paths derived from them.
 */
#include "support/xdg_portal.h"

#include <atomic>

namespace nocturo::portal {

QString newToken(const QString &what) {
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("nocturo_%1_%2").arg(what).arg(++counter);
}

QString handlePath(const QDBusConnection &bus, const QString &kind, const QString &token) {
    QString sender = bus.baseService();
    // A unique name such as :1.42 becomes 1_42, since object paths allow neither colons nor dots.
    if (sender.startsWith(QLatin1Char(':'))) sender.remove(0, 1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("%1/%2/%3/%4").arg(QLatin1String(objectPath), kind, sender, token);
}

}  // namespace nocturo::portal
