/*
 * Builds the user's sentence for a failed heartbeat operation; what() returns the same text.
 */
#include "drives/heartbeat_error.h"

#include <cstring>

namespace nocturo {

QString HeartbeatError::message() const {
    switch (m_case) {
    case Case::operation:
        return QStringLiteral("Could not ") + m_word + QStringLiteral(" the drive heartbeat (") +
               QString::fromLocal8Bit(std::strerror(m_errorNumber)) + QStringLiteral(").");
    case Case::changedVolume: return QStringLiteral("The drive is no longer mounted with the selected identity.");
    }
    return {};
}

const char *HeartbeatError::what() const noexcept {
    // Stored in the member so that the returned pointer stays valid after this call.
    m_what = message().toUtf8();
    return m_what.constData();
}

}  // namespace nocturo
