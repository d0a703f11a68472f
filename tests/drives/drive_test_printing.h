#pragma once

// Readable failure output and clean parameterised test names for the drive tests.

#include <QString>

#include <optional>
#include <ostream>

inline void PrintTo(const QString &text, std::ostream *out) {
    *out << '"' << text.toStdString() << '"';
}

// Parameter rows print as their name, which is also the test's name.
#define NOCTURO_PRINT_ROW_NAME(Row) \
    inline void PrintTo(const Row &row, std::ostream *out) { *out << row.name; }
