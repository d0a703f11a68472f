#include "screen/dbus_call.h"
#include "screen/screen_awake_error.h"
#include "screen/system_screen_awake_assertions.h"
#include "support/wayland_session.h"
#include "support/xdg_portal.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>

#include <cerrno>
#include <optional>

namespace nocturo {

namespace {

const QString assertionName = QStringLiteral("Nocturo: keep the screen active during work");
const QString applicationName = QStringLiteral("Nocturo");

// The freedesktop name first (KDE, GNOME, LXQt; older KDE only answers on /ScreenSaver), then
// Xfce's own name with the same methods.
const SystemScreenAwakeAssertions::Service inhibitServices[] = {
    {QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
     QStringLiteral("org.freedesktop.ScreenSaver")},
    {QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/ScreenSaver"),
     QStringLiteral("org.freedesktop.ScreenSaver")},
    {QStringLiteral("org.xfce.ScreenSaver"), QStringLiteral("/org/xfce/ScreenSaver"),
     QStringLiteral("org.xfce.ScreenSaver")},
};

const SystemScreenAwakeAssertions::Service activityServices[] = {
    inhibitServices[0],
    inhibitServices[2],
    {QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("/org/gnome/ScreenSaver"),
     QStringLiteral("org.gnome.ScreenSaver")},
};

QDBusMessage callService(const QDBusConnection &bus, const SystemScreenAwakeAssertions::Service &service,
                         const QString &method, const QList<QVariant> &arguments = {}) {
    return dbus::call(bus, service.name, service.path, service.interface, method, arguments);
}

// Every 20 seconds: a desktop that has no such service running must not have one started for it
// by bus activation (a screen saver daemon of another desktop, say).
QDBusMessage reportActivityTo(const QDBusConnection &bus, const SystemScreenAwakeAssertions::Service &service) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(service.name, service.path, service.interface, QStringLiteral("SimulateUserActivity"));
    message.setAutoStartService(false);
    return bus.call(message, QDBus::Block, dbus::callTimeoutMs);
}

const QString portalInhibitInterface = QStringLiteral("org.freedesktop.portal.Inhibit");
// The portal's Inhibit flags: 8 is "idle" (the screen blanking and the idle lock).
constexpr std::uint32_t portalInhibitIdle = 8;

bool nameHasOwner(const QDBusConnection &bus, const QString &name) {
    const QDBusMessage reply = dbus::call(bus, QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                          QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"), {name});
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().constFirst().toBool();
}

}  // namespace

SystemScreenAwakeAssertions::~SystemScreenAwakeAssertions() {
    // The services drop a cookie when our connection closes, but the connection outlives this
    // object, so give back whatever is still held.
    while (!held.empty()) release(held.begin()->first);
    while (!heldByPortal.empty()) release(heldByPortal.begin()->first);
}

std::uint32_t SystemScreenAwakeAssertions::createDisplayAssertion() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) throw ScreenAwakeError::assertionFailed(dbus::statusOf(bus.lastError()));
    for (const Service &service : inhibitServices) {
        const QDBusMessage reply = callService(bus, service, QStringLiteral("Inhibit"), {applicationName, assertionName});
        if (reply.type() == QDBusMessage::ReplyMessage) {
            const QList<QVariant> arguments = reply.arguments();
            if (arguments.size() != 1 || arguments.constFirst().metaType() != QMetaType::fromType<uint>())
                throw ScreenAwakeError::assertionFailed(-EBADMSG);
            const std::uint32_t cookie = arguments.constFirst().toUInt();
            held[cookie] = service;
            return cookie;
        }
        const QDBusError error(reply);
        if (!dbus::isMissing(error)) throw ScreenAwakeError::assertionFailed(dbus::statusOf(error));
    }
    return inhibitThroughPortal(bus);
}

std::uint32_t SystemScreenAwakeAssertions::inhibitThroughPortal(const QDBusConnection &bus) {
    // The inhibition is the Request object itself: it holds until we close it (or disconnect), so
    // its Response, if one ever comes, is not waited for.
    const QDBusMessage reply =
        dbus::call(bus, QString::fromLatin1(portal::service), QString::fromLatin1(portal::objectPath),
                   portalInhibitInterface, QStringLiteral("Inhibit"),
                   {QString(), portalInhibitIdle,
                    QVariantMap{{QStringLiteral("handle_token"), portal::newToken(QStringLiteral("inhibit"))},
                                {QStringLiteral("reason"), assertionName}}});
    if (reply.type() != QDBusMessage::ReplyMessage) {
        const QDBusError error(reply);
        // Neither a screen saver service nor the portal: this desktop has no way to hold the
        // display awake that the application can use.
        if (dbus::isMissing(error)) throw ScreenAwakeError::activityUnavailable();
        throw ScreenAwakeError::assertionFailed(dbus::statusOf(error));
    }
    const QList<QVariant> arguments = reply.arguments();
    if (arguments.size() != 1 || arguments.constFirst().metaType() != QMetaType::fromType<QDBusObjectPath>())
        throw ScreenAwakeError::assertionFailed(-EBADMSG);
    do {
        ++lastPortalId;
    } while (lastPortalId == 0 || held.count(lastPortalId) != 0 || heldByPortal.count(lastPortalId) != 0);
    heldByPortal[lastPortalId] = arguments.constFirst().value<QDBusObjectPath>().path();
    return lastPortalId;
}

void SystemScreenAwakeAssertions::reportUserActivity() {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        for (const Service &service : activityServices) {
            const QDBusMessage reply = reportActivityTo(bus, service);
            if (reply.type() == QDBusMessage::ReplyMessage) return;
            const QDBusError error(reply);
            if (!dbus::isMissing(error) && error.type() != QDBusError::NotSupported)
                throw ScreenAwakeError::activityFailed(dbus::statusOf(error));
        }
        // GNOME refuses SimulateUserActivity, but its Inhibit already holds off idle dimming and
        // the idle lock, so a held cookie is the activity report there.
        if (!held.empty() && nameHasOwner(bus, QStringLiteral("org.gnome.ScreenSaver"))) return;
        // The portal's idle inhibition covers the idle lock as well.
        if (!heldByPortal.empty()) return;
    }
    if (!isWaylandSession() && x11.reset()) return;
    throw ScreenAwakeError::activityUnavailable();
}

void SystemScreenAwakeAssertions::release(std::uint32_t id) noexcept {
    if (const auto byPortal = heldByPortal.find(id); byPortal != heldByPortal.end()) {
        const QString request = byPortal->second;
        heldByPortal.erase(byPortal);
        if (QCoreApplication::instance() == nullptr) return;
        const QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) return;
        // The portal also ends the inhibition when our connection closes.
        dbus::call(bus, QString::fromLatin1(portal::service), request, QString::fromLatin1(portal::requestInterface),
                   QStringLiteral("Close"));
        return;
    }
    const auto found = held.find(id);
    if (found == held.end()) return;
    const Service service = found->second;
    held.erase(found);
    if (QCoreApplication::instance() == nullptr) return;
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Nothing to do about a refusal: the service also drops the cookie when we disconnect.
    QDBusMessage message = QDBusMessage::createMethodCall(service.name, service.path, service.interface,
                                                          QStringLiteral("UnInhibit"));
    message.setArguments({id});
    bus.call(message, QDBus::Block, dbus::callTimeoutMs);
}

}  // namespace nocturo
