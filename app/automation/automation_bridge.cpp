/*
 * Turns one parsed request into a call of the matching hook and a reply sentence. perform() picks
 * the hook by the request's case, installed() refuses an empty one, and the reply is built after
 * the hook has returned. Only status replies with the hook's own text; the other replies say that
 * the request was accepted, not that it took effect.
 */
#include "automation/automation_bridge.h"

#include "automation/automation_interface_error.h"

namespace nocturo {

namespace {

const QString checkResult = QStringLiteral(". Use session status to check the result.");

// Echoes the requested value, not the resulting state: ("drives awake", false) gives "Request
// accepted: drives awake off. Use session status to check the result."
QString switchReply(const char *option, bool on) {
    return QStringLiteral("Request accepted: ") + QLatin1String(option) + QLatin1String(on ? " on" : " off") +
           checkResult;
}

// A copy, so that a hook which replaces the hooks while it runs does not destroy itself.
template <typename Hook>
Hook installed(const Hook &hook) {
    // Calling an empty std::function would throw std::bad_function_call; this gives the script a
    // readable message instead.
    if (!hook) throw AutomationInterfaceError::unavailable();
    return hook;
}

}  // namespace

AutomationBridge &AutomationBridge::shared() {
    static AutomationBridge instance;
    return instance;
}

QString AutomationBridge::perform(const AutomationCommandRequest &request) {
    using Case = AutomationCommandRequest::Case;
    // There is no default label, so a compiler that checks enum switches can point out a new Case
    // left unhandled here.
    switch (request.requestCase()) {
        case Case::start:
            installed(startSession)(request.minutes());
            return QStringLiteral("Request accepted: start session") + checkResult;
        case Case::screen:
            installed(setScreen)(request.isOn());
            return switchReply("screen awake", request.isOn());
        case Case::drives:
            installed(setDrives)(request.isOn());
            return switchReply("drives awake", request.isOn());
        case Case::automatic:
            installed(setAutomatic)(request.isOn());
            return switchReply("automatic triggers", request.isOn());
        case Case::stop:
            installed(stopSession)();
            return QStringLiteral("Request accepted: stop session") + checkResult;
        case Case::status:
            return installed(status)();
        case Case::toggleSession:
            installed(toggleSession)();
            return QStringLiteral("Request accepted: toggle session") + checkResult;
        case Case::toggleScreen:
            installed(toggleScreen)();
            return QStringLiteral("Request accepted: toggle screen awake") + checkResult;
        case Case::process:
            installed(startProcessSession)(request.processHandle(), request.processName(), request.minutes());
            return QStringLiteral("Request accepted: start session") + checkResult;
    }
    throw AutomationInterfaceError::unavailable();
}

// From here on perform() throws unavailable for every request, until hooks are installed again. A
// new hook member needs its own line here, or it outlives the reset.
void AutomationBridge::reset() {
    startSession = nullptr;
    stopSession = nullptr;
    status = nullptr;
    setScreen = nullptr;
    setDrives = nullptr;
    setAutomatic = nullptr;
    toggleSession = nullptr;
    toggleScreen = nullptr;
    startProcessSession = nullptr;
    inhibitors = nullptr;
}

}  // namespace nocturo
