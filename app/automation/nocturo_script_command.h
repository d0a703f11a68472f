#pragma once

#include "automation/automation_command_request.h"

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace nocturo {

// The error numbers a refused script command reports, as Apple events number them: a value that
// cannot be coerced, and a failed event.
inline constexpr int cannotCoerceErrorNumber = -1700;
inline constexpr int failedEventErrorNumber = -10000;

// One script command as it arrives: its evaluated arguments (absent: none at all) and its direct
// parameter (absent: none given). Each subclass turns them into its request; execute() runs it
// through AutomationBridge::shared() on the GUI thread.
class NocturoScriptCommand {
public:
    explicit NocturoScriptCommand(std::optional<QVariantMap> evaluatedArguments = std::nullopt,
                                  std::optional<QVariant> directParameter = std::nullopt)
        : m_evaluatedArguments(std::move(evaluatedArguments)), m_directParameter(std::move(directParameter)) {}
    virtual ~NocturoScriptCommand() = default;

    // The reply text, or nothing after scriptErrorNumber() and scriptErrorString() were set.
    // Callable on any thread: a call from another thread waits until the GUI thread has run the
    // request.
    virtual std::optional<QString> performDefaultImplementation() = 0;

    const std::optional<QVariantMap> &evaluatedArguments() const { return m_evaluatedArguments; }
    const std::optional<QVariant> &directParameter() const { return m_directParameter; }

    // 0 until a failure was reported.
    int scriptErrorNumber() const { return m_errorNumber; }
    const QString &scriptErrorString() const { return m_errorString; }
    void setScriptErrorNumber(int number) { m_errorNumber = number; }
    void setScriptErrorString(const QString &text) { m_errorString = text; }

protected:
    // Produces the request on the calling thread, performs it on the GUI thread and returns the
    // reply, or reports the failure (-1700 for an argument error, -10000 for any other).
    std::optional<QString> execute(const std::function<AutomationCommandRequest()> &produce);

private:
    std::optional<QVariantMap> m_evaluatedArguments;
    std::optional<QVariant> m_directParameter;
    int m_errorNumber = 0;
    QString m_errorString;
};

// start session [for minutes N]: reads the evaluated argument "minutes".
class StartSessionScriptCommand final : public NocturoScriptCommand {
public:
    using NocturoScriptCommand::NocturoScriptCommand;
    std::optional<QString> performDefaultImplementation() override;
};

// stop session
class StopSessionScriptCommand final : public NocturoScriptCommand {
public:
    using NocturoScriptCommand::NocturoScriptCommand;
    std::optional<QString> performDefaultImplementation() override;
};

// session status
class SessionStatusScriptCommand final : public NocturoScriptCommand {
public:
    using NocturoScriptCommand::NocturoScriptCommand;
    std::optional<QString> performDefaultImplementation() override;
};

// set screen awake <Boolean>: reads the direct parameter.
class ScreenAwakeScriptCommand final : public NocturoScriptCommand {
public:
    using NocturoScriptCommand::NocturoScriptCommand;
    std::optional<QString> performDefaultImplementation() override;
};

// set drives awake <Boolean>
class DrivesAwakeScriptCommand final : public NocturoScriptCommand {
public:
    using NocturoScriptCommand::NocturoScriptCommand;
    std::optional<QString> performDefaultImplementation() override;
};

// set automatic triggers <Boolean>
class AutomaticTriggersScriptCommand final : public NocturoScriptCommand {
public:
    using NocturoScriptCommand::NocturoScriptCommand;
    std::optional<QString> performDefaultImplementation() override;
};

// toggle session, toggle screen: what the first two global shortcuts do.
class ToggleSessionScriptCommand final : public NocturoScriptCommand {
public:
    using NocturoScriptCommand::NocturoScriptCommand;
    std::optional<QString> performDefaultImplementation() override;
};

class ToggleScreenScriptCommand final : public NocturoScriptCommand {
public:
    using NocturoScriptCommand::NocturoScriptCommand;
    std::optional<QString> performDefaultImplementation() override;
};

// start session while pid N [for minutes M]: a session for a running process of the caller's
// user. `name` titles it (empty: the process's own name); the evaluated arguments may hold
// "minutes".
class ProcessSessionScriptCommand final : public NocturoScriptCommand {
public:
    ProcessSessionScriptCommand(std::int64_t pid, QString name, std::optional<QVariantMap> evaluatedArguments,
                                uid_t caller)
        : NocturoScriptCommand(std::move(evaluatedArguments)), m_pid(pid), m_name(std::move(name)), m_caller(caller) {}
    std::optional<QString> performDefaultImplementation() override;

private:
    std::int64_t m_pid;
    QString m_name;
    uid_t m_caller;
};

}  // namespace nocturo
