#pragma once

#include <QVariant>

#include <optional>

namespace nocturo {

// One parsed script request. The untyped values come as they arrive on D-Bus: a QVariant holding
// a bool is the Boolean object, any integer or floating-point type is a number, a string is text,
// and a QDBusVariant inside is unwrapped first.
class AutomationCommandRequest {
public:
    enum class Case { start, screen, drives, automatic, stop, status };

    static AutomationCommandRequest start(std::optional<double> minutes) { return {Case::start, minutes, false}; }
    static AutomationCommandRequest screen(bool on) { return {Case::screen, std::nullopt, on}; }
    static AutomationCommandRequest drives(bool on) { return {Case::drives, std::nullopt, on}; }
    static AutomationCommandRequest automatic(bool on) { return {Case::automatic, std::nullopt, on}; }
    static AutomationCommandRequest stop() { return {Case::stop, std::nullopt, false}; }
    static AutomationCommandRequest status() { return {Case::status, std::nullopt, false}; }

    Case requestCase() const { return m_case; }
    // The duration of start; absent when the script gave none (and for every other case).
    std::optional<double> minutes() const { return m_minutes; }
    // The switch of screen, drives and automatic; false for the other cases.
    bool isOn() const { return m_on; }

    bool operator==(const AutomationCommandRequest &other) const = default;

    // The value of the "minutes" argument (absent: no such argument). Throws
    // AutomationInterfaceError::invalidMinutes.
    static std::optional<double> minutes(const std::optional<QVariant> &value);
    // The direct parameter of a switch command (absent: none given). Throws
    // AutomationInterfaceError::invalidBoolean.
    static bool boolean(const std::optional<QVariant> &value);

private:
    AutomationCommandRequest(Case c, std::optional<double> minutes, bool on)
        : m_case(c), m_minutes(minutes), m_on(on) {}

    Case m_case;
    std::optional<double> m_minutes;
    bool m_on;
};

}  // namespace nocturo
