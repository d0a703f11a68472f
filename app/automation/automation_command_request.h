#pragma once

#include "support/process_handle.h"

#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

namespace nocturo {

// One parsed script request. The untyped values come as they arrive on D-Bus: a QVariant holding
// a bool is the Boolean object, any integer or floating-point type is a number, a string is text,
// and a QDBusVariant inside is unwrapped first.
class AutomationCommandRequest {
public:
    enum class Case { start, screen, drives, automatic, stop, status, toggleSession, toggleScreen, process };

    static AutomationCommandRequest start(std::optional<double> minutes) { return {Case::start, minutes, false}; }
    static AutomationCommandRequest screen(bool on) { return {Case::screen, std::nullopt, on}; }
    static AutomationCommandRequest drives(bool on) { return {Case::drives, std::nullopt, on}; }
    static AutomationCommandRequest automatic(bool on) { return {Case::automatic, std::nullopt, on}; }
    static AutomationCommandRequest stop() { return {Case::stop, std::nullopt, false}; }
    static AutomationCommandRequest status() { return {Case::status, std::nullopt, false}; }
    static AutomationCommandRequest toggleSession() { return {Case::toggleSession, std::nullopt, false}; }
    static AutomationCommandRequest toggleScreen() { return {Case::toggleScreen, std::nullopt, false}; }
    // A session that lasts while the process runs, and at most `minutes` when given. `name` is
    // the program's name for the title; empty: the process's own.
    static AutomationCommandRequest process(std::shared_ptr<ProcessHandle> handle, QString name,
                                            std::optional<double> minutes) {
        AutomationCommandRequest request{Case::process, minutes, false};
        request.m_name = titleName(name.isEmpty() ? handle->name() : name);
        request.m_process = std::move(handle);
        return request;
    }

    Case requestCase() const { return m_case; }
    // The duration of start; absent when the script gave none (and for every other case).
    std::optional<double> minutes() const { return m_minutes; }
    // The switch of screen, drives and automatic; false for the other cases.
    bool isOn() const { return m_on; }
    // The watched process and its name, for process; null and empty otherwise.
    const std::shared_ptr<ProcessHandle> &processHandle() const { return m_process; }
    const QString &processName() const { return m_name; }

    bool operator==(const AutomationCommandRequest &other) const = default;

    // The value of the "minutes" argument (absent: no such argument). Throws
    // AutomationInterfaceError::invalidMinutes.
    static std::optional<double> minutes(const std::optional<QVariant> &value);
    // The direct parameter of a switch command (absent: none given). Throws
    // AutomationInterfaceError::invalidBoolean.
    static bool boolean(const std::optional<QVariant> &value);
    // The process `pid` of the user `caller`. Throws AutomationInterfaceError::processNotRunning
    // or foreignProcess.
    static std::shared_ptr<ProcessHandle> process(std::int64_t pid, uid_t caller);

private:
    // One line of at most 64 characters: the name ends up in the one-line session status.
    static QString titleName(const QString &name);

    AutomationCommandRequest(Case c, std::optional<double> minutes, bool on)
        : m_case(c), m_minutes(minutes), m_on(on) {}

    Case m_case;
    std::optional<double> m_minutes;
    bool m_on;
    std::shared_ptr<ProcessHandle> m_process;
    QString m_name;
};

}  // namespace nocturo
