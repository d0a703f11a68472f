#pragma once

#include <QLoggingCategory>

namespace nocturo {

// "nocturo.drives": warnings and errors are on by default; QT_LOGGING_RULES="nocturo.drives.debug=true"
// shows more.
Q_DECLARE_LOGGING_CATEGORY(lcDrives)

}  // namespace nocturo
