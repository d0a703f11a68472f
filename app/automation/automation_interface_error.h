#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <exception>

namespace nocturo {

// The failures of script commands and global shortcuts; message() is the sentence scripts and the
// user see.
class AutomationInterfaceError : public std::exception {
public:
    enum class Case { hotKey, unavailable, invalidMinutes, invalidBoolean, noGlobalShortcuts, processNotRunning, foreignProcess };

    // `status` is the window system's refusal code (an X error code here; -1 without X11).
    static AutomationInterfaceError hotKey(std::int32_t status) { return {Case::hotKey, status}; }
    static AutomationInterfaceError unavailable() { return {Case::unavailable, 0}; }
    static AutomationInterfaceError invalidMinutes() { return {Case::invalidMinutes, 0}; }
    static AutomationInterfaceError invalidBoolean() { return {Case::invalidBoolean, 0}; }
    // A Wayland session whose desktop offers no global shortcuts portal (or refused the binding):
    // the message names the commands to bind in the desktop's own keyboard settings instead.
    static AutomationInterfaceError noGlobalShortcuts() { return {Case::noGlobalShortcuts, 0}; }
    // A process session asked for a pid that runs no process, or a process of another user.
    static AutomationInterfaceError processNotRunning(std::int64_t pid) { return {Case::processNotRunning, pid}; }
    static AutomationInterfaceError foreignProcess(std::int64_t pid) { return {Case::foreignProcess, pid}; }

    Case errorCase() const { return m_case; }
    // Only hotKey carries one.
    std::int32_t status() const { return static_cast<std::int32_t>(m_status); }
    // The two process cases carry the pid.
    std::int64_t pid() const { return m_status; }
    QString message() const;
    const char *what() const noexcept override;

    bool operator==(const AutomationInterfaceError &other) const {
        return m_case == other.m_case && m_status == other.m_status;
    }

private:
    AutomationInterfaceError(Case c, std::int64_t status) : m_case(c), m_status(status) {}

    Case m_case;
    std::int64_t m_status;
    mutable QByteArray m_what;
};

}  // namespace nocturo
