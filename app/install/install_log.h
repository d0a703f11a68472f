#pragma once

#include <QLoggingCategory>

namespace nocturo {

// "nocturo.install": warnings and errors are on by default; QT_LOGGING_RULES="nocturo.install.debug=true"
// shows more.
Q_DECLARE_LOGGING_CATEGORY(lcInstall)

}  // namespace nocturo
