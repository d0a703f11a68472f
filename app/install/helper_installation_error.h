#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace nocturo {

// Why setting up or removing the helper did not finish; message() is the sentence the user sees.
class HelperInstallationError : public std::exception {
public:
    enum class Case { failed, missingHelper };

    static HelperInstallationError failed(const QString &detail) { return {Case::failed, detail}; }
    static HelperInstallationError missingHelper() { return {Case::missingHelper, {}}; }

    Case errorCase() const { return m_case; }
    // Only failed carries one.
    const QString &detail() const { return m_detail; }
    QString message() const;
    const char *what() const noexcept override;

    bool operator==(const HelperInstallationError &other) const {
        return m_case == other.m_case && (m_case != Case::failed || m_detail == other.m_detail);
    }

private:
    HelperInstallationError(Case c, QString detail) : m_case(c), m_detail(std::move(detail)) {}

    Case m_case;
    QString m_detail;
    mutable QByteArray m_what;
};

}  // namespace nocturo
