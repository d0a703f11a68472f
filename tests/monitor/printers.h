#pragma once

#include "monitor/system_snapshot.h"

#include <QString>

#include <ostream>

// Readable values in test failure messages.
inline void PrintTo(const QString &text, std::ostream *os) { *os << '"' << text.toStdString() << '"'; }

namespace nocturo {
inline void PrintTo(const RunningApp &app, std::ostream *os) {
    *os << '{' << app.bundleIdentifier.toStdString() << ", " << app.name.toStdString() << '}';
}
}  // namespace nocturo
