/*
 * Builds the sentence for each failure and exposes the same sentence through std::exception. The
 * single number stored in the error is an X11 error code for hotKey and a process ID for the two
 * process cases; the other sentences leave it out.
 */
#include "automation/automation_interface_error.h"

namespace nocturo {

QString AutomationInterfaceError::message() const {
    switch (m_case) {
        case Case::hotKey:
            return QStringLiteral(
                       "The keyboard shortcuts could not be registered (X11 error %1). Another app may already use "
                       "them.")
                .arg(m_status);
        case Case::unavailable:
            return QStringLiteral("Nocturo is still starting or shutting down. Try again shortly.");
        case Case::invalidMinutes:
            // These limits are written out by hand and must stay equal to shortestMinutes and
            // longestMinutes in automation_command_request.cpp.
            return QStringLiteral("Session duration must be a number between 1 and 10,080 minutes.");
        case Case::invalidBoolean:
            return QStringLiteral("This command needs true or false.");
        case Case::noGlobalShortcuts:
            return QStringLiteral(
                "Global keyboard shortcuts are not available in this Wayland session. Bind these commands in "
                "the desktop's keyboard settings instead:\n"
                "nocturoctl toggle session\n"
                "nocturoctl toggle screen\n"
                "nocturoctl stop session");
        case Case::processNotRunning:
            return QStringLiteral("No process with the ID %1 is running.").arg(m_status);
        case Case::foreignProcess:
            return QStringLiteral("The process with the ID %1 belongs to another user.").arg(m_status);
    }
    return {};
}

const char *AutomationInterfaceError::what() const noexcept {
    // The bytes are kept in a member because a pointer into a temporary would dangle on return. It
    // stays valid until the next what() call or the end of this error object.
    m_what = message().toUtf8();
    return m_what.constData();
}

}  // namespace nocturo
