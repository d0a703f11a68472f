/*
 * Orders names by walking both in step as alternating runs of digits and other characters, so
 * "Disk 9" comes before "Disk 10". The first pair of runs that differs decides; when one name runs
 * out first, the shorter one sorts ahead.
 */
#include "drives/awake_volume.h"

namespace nocturo {

namespace {

// Compares two runs of decimal digits by value, without overflow on long runs.
int compareDigitRuns(QStringView a, QStringView b) {
    auto stripZeros = [](QStringView s) {
        // Stops before the last digit, so "000" becomes "0" rather than an empty run.
        qsizetype i = 0;
        while (i + 1 < s.size() && s[i] == u'0') ++i;
        return s.mid(i);
    };
    const QStringView x = stripZeros(a);
    const QStringView y = stripZeros(b);
    // Without leading zeros the longer run is the larger number: "010" becomes "10" and beats "9"
    // on length alone. Equal lengths compare digit by digit.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return x.compare(y);
}

qsizetype runEnd(QStringView s, qsizetype from, bool digits) {
    while (from < s.size() && s[from].isDigit() == digits) ++from;
    return from;
}

int localizedStandardCompare(QStringView a, QStringView b) {
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitsA = a[i].isDigit();
        const bool digitsB = b[j].isDigit();
        if (digitsA != digitsB) {
            // Numbers sort before letters, as in the file browser.
            return digitsA ? -1 : 1;
        }
        const qsizetype endA = runEnd(a, i, digitsA);
        const qsizetype endB = runEnd(b, j, digitsB);
        const QStringView runA = a.sliced(i, endA - i);
        const QStringView runB = b.sliced(j, endB - j);
        const int order = digitsA ? compareDigitRuns(runA, runB)
                                  : QString::localeAwareCompare(runA.toString().toCaseFolded(),
                                                                runB.toString().toCaseFolded());
        if (order != 0) return order;
        i = endA;
        j = endB;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    // Different strings can tie: "Disk 01" and "disk 1" end here.
    return 0;
}

}  // namespace

bool localizedStandardLess(const QString &a, const QString &b) {
    return localizedStandardCompare(a, b) < 0;
}

}  // namespace nocturo
