#pragma once

#include <QString>

#include <optional>

namespace nocturo {

// A selected mount path in its one canonical spelling: absolute, "." and ".." resolved, no empty
// components and no trailing slash; symbolic links are left as they are. Nothing for a path
// that is relative or holds a NUL character.
std::optional<QString> normalisedVolumePath(const QString &path);

}  // namespace nocturo
