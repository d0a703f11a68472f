#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <exception>

namespace nocturo {

// Why screen active mode could not be switched on or stay on; message() is the sentence the user
// sees.
class ScreenAwakeError : public std::exception {
public:
    enum class Case { assertionFailed, activityFailed, inactiveSession, activityUnavailable };

    static ScreenAwakeError assertionFailed(std::int32_t status) { return {Case::assertionFailed, status}; }
    static ScreenAwakeError activityFailed(std::int32_t status) { return {Case::activityFailed, status}; }
    static ScreenAwakeError inactiveSession() { return {Case::inactiveSession, 0}; }
    static ScreenAwakeError activityUnavailable() { return {Case::activityUnavailable, 0}; }

    Case errorCase() const { return m_case; }
    // Only assertionFailed and activityFailed carry one.
    std::int32_t status() const { return m_status; }
    QString message() const;
    const char *what() const noexcept override;

    bool operator==(const ScreenAwakeError &other) const {
        return m_case == other.m_case && m_status == other.m_status;
    }

private:
    ScreenAwakeError(Case c, std::int32_t status) : m_case(c), m_status(status) {}

    Case m_case;
    std::int32_t m_status;
    mutable QByteArray m_what;
};

}  // namespace nocturo
