#pragma once

// Defines one subsystem's logging category: named "nocturo.<subsystem>", with warnings and errors
// on by default. QT_LOGGING_RULES turns on more ("nocturo.*.debug=true", "nocturo.power.info=true").
#include <QLoggingCategory>

#define NOCTURO_LOGGING_CATEGORY(function, name) Q_LOGGING_CATEGORY(function, name, QtWarningMsg)
