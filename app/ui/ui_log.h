#pragma once

#include <QLoggingCategory>

namespace nocturo {

// "nocturo.ui": warnings and errors are on by default; QT_LOGGING_RULES="nocturo.ui.debug=true"
// shows more.
Q_DECLARE_LOGGING_CATEGORY(lcUi)

}  // namespace nocturo
