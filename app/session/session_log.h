#pragma once

#include <QLoggingCategory>

namespace nocturo {

// "nocturo.session": warnings and errors are on by default; QT_LOGGING_RULES="nocturo.session.debug=true"
// shows more.
Q_DECLARE_LOGGING_CATEGORY(lcSession)

}  // namespace nocturo
