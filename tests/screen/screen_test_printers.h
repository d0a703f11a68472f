#pragma once

// Readable failure output for the types these tests compare.

#include "screen/screen_awake_error.h"

#include <QString>
#include <QStringList>

#include <ostream>

inline void PrintTo(const QString &text, std::ostream *out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList &list, std::ostream *out) {
    *out << '[' << list.join(QStringLiteral(", ")).toStdString() << ']';
}

namespace nocturo {
inline void PrintTo(const ScreenAwakeError &error, std::ostream *out) { *out << error.message().toStdString(); }
}  // namespace nocturo
