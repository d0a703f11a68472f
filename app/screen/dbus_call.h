#pragma once

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QList>
#include <QString>
#include <QVariant>

#include <cstdint>

namespace nocturo::dbus {

// The application calls these services from the GUI thread and waits for the answer, so every
// call is bounded: a hung service costs at most this long.
inline constexpr int callTimeoutMs = 3000;

// One blocking method call with the bounded time-out; the reply is a reply or an error message.
QDBusMessage call(const QDBusConnection &bus, const QString &service, const QString &path,
                  const QString &interface, const QString &method, const QList<QVariant> &arguments = {});

// The value of one property, or an invalid QVariant when it cannot be read.
QVariant property(const QDBusConnection &bus, const QString &service, const QString &path,
                  const QString &interface, const QString &name);

// A D-Bus error as a status number: the negative errno value sd-bus uses for the same error name
// (so "access denied" is -13 and a time-out -110), -EIO for anything it does not know.
std::int32_t statusOf(const QDBusError &error);

// Whether the error says the service, object or method is simply not there (as opposed to being
// there and failing), so that the caller may try another one.
bool isMissing(const QDBusError &error);

}  // namespace nocturo::dbus
