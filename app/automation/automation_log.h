#pragma once

#include <QLoggingCategory>

namespace nocturo {

// "nocturo.automation": warnings and errors are on by default; QT_LOGGING_RULES="nocturo.automation.debug=true"
// shows more.
Q_DECLARE_LOGGING_CATEGORY(lcAutomation)

}  // namespace nocturo
