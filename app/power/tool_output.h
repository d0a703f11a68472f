#pragma once

#include <QString>

namespace nocturo {

// Tool output shown to the user: trimmed of surrounding whitespace and newlines, then cut to its
// first 600 user-perceived characters, so a cut never splits a surrogate pair or an accented
// letter from its mark.
QString displayedToolOutput(const QString &output);

}  // namespace nocturo
