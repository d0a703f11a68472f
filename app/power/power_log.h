#pragma once

#include <QLoggingCategory>

namespace nocturo {

// "nocturo.power": warnings and errors are on by default; QT_LOGGING_RULES="nocturo.power.debug=true"
// shows more.
Q_DECLARE_LOGGING_CATEGORY(lcPower)

}  // namespace nocturo
