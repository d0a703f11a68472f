/*
 * Turns a script command into a request, runs it on the GUI thread, and hands back either a reply
 * text or an error number with a message. Each performDefaultImplementation() passes execute() a
 * lambda that builds its request. execute() calls that lambda inside its own try block, so a
 * parsing error and a refusal by the bridge are reported the same way. An error raised on the GUI
 * thread is carried back to the waiting thread and thrown again there.
 */
#include "automation/nocturo_script_command.h"

#include "automation/automation_bridge.h"
#include "automation/automation_interface_error.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace nocturo {

namespace {

const QString minutesKey = QStringLiteral("minutes");

// Runs the request where the bridge lives. From another thread this blocks until the GUI thread
// has run it; the hooks only start work, so that wait is short.
QString performOnGuiThread(const AutomationCommandRequest &request) {
    QCoreApplication *app = QCoreApplication::instance();
    // On the GUI thread the call must be direct: a blocking queued call to one's own thread would
    // wait forever. Without an application object there is no other thread to hand it to.
    if (app == nullptr || QThread::currentThread() == app->thread()) return AutomationBridge::shared().perform(request);

    QString reply;
    // The lambda writes to these locals by reference, which works because the blocking call keeps
    // this frame alive until the lambda has run.
    std::optional<AutomationInterfaceError> failure;
    QMetaObject::invokeMethod(
        app,
        [&] {
            // The error is stored because an exception must not unwind through Qt's event loop,
            // where this lambda runs.
            try {
                reply = AutomationBridge::shared().perform(request);
            } catch (const AutomationInterfaceError &error) {
                failure = error;
            }
        },
        Qt::BlockingQueuedConnection);
    if (failure) throw *failure;
    return reply;
}

int errorNumber(const AutomationInterfaceError &error) {
    switch (error.errorCase()) {
        case AutomationInterfaceError::Case::invalidMinutes:
        case AutomationInterfaceError::Case::invalidBoolean:
        case AutomationInterfaceError::Case::processNotRunning:
        case AutomationInterfaceError::Case::foreignProcess:
            return cannotCoerceErrorNumber;
        case AutomationInterfaceError::Case::hotKey:
        case AutomationInterfaceError::Case::unavailable:
        case AutomationInterfaceError::Case::noGlobalShortcuts:
            break;
    }
    // Reached by the cases that break above; they concern the service, not an argument's value.
    return failedEventErrorNumber;
}

}  // namespace

std::optional<QString> NocturoScriptCommand::execute(const std::function<AutomationCommandRequest()> &produce) {
    try {
        // Parsing happens here, on the arriving thread, so a malformed request never reaches the
        // bridge.
        const AutomationCommandRequest request = produce();
        return performOnGuiThread(request);
    } catch (const AutomationInterfaceError &error) {
        setScriptErrorNumber(errorNumber(error));
        setScriptErrorString(error.message());
        return std::nullopt;
    }
}

// The evaluated argument "minutes", parsed.
static std::optional<double> minutesArgument(const std::optional<QVariantMap> &arguments) {
    std::optional<QVariant> value;
    if (arguments) {
        // constFind() tells a missing key from a key with a null value: the first leaves `value`
        // empty, the second passes the null QVariant on to the parser.
        const auto entry = arguments->constFind(minutesKey);
        if (entry != arguments->constEnd()) value = *entry;
    }
    return AutomationCommandRequest::minutes(value);
}

std::optional<QString> StartSessionScriptCommand::performDefaultImplementation() {
    return execute([this] { return AutomationCommandRequest::start(minutesArgument(evaluatedArguments())); });
}

std::optional<QString> ToggleSessionScriptCommand::performDefaultImplementation() {
    return execute([] { return AutomationCommandRequest::toggleSession(); });
}

std::optional<QString> ToggleScreenScriptCommand::performDefaultImplementation() {
    return execute([] { return AutomationCommandRequest::toggleScreen(); });
}

std::optional<QString> ProcessSessionScriptCommand::performDefaultImplementation() {
    return execute([this] {
        // Minutes are parsed before the process is looked at, so if both would throw, the minutes
        // error is the one reported.
        const std::optional<double> minutes = minutesArgument(evaluatedArguments());
        return AutomationCommandRequest::process(AutomationCommandRequest::process(m_pid, m_caller), m_name, minutes);
    });
}

std::optional<QString> StopSessionScriptCommand::performDefaultImplementation() {
    return execute([] { return AutomationCommandRequest::stop(); });
}

std::optional<QString> SessionStatusScriptCommand::performDefaultImplementation() {
    return execute([] { return AutomationCommandRequest::status(); });
}

std::optional<QString> ScreenAwakeScriptCommand::performDefaultImplementation() {
    // An absent parameter goes on as an empty optional, leaving boolean() to decide about it.
    return execute(
        [this] { return AutomationCommandRequest::screen(AutomationCommandRequest::boolean(directParameter())); });
}

std::optional<QString> DrivesAwakeScriptCommand::performDefaultImplementation() {
    return execute(
        [this] { return AutomationCommandRequest::drives(AutomationCommandRequest::boolean(directParameter())); });
}

std::optional<QString> AutomaticTriggersScriptCommand::performDefaultImplementation() {
    return execute(
        [this] { return AutomationCommandRequest::automatic(AutomationCommandRequest::boolean(directParameter())); });
}

}  // namespace nocturo
