/*
 * Counts grapheme boundaries through the trimmed text and stops at the limit, so long output is
 * not scanned to its end.
 */
#include "power/tool_output.h"

#include <QTextBoundaryFinder>

namespace nocturo {

namespace {

constexpr qsizetype displayedCharacterLimit = 600;

}  // namespace

QString displayedToolOutput(const QString &output) {
    const QString text = output.trimmed();
    QTextBoundaryFinder boundaries(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    for (qsizetype position = boundaries.toNextBoundary(); position >= 0; position = boundaries.toNextBoundary()) {
        // The position counts UTF-16 units, so the cut may keep over 600.
        if (++count == displayedCharacterLimit) return text.left(position);
    }
    return text;
}

}  // namespace nocturo
