/*
 * Defines the exception type for power failures: a case plus, for one of the cases, a detail text.
 * The constructor is private, so new errors come from the named factories, which fix which case
 * may carry a detail.
 */
#pragma once

#include <QString>

#include <exception>

namespace nocturo {

// The application's power-control failures; message() is the sentence the user sees.
class PowerControlError : public std::exception {
public:
    enum class Case { commandFailed, cancelled, unreadableState, changeNotApplied, helperUnavailable };

    static PowerControlError commandFailed(const QString &detail) { return {Case::commandFailed, detail}; }
    static PowerControlError cancelled() { return {Case::cancelled, {}}; }
    static PowerControlError unreadableState() { return {Case::unreadableState, {}}; }
    static PowerControlError changeNotApplied() { return {Case::changeNotApplied, {}}; }
    static PowerControlError helperUnavailable() { return {Case::helperUnavailable, {}}; }

    Case errorCase() const { return m_case; }
    // Only commandFailed carries one.
    const QString &detail() const { return m_detail; }
    QString message() const;
    const char *what() const noexcept override;

    // The detail counts only for commandFailed; two cancelled errors are equal by their case
    // alone.
    bool operator==(const PowerControlError &other) const {
        return m_case == other.m_case && (m_case != Case::commandFailed || m_detail == other.m_detail);
    }

private:
    // Not explicit, because the factories return braced lists that convert through it.
    PowerControlError(Case c, QString detail) : m_case(c), m_detail(std::move(detail)) {}

    Case m_case;
    QString m_detail;
    // Filled by what(), which is const, hence mutable. It takes no part in comparison.
    mutable QByteArray m_what;
};

}  // namespace nocturo
