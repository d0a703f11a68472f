/*
 * Wraps blocking D-Bus calls and sorts their errors for callers that try several services in turn.
 * A property read goes through the same call as any other method, so it has the same time limit.
 * Failed calls come back as error messages, not exceptions; the caller builds a QDBusError from
 * one, asks whether the target is merely absent, and otherwise turns it into a status number. No
 * state is kept between calls.
 */
#include "screen/dbus_call.h"

#include <QDBusVariant>

#include <cerrno>

namespace nocturo::dbus {

QDBusMessage call(const QDBusConnection &bus, const QString &service, const QString &path,
                  const QString &interface, const QString &method, const QList<QVariant> &arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    // Block waits without running the event loop, so no other event is handled on this thread
    // meanwhile. Auto-start stays at its default, so the bus may launch an activatable service to
    // answer.
    return bus.call(message, QDBus::Block, callTimeoutMs);
}

QVariant property(const QDBusConnection &bus, const QString &service, const QString &path,
                  const QString &interface, const QString &name) {
    const QDBusMessage reply = call(bus, service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                    QStringLiteral("Get"), {interface, name});
    // A failed call and an empty reply both give an invalid QVariant; the reason is lost here.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    const QVariant value = reply.arguments().constFirst();
    // Get wraps its result in a D-Bus variant; without this step callers would receive the wrapper
    // and conversions to the plain type would fail.
    if (value.canConvert<QDBusVariant>()) return value.value<QDBusVariant>().variant();
    return value;
}

// Matches the full error name, because QDBusError's type has no value for some names listed here.
// Several names share a number, so a status cannot be traced back to one name. For example,
// ServiceUnknown gives -EHOSTUNREACH, which is -113 on Linux.
std::int32_t statusOf(const QDBusError &error) {
    struct Entry {
        const char *name;
        int errorNumber;
    };
    // The error names and numbers of sd-bus's table, so the figures match what systemd tools print.
    static constexpr Entry table[] = {
        {"org.freedesktop.DBus.Error.Failed", EACCES},
        {"org.freedesktop.DBus.Error.NoMemory", ENOMEM},
        {"org.freedesktop.DBus.Error.ServiceUnknown", EHOSTUNREACH},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", ENXIO},
        {"org.freedesktop.DBus.Error.NoReply", ETIMEDOUT},
        {"org.freedesktop.DBus.Error.IOError", EIO},
        {"org.freedesktop.DBus.Error.BadAddress", EADDRNOTAVAIL},
        {"org.freedesktop.DBus.Error.NotSupported", EOPNOTSUPP},
        {"org.freedesktop.DBus.Error.LimitsExceeded", ENOBUFS},
        {"org.freedesktop.DBus.Error.AccessDenied", EACCES},
        {"org.freedesktop.DBus.Error.AuthFailed", EACCES},
        {"org.freedesktop.DBus.Error.NoServer", EHOSTDOWN},
        {"org.freedesktop.DBus.Error.Timeout", ETIMEDOUT},
        {"org.freedesktop.DBus.Error.NoNetwork", ENONET},
        {"org.freedesktop.DBus.Error.AddressInUse", EADDRINUSE},
        {"org.freedesktop.DBus.Error.Disconnected", ECONNRESET},
        {"org.freedesktop.DBus.Error.InvalidArgs", EINVAL},
        {"org.freedesktop.DBus.Error.FileNotFound", ENOENT},
        {"org.freedesktop.DBus.Error.FileExists", EEXIST},
        {"org.freedesktop.DBus.Error.UnknownMethod", EBADR},
        {"org.freedesktop.DBus.Error.UnknownObject", EBADR},
        {"org.freedesktop.DBus.Error.UnknownInterface", EBADR},
        {"org.freedesktop.DBus.Error.UnknownProperty", EBADR},
        {"org.freedesktop.DBus.Error.PropertyReadOnly", EROFS},
        {"org.freedesktop.DBus.Error.UnixProcessIdUnknown", ESRCH},
        {"org.freedesktop.DBus.Error.InvalidSignature", EINVAL},
        {"org.freedesktop.DBus.Error.InconsistentMessage", EBADMSG},
        {"org.freedesktop.DBus.Error.TimedOut", ETIMEDOUT},
        {"org.freedesktop.DBus.Error.MatchRuleNotFound", ENOENT},
        {"org.freedesktop.DBus.Error.MatchRuleInvalid", EINVAL},
        {"org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", EACCES},
    };
    const QString name = error.name();
    for (const Entry &entry : table)
        if (name == QLatin1String(entry.name)) return -entry.errorNumber;
    // An error without a name also ends here, so the result is never 0.
    return -EIO;
}

bool isMissing(const QDBusError &error) {
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
    case QDBusError::UnknownObject:
    case QDBusError::UnknownInterface:
    case QDBusError::UnknownMethod:
        return true;
    default:
        // QDBusError has no type of its own for this name, so it is compared as text. An unknown
        // property does not count as missing, since the object did answer.
        return error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
    }
}

}  // namespace nocturo::dbus
