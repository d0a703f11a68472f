/*
 * Builds the user's sentence from the error code; what() stores its UTF-8 bytes in the object so
 * the returned pointer stays valid.
 */
#include "drives/drive_awake_error.h"

namespace nocturo {

QString DriveAwakeError::message() const {
    return QStringLiteral("The system could not keep disks awake (error ") + QString::number(m_code) +
           QStringLiteral("). Drive-awake mode is off.");
}

const char *DriveAwakeError::what() const noexcept {
    m_what = message().toUtf8();
    return m_what.constData();
}

}  // namespace nocturo
