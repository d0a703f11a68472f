/*
 * Binds global shortcuts through a chain of D-Bus calls and signals, with m_stage telling which
 * answer is awaited. registerHotKey() collects definitions and queues one bindRegistered(), which
 * sends CreateSession; requestAnswered() then sends BindShortcuts for the session it was given. A
 * press is matched against that session before the installed action runs. A refusal or a closed
 * session ends in fail(), which clears everything and then tells the late failure handler.
 * removeAll() raises m_generation, so queued work and call replies from an earlier round do
 * nothing.
 */
#include "automation/portal_hot_key_registration.h"

#include "automation/automation_interface_error.h"
#include "support/xdg_portal.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QMetaObject>

namespace nocturo {

namespace {

const QString globalShortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

// One entry of BindShortcuts' a(sa{sv}): the shortcut's id and what the portal shows for it.
struct PortalShortcut {
    QString id;
    QVariantMap information;
};

// Qt derives the D-Bus signature from what is written here, so the structure and its field order
// must stay (sa{sv}), and the reading operator must mirror it.
QDBusArgument &operator<<(QDBusArgument &argument, const PortalShortcut &shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.information;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, PortalShortcut &shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.information;
    argument.endStructure();
    return argument;
}

// Read in both directions: shortcutId() goes from identifier to id, shortcutActivated() from id
// back to identifier. A new entry in ShortcutDefinition::defaults() needs a row here with the same
// identifier, or its press is not delivered.
struct ShortcutName {
    std::uint32_t identifier;
    const char *id;
    const char *description;
};
constexpr ShortcutName shortcutNames[] = {
    {1, "toggle-session", "Toggle session"},
    {2, "toggle-screen", "Toggle screen option"},
    {3, "stop-all", "Stop everything"},
};

// A session handle comes as an object path, or as a string in portals older than the documents.
QString pathOf(const QVariant &value) {
    // Unwraps nested D-Bus variants until a plain value is left. An invalid QVariant ends as an
    // empty string, which requestAnswered() treats as a missing session handle.
    if (value.canConvert<QDBusVariant>()) return pathOf(value.value<QDBusVariant>().variant());
    if (value.metaType() == QMetaType::fromType<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
    return value.toString();
}

}  // namespace

}  // namespace nocturo

// The macro has to stand at global scope and ahead of the first use of the type in a QVariant,
// which is why the namespace is closed and reopened around it.
Q_DECLARE_METATYPE(nocturo::PortalShortcut)

namespace nocturo {

PortalHotKeyRegistration::PortalHotKeyRegistration(std::optional<QDBusConnection> bus) : m_bus(std::move(bus)) {
    qDBusRegisterMetaType<PortalShortcut>();
    // The list needs its own registration, since BindShortcuts passes the shortcuts as one list
    // argument.
    qDBusRegisterMetaType<QList<PortalShortcut>>();
}

PortalHotKeyRegistration::~PortalHotKeyRegistration() {
    removeAll();
}

QDBusConnection PortalHotKeyRegistration::bus() const {
    return m_bus.value_or(QDBusConnection::sessionBus());
}

QString PortalHotKeyRegistration::shortcutId(std::uint32_t identifier) {
    for (const ShortcutName &name : shortcutNames)
        if (name.identifier == identifier) return QString::fromLatin1(name.id);
    // An identifier outside the table still gets a distinct id: 7 gives "shortcut-7".
    return QStringLiteral("shortcut-%1").arg(identifier);
}

QString PortalHotKeyRegistration::shortcutDescription(std::uint32_t identifier) {
    for (const ShortcutName &name : shortcutNames)
        if (name.identifier == identifier) return QString::fromLatin1(name.description);
    return shortcutId(identifier);
}

// Modifiers come first in a fixed order, the key last. For key code 0 and mask 0x1900 (0x1000 +
// 0x800 + 0x100), the parts are CTRL, ALT, LOGO and a, joined to "CTRL+ALT+LOGO+a".
QString PortalHotKeyRegistration::preferredTrigger(const ShortcutDefinition &definition) {
    QStringList parts;
    if ((definition.modifiers & carbonShiftKey) != 0) parts.append(QStringLiteral("SHIFT"));
    if ((definition.modifiers & carbonControlKey) != 0) parts.append(QStringLiteral("CTRL"));
    if ((definition.modifiers & carbonOptionKey) != 0) parts.append(QStringLiteral("ALT"));
    if ((definition.modifiers & carbonCommandKey) != 0) parts.append(QStringLiteral("LOGO"));
    switch (definition.keyCode) {
        case macKeyCodeA: parts.append(QStringLiteral("a")); break;
        case macKeyCodeS: parts.append(QStringLiteral("s")); break;
        case macKeyCodeD: parts.append(QStringLiteral("d")); break;
        // An unknown key discards the modifiers collected so far. The caller then leaves out
        // preferred_trigger, so the shortcut is still offered, only without a suggested key.
        default: return {};
    }
    return parts.join(QLatin1Char('+'));
}

void PortalHotKeyRegistration::install(std::function<void(std::uint32_t identifier)> action) {
    // A repeated install starts from nothing: the old session, signal connections and action go
    // first, and stay gone if one of the checks below throws.
    removeAll();
    QDBusConnection connection = bus();
    if (!connection.isConnected()) throw AutomationInterfaceError::noGlobalShortcuts();
    // A portal without a GlobalShortcuts backend (GNOME 43, wlroots desktops) does not export the
    // interface at all, so reading its version tells whether the desktop offers it.
    QDBusMessage get = QDBusMessage::createMethodCall(QString::fromLatin1(portal::service),
                                                      QString::fromLatin1(portal::objectPath),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get.setArguments({globalShortcutsInterface, QStringLiteral("version")});
    // Waits up to five seconds on the GUI thread. A timeout counts as a missing interface, just
    // like an error reply.
    if (connection.call(get, QDBus::Block, 5000).type() != QDBusMessage::ReplyMessage)
        throw AutomationInterfaceError::noGlobalShortcuts();
    connection.connect(QString::fromLatin1(portal::service), QString::fromLatin1(portal::objectPath),
                       globalShortcutsInterface, QStringLiteral("Activated"), this,
                       SLOT(shortcutActivated(QDBusMessage)));
    // Stored only after the checks, so a failed install leaves no action behind and
    // registerHotKey() keeps refusing.
    m_action = std::move(action);
    m_handlerInstalled = true;
}

void PortalHotKeyRegistration::registerHotKey(const ShortcutDefinition &definition) {
    if (!m_handlerInstalled) throw AutomationInterfaceError::unavailable();
    m_registered.push_back(definition);
    // Three calls in one pass append three definitions but queue one binding, which sends them
    // together.
    if (m_bindQueued) return;
    m_bindQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this, generation = m_generation] {
            // If removeAll() ran in the meantime, m_bindQueued may already belong to a newer
            // queued call, so a stale one must leave it untouched.
            if (generation != m_generation) return;
            m_bindQueued = false;
            bindRegistered();
        },
        Qt::QueuedConnection);
}

void PortalHotKeyRegistration::setLateFailureHandler(std::function<void(const AutomationInterfaceError &)> handler) {
    m_lateFailure = std::move(handler);
}

void PortalHotKeyRegistration::bindRegistered() {
    // Only an idle object opens a session, so a later pass does not start a second one beside the
    // first.
    if (m_registered.empty() || m_stage != Stage::idle) return;
    m_stage = Stage::creatingSession;
    // This token names the session; the handle_token that sendRequest() adds names the request.
    sendRequest(QStringLiteral("CreateSession"), {},
                {{QStringLiteral("session_handle_token"), portal::newToken(QStringLiteral("shortcuts"))}});
}

void PortalHotKeyRegistration::sendRequest(const QString &method, QList<QVariant> arguments, QVariantMap options) {
    QDBusConnection connection = bus();
    const QString token = portal::newToken(QStringLiteral("request"));
    options.insert(QStringLiteral("handle_token"), token);
    // Subscribes before the call goes out, at the path that follows from the token. Otherwise a
    // quick Response could be sent before anyone listens.
    watchRequest(portal::handlePath(connection, QStringLiteral("request"), token));
    // The portal's methods take the options map as their last argument, so it is appended after
    // the method's own.
    arguments.append(options);
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(portal::service),
                                                       QString::fromLatin1(portal::objectPath),
                                                       globalShortcutsInterface, method);
    call.setArguments(arguments);
    auto *watcher = new QDBusPendingCallWatcher(connection.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, generation = m_generation] {
                watcher->deleteLater();
                // A reply from before the last removeAll() must neither fail the new round nor
                // redirect its request watch.
                if (generation != m_generation) return;
                const QDBusMessage reply = watcher->reply();
                if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return fail();
                // Portals before version 0.9 chose the path themselves.
                const QString path = pathOf(reply.arguments().constFirst());
                if (!path.isEmpty() && path != m_requestPath) watchRequest(path);
            });
}

void PortalHotKeyRegistration::watchRequest(const QString &path) {
    // One request is watched at a time, so the former subscription ends before its path is
    // overwritten.
    unwatchRequest();
    m_requestPath = path;
    bus().connect(QString::fromLatin1(portal::service), path, QString::fromLatin1(portal::requestInterface),
                  QStringLiteral("Response"), this, SLOT(requestAnswered(QDBusMessage)));
}

void PortalHotKeyRegistration::unwatchRequest() {
    if (m_requestPath.isEmpty()) return;
    // The arguments must equal those of the connect in watchRequest(), or the subscription stays.
    bus().disconnect(QString::fromLatin1(portal::service), m_requestPath, QString::fromLatin1(portal::requestInterface),
                     QStringLiteral("Response"), this, SLOT(requestAnswered(QDBusMessage)));
    m_requestPath.clear();
}

void PortalHotKeyRegistration::requestAnswered(const QDBusMessage &message) {
    if (message.path() != m_requestPath) return;
    // Must come before the next sendRequest(), which stores a new path in m_requestPath.
    unwatchRequest();
    const QList<QVariant> arguments = message.arguments();
    // Response code 0 means success; any other code, such as the user's cancelling, ends the whole
    // registration.
    if (arguments.size() < 2 || arguments[0].toUInt() != 0) return fail();
    const QVariantMap results = qdbus_cast<QVariantMap>(arguments[1]);
    if (m_stage == Stage::creatingSession) {
        m_sessionPath = pathOf(results.value(QStringLiteral("session_handle")));
        if (m_sessionPath.isEmpty()) return fail();
        // Listening starts before BindShortcuts is sent, so a session that ends while the user is
        // still being asked is reported too.
        bus().connect(QString::fromLatin1(portal::service), m_sessionPath, QString::fromLatin1(portal::sessionInterface),
                      QStringLiteral("Closed"), this, SLOT(sessionClosed(QDBusMessage)));
        QList<PortalShortcut> shortcuts;
        // The list is read only now, so definitions added while the session was being created are
        // included.
        for (const ShortcutDefinition &definition : m_registered) {
            QVariantMap information{{QStringLiteral("description"), shortcutDescription(definition.identifier)}};
            if (const QString trigger = preferredTrigger(definition); !trigger.isEmpty())
                information.insert(QStringLiteral("preferred_trigger"), trigger);
            shortcuts.append({shortcutId(definition.identifier), information});
        }
        m_stage = Stage::binding;
        sendRequest(QStringLiteral("BindShortcuts"),
                    {QVariant::fromValue(QDBusObjectPath(m_sessionPath)), QVariant::fromValue(shortcuts), QString()},
                    {});
    } else if (m_stage == Stage::binding) {
        m_stage = Stage::bound;
    }
}

void PortalHotKeyRegistration::shortcutActivated(const QDBusMessage &message) {
    const QList<QVariant> arguments = message.arguments();
    // Before a session exists, and for a session other than ours, the signal is ignored.
    if (arguments.size() < 2 || m_sessionPath.isEmpty() || pathOf(arguments[0]) != m_sessionPath) return;
    const QString id = arguments[1].toString();
    for (const ShortcutName &name : shortcutNames) {
        if (id != QLatin1String(name.id)) continue;
        // A copy: the action may stop the shortcuts, which drops it.
        const std::function<void(std::uint32_t)> action = m_action;
        if (action) action(name.identifier);
        return;
    }
}

void PortalHotKeyRegistration::sessionClosed(const QDBusMessage &message) {
    // Reached only when the portal ends the session: removeAll() disconnects this slot before it
    // asks for a close itself.
    if (message.path() == m_sessionPath) fail();
}

void PortalHotKeyRegistration::fail() {
    // Copied so that the handler may replace itself while running. It is called after removeAll(),
    // so that a new install() made from it is not wiped again.
    const std::function<void(const AutomationInterfaceError &)> handler = m_lateFailure;
    removeAll();
    if (handler) handler(AutomationInterfaceError::noGlobalShortcuts());
}

void PortalHotKeyRegistration::removeAll() noexcept {
    // Comes first, so that anything still queued or awaited counts as stale from here on.
    ++m_generation;
    m_bindQueued = false;
    if (QCoreApplication::instance() == nullptr) {
        // Past the application's end the bus is gone, and with it the portal's session.
        m_requestPath.clear();
        // With both paths empty, unwatchRequest() and the session block below do nothing.
        m_sessionPath.clear();
    }
    unwatchRequest();
    QDBusConnection connection = bus();
    if (m_handlerInstalled)
        connection.disconnect(QString::fromLatin1(portal::service), QString::fromLatin1(portal::objectPath),
                              globalShortcutsInterface, QStringLiteral("Activated"), this,
                              SLOT(shortcutActivated(QDBusMessage)));
    if (!m_sessionPath.isEmpty()) {
        // Disconnected before the Close call, so that our own closing does not come back as a
        // failure.
        connection.disconnect(QString::fromLatin1(portal::service), m_sessionPath,
                              QString::fromLatin1(portal::sessionInterface), QStringLiteral("Closed"), this,
                              SLOT(sessionClosed(QDBusMessage)));
        // The portal also ends the session when our connection closes; no answer is awaited.
        connection.call(QDBusMessage::createMethodCall(QString::fromLatin1(portal::service), m_sessionPath,
                                                       QString::fromLatin1(portal::sessionInterface),
                                                       QStringLiteral("Close")),
                        QDBus::NoBlock);
        m_sessionPath.clear();
    }
    // The late failure handler is not reset with the rest: it outlives removeAll() and so also the
    // one inside install().
    m_registered.clear();
    m_stage = Stage::idle;
    m_handlerInstalled = false;
    m_action = nullptr;
}

}  // namespace nocturo
