#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace nocturo {

// Failures of heartbeat file operations; message() is the sentence the user sees.
class HeartbeatError : public std::exception {
public:
    enum class Case { operation, changedVolume };

    // `word` is one of "open", "create", "write", "sync".
    static HeartbeatError operation(const QString &word, int errorNumber) { return {Case::operation, word, errorNumber}; }
    static HeartbeatError changedVolume() { return {Case::changedVolume, {}, 0}; }

    Case errorCase() const { return m_case; }
    const QString &operationWord() const { return m_word; }
    int errorNumber() const { return m_errorNumber; }
    QString message() const;
    const char *what() const noexcept override;

    bool operator==(const HeartbeatError &other) const {
        return m_case == other.m_case && m_word == other.m_word && m_errorNumber == other.m_errorNumber;
    }

private:
    HeartbeatError(Case c, QString word, int errorNumber) : m_case(c), m_word(std::move(word)), m_errorNumber(errorNumber) {}

    Case m_case;
    QString m_word;
    int m_errorNumber;
    mutable QByteArray m_what;
};

}  // namespace nocturo
