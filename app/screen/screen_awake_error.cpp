/*
 * Gives each screen awake error its sentence for the user, and offers the same text through the
 * standard exception interface.
 */
#include "screen/screen_awake_error.h"

namespace nocturo {

QString ScreenAwakeError::message() const {
    switch (m_case) {
    case Case::assertionFailed:
        return QStringLiteral("The system could not keep the display awake (error %1).").arg(m_status);
    case Case::activityFailed:
        return QStringLiteral("The system could not postpone screen inactivity (error %1). Screen active mode is off.")
            .arg(m_status);
    case Case::inactiveSession:
        return QStringLiteral("Unlock this computer and return to this session before keeping the screen active.");
    case Case::activityUnavailable:
        return QStringLiteral(
            "This desktop does not provide the screen inactivity control. Screen active mode is off.");
    }
    // Reached only if m_case holds none of the listed values.
    return {};
}

const char *ScreenAwakeError::what() const noexcept {
    // The bytes are kept in a member because the returned pointer must outlive this call; the next
    // what() replaces them.
    m_what = message().toUtf8();
    return m_what.constData();
}

}  // namespace nocturo
