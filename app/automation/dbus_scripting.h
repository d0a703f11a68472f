#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace nocturo {

// Where scripts find the application on the session bus. Scripts and tests outside the project
// call these names, so they never change.
inline constexpr char scriptingServiceName[] = "local.plenor.Nocturo";
inline constexpr char scriptingObjectPath[] = "/local/plenor/Nocturo";
inline constexpr char scriptingInterfaceName[] = "local.plenor.Nocturo.Scripting";
inline constexpr char applicationInterfaceName[] = "org.freedesktop.Application";
// The desktop entry's actions (its Actions= key), which org.freedesktop.Application.ActivateAction
// names: what the three global shortcuts do, for desktops where the user binds keys to them.
inline constexpr char toggleSessionActionName[] = "toggle-session";
inline constexpr char toggleScreenActionName[] = "toggle-screen";
inline constexpr char stopSessionActionName[] = "stop-session";
// The D-Bus error of an action name the entry does not list.
inline constexpr char unknownActionErrorName[] = "local.plenor.Nocturo.Error.UnknownAction";
// The D-Bus errors of the two script error numbers (-1700 and -10000); the error string travels
// as the D-Bus error's message.
inline constexpr char cannotCoerceErrorName[] = "local.plenor.Nocturo.Error.CannotCoerce";
inline constexpr char failedErrorName[] = "local.plenor.Nocturo.Error.Failed";

// The object scripts talk to. It serves local.plenor.Nocturo.Scripting (StartSession(a{sv}),
// StopSession(), SessionStatus(), SetScreenAwake(v), SetDrivesAwake(v), SetAutomaticTriggers(v),
// ToggleSession(), ToggleScreen(), StartProcessSession(u pid, s name, a{sv} options), each
// returning the reply text; the four set and start commands may also be called without their
// argument) and org.freedesktop.Application (Activate(a{sv}), Open(as, a{sv}) and
// ActivateAction(s, av, a{sv})) at scriptingObjectPath.
//
// Calls are answered in this object's thread; the requests themselves run on the GUI thread
// through AutomationBridge::shared(). Any QDBusConnection can export it.
class DBusScriptingObject : public QObject, protected QDBusContext {
    Q_OBJECT
public:
    explicit DBusScriptingObject(QObject *parent = nullptr);
    ~DBusScriptingObject() override;

    // Registers this object at scriptingObjectPath on `connection`, with both interfaces. False
    // when the path is taken or the connection is not connected.
    bool exportOn(QDBusConnection connection);
    // Removes it again from every connection it was exported on (also done on destruction).
    void unexport();

signals:
    // org.freedesktop.Application.Activate: another launch of the program asks this one to show
    // itself (the popover). Emitted in this object's thread.
    void activateRequested(const QVariantMap &platformData);
    // org.freedesktop.Application.ActivateAction with one of the three action names above.
    void actionRequested(const QString &name);

private:
    // D-Bus sets the call's context on the exported object, not on its adaptor.
    friend class DBusScriptingAdaptor;
    friend class ApplicationAdaptor;

    QList<QDBusConnection> m_exportedOn;
};

// The outcome of owning scriptingServiceName.
struct ScriptingNameRegistration {
    enum class Outcome {
        owned,            // this process serves the name now
        anotherInstance,  // someone else already owns it: another instance runs
        failed,           // no bus, or the bus refused; `detail` says why
    };
    Outcome outcome = Outcome::failed;
    QString detail;
};

// Owns scriptingServiceName on `connection` without queueing for it.
ScriptingNameRegistration registerScriptingName(QDBusConnection connection);

// For a second launch: asks the running instance (the owner of scriptingServiceName) to show
// itself through org.freedesktop.Application.Activate. True when it answered.
bool activateRunningInstance(QDBusConnection connection);

}  // namespace nocturo
