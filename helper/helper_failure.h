/*
 * Carries one failure case as an exception, built by value through named factories and read back
 * as a case or as text. what() forwards to message(), so a handler that knows only std::exception
 * gets the same wording.
 */
#pragma once

#include <exception>

namespace nocturo {

// The helper's failures. The message of each case is what travels on the wire after "ERR ".
class HelperFailure : public std::exception {
public:
    // A new case also needs its string in message(), or it falls through to the text for
    // unavailable.
    enum class Case { invalidRequest, unavailable, unreadableState, commandFailed, changeNotApplied };

    explicit HelperFailure(Case c) : m_case(c) {}

    static HelperFailure invalidRequest() { return HelperFailure(Case::invalidRequest); }
    static HelperFailure unavailable() { return HelperFailure(Case::unavailable); }
    static HelperFailure unreadableState() { return HelperFailure(Case::unreadableState); }
    static HelperFailure commandFailed() { return HelperFailure(Case::commandFailed); }
    static HelperFailure changeNotApplied() { return HelperFailure(Case::changeNotApplied); }

    Case failureCase() const { return m_case; }
    const char *message() const noexcept;
    const char *what() const noexcept override { return message(); }

    bool operator==(const HelperFailure &other) const { return m_case == other.m_case; }

private:
    Case m_case;
};

}  // namespace nocturo
