/*
 * Connects the session bus to the application in both directions. Incoming calls reach one of two
 * adaptors on the exported object: the scripting one wraps each call in a script command and
 * returns its text or a D-Bus error, while the application one turns launches and desktop actions
 * into Qt signals. The free functions serve program start: one claims the service name, and the
 * other hands over to the instance that already owns it. Exporting the object and claiming the
 * name are separate steps, and scripts need both to reach the application by name.
 */
#include "automation/dbus_scripting.h"

#include "automation/nocturo_script_command.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>

namespace nocturo {

// Scripts may leave out the argument of the four commands that take one (no arguments at all, an
// absent direct parameter). Both forms have a slot; the introspection data names each method
// once, with the argument, which is how scripts should call it.
class DBusScriptingAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "local.plenor.Nocturo.Scripting")
    Q_CLASSINFO("D-Bus Introspection",
                "  <interface name=\"local.plenor.Nocturo.Scripting\">\n"
                "    <method name=\"StartSession\">\n"
                "      <arg name=\"arguments\" type=\"a{sv}\" direction=\"in\"/>\n"
                "      <arg name=\"reply\" type=\"s\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"StopSession\">\n"
                "      <arg name=\"reply\" type=\"s\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"SessionStatus\">\n"
                "      <arg name=\"reply\" type=\"s\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"SetScreenAwake\">\n"
                "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
                "      <arg name=\"reply\" type=\"s\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"SetDrivesAwake\">\n"
                "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
                "      <arg name=\"reply\" type=\"s\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"SetAutomaticTriggers\">\n"
                "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
                "      <arg name=\"reply\" type=\"s\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"ToggleSession\">\n"
                "      <arg name=\"reply\" type=\"s\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"ToggleScreen\">\n"
                "      <arg name=\"reply\" type=\"s\" direction=\"out\"/>\n"
                "    </method>\n"
                "    <method name=\"StartProcessSession\">\n"
                "      <arg name=\"pid\" type=\"u\" direction=\"in\"/>\n"
                "      <arg name=\"name\" type=\"s\" direction=\"in\"/>\n"
                "      <arg name=\"options\" type=\"a{sv}\" direction=\"in\"/>\n"
                "      <arg name=\"reply\" type=\"s\" direction=\"out\"/>\n"
                "    </method>\n"
                "  </interface>\n")
public:
    // The parent owns the adaptor, so the raw m_object pointer stays valid for as long as slots
    // can run.
    explicit DBusScriptingAdaptor(DBusScriptingObject *parent) : QDBusAbstractAdaptor(parent), m_object(parent) {
        // The exported object's signals are meant for this process; relaying would look for
        // matching signals here to send out on the bus.
        setAutoRelaySignals(false);
    }

public slots:
    QString StartSession() { return answer(StartSessionScriptCommand()); }
    // An empty dictionary means no arguments at all, as a call without one does.
    QString StartSession(const QVariantMap &arguments) {
        // An empty map becomes nullopt, so StartSession({}) and StartSession() build the same
        // command.
        return answer(
            StartSessionScriptCommand(arguments.isEmpty() ? std::nullopt : std::optional<QVariantMap>(arguments)));
    }
    QString StopSession() { return answer(StopSessionScriptCommand()); }
    QString SessionStatus() { return answer(SessionStatusScriptCommand()); }
    QString SetScreenAwake() { return answer(ScreenAwakeScriptCommand()); }
    QString SetScreenAwake(const QDBusVariant &value) {
        // variant() takes off the D-Bus wrapper. The value goes in second place; the first, where
        // StartSession passes its dictionary, stays empty.
        return answer(ScreenAwakeScriptCommand(std::nullopt, value.variant()));
    }
    QString SetDrivesAwake() { return answer(DrivesAwakeScriptCommand()); }
    QString SetDrivesAwake(const QDBusVariant &value) {
        return answer(DrivesAwakeScriptCommand(std::nullopt, value.variant()));
    }
    QString SetAutomaticTriggers() { return answer(AutomaticTriggersScriptCommand()); }
    QString SetAutomaticTriggers(const QDBusVariant &value) {
        return answer(AutomaticTriggersScriptCommand(std::nullopt, value.variant()));
    }

    QString ToggleSession() { return answer(ToggleSessionScriptCommand()); }
    QString ToggleScreen() { return answer(ToggleScreenScriptCommand()); }
    // The process must be one of the caller's user, which only the bus can tell.
    QString StartProcessSession(uint pid, const QString &name, const QVariantMap &options) {
        // The sender's name comes from the message being handled, and the bus daemon itself
        // reports the user ID behind it. The user is therefore never taken from the call's
        // arguments, where a script could state anything. This is a blocking round trip to the
        // bus.
        const QDBusReply<uint> caller =
            m_object->connection().interface()->serviceUid(m_object->message().service());
        // Without a known user there is nothing to compare the process owner with, so the call
        // fails here and no command is created.
        if (!caller.isValid()) {
            m_object->sendErrorReply(QString::fromLatin1(failedErrorName), caller.error().message());
            return {};
        }
        return answer(ProcessSessionScriptCommand(
            pid, name, options.isEmpty() ? std::nullopt : std::optional<QVariantMap>(options), caller.value()));
    }

private:
    // Runs the command and translates its outcome for D-Bus. It must be called while the slot is
    // still handling its message, because the error reply is addressed through the call context
    // held by m_object.
    QString answer(NocturoScriptCommand &&command) {
        // The test is whether a reply exists, not whether it has text: an empty string still
        // counts as success.
        if (const std::optional<QString> reply = command.performDefaultImplementation()) return *reply;
        // Only a coercion failure has its own D-Bus error name; every other error number is
        // reported as failedErrorName.
        const char *name =
            command.scriptErrorNumber() == cannotCoerceErrorNumber ? cannotCoerceErrorName : failedErrorName;
        // Sending an error marks the call as answered, so Qt ignores the empty string returned
        // below.
        m_object->sendErrorReply(QString::fromLatin1(name), command.scriptErrorString());
        return {};
    }

    DBusScriptingObject *m_object;
};

// Serves the standard desktop application interface. It holds no application logic: valid calls
// become signals of the exported object, and whoever connects to those decides what happens.
class ApplicationAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    explicit ApplicationAdaptor(DBusScriptingObject *parent) : QDBusAbstractAdaptor(parent), m_object(parent) {
        setAutoRelaySignals(false);
    }

public slots:
    void Activate(const QVariantMap &platformData) { emit m_object->activateRequested(platformData); }
    // Nocturo opens no files: a launch with some shows the popover like any other.
    void Open(const QStringList &uris, const QVariantMap &platformData) {
        static_cast<void>(uris);
        emit m_object->activateRequested(platformData);
    }
    void ActivateAction(const QString &name, const QVariantList &parameter, const QVariantMap &platformData) {
        static_cast<void>(parameter);
        static_cast<void>(platformData);
        // Only these exact, case-sensitive names pass, so receivers of actionRequested need not
        // expect others: "toggle-screen" is emitted, while "Toggle-Screen" falls through to the
        // error below. A new desktop action has to be added to this list too.
        for (const char *known : {toggleSessionActionName, toggleScreenActionName, stopSessionActionName}) {
            if (name == QLatin1String(known)) {
                emit m_object->actionRequested(name);
                return;
            }
        }
        m_object->sendErrorReply(QString::fromLatin1(unknownActionErrorName),
                                 QStringLiteral("Nocturo has no action named \"%1\".").arg(name));
    }

private:
    DBusScriptingObject *m_object;
};

DBusScriptingObject::DBusScriptingObject(QObject *parent) : QObject(parent) {
    // Both adaptors are children of this object, which is how ExportAdaptors finds them and how
    // they get deleted.
    new DBusScriptingAdaptor(this);
    new ApplicationAdaptor(this);
}

DBusScriptingObject::~DBusScriptingObject() {
    unexport();
}

// May succeed on several connections; each one is remembered for unexport().
bool DBusScriptingObject::exportOn(QDBusConnection connection) {
    if (!connection.isConnected()) return false;
    if (!connection.registerObject(QString::fromLatin1(scriptingObjectPath), this, QDBusConnection::ExportAdaptors))
        return false;
    // Recorded only after a successful registration. If the path was already taken by another
    // object, unexport() must not remove that object's registration.
    m_exportedOn.append(connection);
    return true;
}

void DBusScriptingObject::unexport() {
    for (QDBusConnection &connection : m_exportedOn)
        connection.unregisterObject(QString::fromLatin1(scriptingObjectPath));
    // Makes a repeated call harmless, such as an explicit unexport() followed by the destructor.
    m_exportedOn.clear();
}

// Reports each result as an outcome instead of throwing, with `detail` filled for failures only.
ScriptingNameRegistration registerScriptingName(QDBusConnection connection) {
    if (!connection.isConnected()) {
        // The connection may carry no error text, for instance when it was never opened, so a
        // fixed sentence stands in.
        const QString why = connection.lastError().message();
        return {ScriptingNameRegistration::Outcome::failed,
                why.isEmpty() ? QStringLiteral("Not connected to the D-Bus session bus.") : why};
    }
    QDBusConnectionInterface *bus = connection.interface();
    if (bus == nullptr)
        return {ScriptingNameRegistration::Outcome::failed, QStringLiteral("The bus has no interface.")};
    // Not queueing gives an immediate answer instead of a place in line for the name. Not allowing
    // replacement keeps a later launch from taking the name away, so that launch sees
    // anotherInstance.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus->registerService(QString::fromLatin1(scriptingServiceName), QDBusConnectionInterface::DontQueueService,
                             QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid()) return {ScriptingNameRegistration::Outcome::failed, reply.error().message()};
    if (reply.value() == QDBusConnectionInterface::ServiceRegistered)
        return {ScriptingNameRegistration::Outcome::owned, {}};
    // The bus answered but did not grant the name, which means that it has another owner.
    return {ScriptingNameRegistration::Outcome::anotherInstance, {}};
}

bool activateRunningInstance(QDBusConnection connection) {
    if (!connection.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(scriptingServiceName), QString::fromLatin1(scriptingObjectPath),
        QString::fromLatin1(applicationInterfaceName), QStringLiteral("Activate"));
    // Only the instance that runs now should answer; starting a new one is what the caller is.
    call.setAutoStartService(false);
    // Stays empty when neither variable is set; the call is still sent, because Activate requires
    // the dictionary argument.
    QVariantMap platformData;
    // Lets the running instance raise its window despite focus-stealing prevention.
    if (const QByteArray token = qgetenv("XDG_ACTIVATION_TOKEN"); !token.isEmpty())
        platformData.insert(QStringLiteral("activation-token"), QString::fromUtf8(token));
    if (const QByteArray id = qgetenv("DESKTOP_STARTUP_ID"); !id.isEmpty())
        platformData.insert(QStringLiteral("desktop-startup-id"), QString::fromUtf8(id));
    call << platformData;
    // Blocks for at most 5000 ms. An error reply, a timeout or a missing owner of the name all
    // yield something other than ReplyMessage, hence false.
    return connection.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

}  // namespace nocturo

#include "dbus_scripting.moc"
