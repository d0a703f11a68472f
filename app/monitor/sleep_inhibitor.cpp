/*
 * Builds the inhibitor table row by row, cleaning the text fields before they are joined so that
 * only the joins add separators.
 */
#include "monitor/sleep_inhibitor.h"

#include <QStringList>

namespace nocturo {

namespace {

QString field(QString text) {
    for (QChar &c : text)
        if (c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r')) c = QLatin1Char(' ');
    return text;
}

// A uid of 0 is a known value and prints as "0"; only an absent one leaves its column empty.
QString number(const std::optional<std::uint32_t> &value) {
    return value ? QString::number(*value) : QString();
}

}  // namespace

QString inhibitorTable(const QList<SleepInhibitor> &inhibitors) {
    QString table;
    for (const SleepInhibitor &inhibitor : inhibitors) {
        table += QStringList{field(inhibitor.who), field(inhibitor.what), field(inhibitor.why), field(inhibitor.mode),
                             number(inhibitor.uid), number(inhibitor.pid)}
                     .join(QLatin1Char('\t'));
        // The last row ends in a line break too, and an empty list gives an empty table.
        table += QLatin1Char('\n');
    }
    return table;
}

}  // namespace nocturo
