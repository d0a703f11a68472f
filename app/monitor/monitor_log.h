#pragma once

#include <QLoggingCategory>

namespace nocturo {

// "nocturo.monitor": warnings and errors are on by default; QT_LOGGING_RULES="nocturo.monitor.debug=true"
// shows more.
Q_DECLARE_LOGGING_CATEGORY(lcMonitor)

}  // namespace nocturo
