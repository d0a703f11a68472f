#pragma once

#include "automation/automation_command_request.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace nocturo {

// The process-wide router from script requests to the session engine. The application installs
// the hooks at launch and calls reset() when it terminates; a hook must not keep its installer
// alive (capture a QPointer or a weak reference). Every member is used on the GUI thread only.
class AutomationBridge {
public:
    // The one instance, created on first use and never replaced.
    static AutomationBridge &shared();

    std::function<void(std::optional<double> minutes)> startSession;
    std::function<void()> stopSession;
    std::function<QString()> status;
    std::function<void(bool on)> setScreen;
    std::function<void(bool on)> setDrives;
    std::function<void(bool on)> setAutomatic;
    // What the first two global shortcuts do.
    std::function<void()> toggleSession;
    std::function<void()> toggleScreen;
    // A session while the process runs (at most `minutes`), titled with `name`.
    std::function<void(std::shared_ptr<ProcessHandle> process, QString name, std::optional<double> minutes)>
        startProcessSession;
    // Who else keeps the computer awake, as inhibitorTable() lines; answers through `reply`, later.
    std::function<void(std::function<void(QString table)> reply)> inhibitors;

    // Calls the request's hook, then returns the reply text. Throws
    // AutomationInterfaceError::unavailable when that hook is not installed.
    QString perform(const AutomationCommandRequest &request);
    // Clears every hook.
    void reset();

    AutomationBridge(const AutomationBridge &) = delete;
    AutomationBridge &operator=(const AutomationBridge &) = delete;

private:
    AutomationBridge() = default;
};

}  // namespace nocturo
