#pragma once

#include <QLoggingCategory>

namespace nocturo {

// "nocturo.screen": warnings and errors are on by default; QT_LOGGING_RULES="nocturo.screen.debug=true"
// shows more.
Q_DECLARE_LOGGING_CATEGORY(lcScreen)

}  // namespace nocturo
