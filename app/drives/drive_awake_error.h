#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <exception>

namespace nocturo {

// The disk-idle lock could not be taken; message() is the sentence the user sees.
class DriveAwakeError : public std::exception {
public:
    enum class Case { assertionFailed };

    static DriveAwakeError assertionFailed(std::int32_t code) { return DriveAwakeError(code); }

    Case errorCase() const { return Case::assertionFailed; }
    std::int32_t code() const { return m_code; }
    QString message() const;
    const char *what() const noexcept override;

    bool operator==(const DriveAwakeError &other) const { return m_code == other.m_code; }

private:
    explicit DriveAwakeError(std::int32_t code) : m_code(code) {}

    std::int32_t m_code;
    mutable QByteArray m_what;
};

}  // namespace nocturo
