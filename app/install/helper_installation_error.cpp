/*
 * Turns the stored case into the sentence for the user, and into UTF-8 for callers that hold a
 * plain std::exception.
 */
#include "install/helper_installation_error.h"

namespace nocturo {

QString HelperInstallationError::message() const {
    switch (m_case) {
        case Case::failed:
            return QStringLiteral("Nocturo could not finish setup or removal. ") + m_detail;
        case Case::missingHelper:
            return QStringLiteral("The helper is missing from Nocturo. Rebuild or replace the app, then try again.");
    }
    return {};
}

const char *HelperInstallationError::what() const noexcept {
    // The member keeps the returned pointer valid after this call, until what() runs again or the
    // object goes.
    m_what = message().toUtf8();
    return m_what.constData();
}

}  // namespace nocturo
