/*
 * Turns a failure case into the sentence for the user, and hands out the same sentence as UTF-8
 * through what().
 */
#include "power/power_control_error.h"

namespace nocturo {

QString PowerControlError::message() const {
    switch (m_case) {
        case Case::commandFailed:
            return QStringLiteral("The system could not complete the power request. ") + m_detail;
        case Case::cancelled:
            return QStringLiteral("The change was cancelled.");
        case Case::unreadableState:
            return QStringLiteral("Nocturo could not read the computer\u2019s sleep setting. Choose Check again.");
        case Case::changeNotApplied:
            return QStringLiteral("The system did not apply the requested sleep setting. Try again.");
        case Case::helperUnavailable:
            return QStringLiteral(
                "Install or update the Nocturo helper to control sleep without repeated administrator prompts.");
    }
    // Reached only if m_case holds none of the listed values.
    return {};
}

const char *PowerControlError::what() const noexcept {
    // Kept in the object because the returned pointer must outlive this call; the next what()
    // replaces the bytes, so an earlier pointer should not be kept.
    m_what = message().toUtf8();
    return m_what.constData();
}

}  // namespace nocturo
