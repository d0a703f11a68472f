#pragma once

#include "support/wall_clock.h"

#include <cstdint>
#include <optional>

namespace nocturo {

// One look at a download target.
class DownloadObservation {
public:
    enum class Kind { file, missing, unreadable };

    // The target exists: its size (for a folder, the sum over its contents) and its latest
    // modification date, when known.
    static DownloadObservation file(std::int64_t bytes, std::optional<WallTime> modified) {
        return DownloadObservation(Kind::file, bytes, modified);
    }
    // The target does not exist (moved, deleted or renamed).
    static DownloadObservation missing() { return DownloadObservation(Kind::missing, 0, std::nullopt); }
    // The target could not be examined this time.
    static DownloadObservation unreadable() { return DownloadObservation(Kind::unreadable, 0, std::nullopt); }

    Kind kind() const { return m_kind; }
    bool isFile() const { return m_kind == Kind::file; }
    std::int64_t bytes() const { return m_bytes; }                 // 0 unless file
    std::optional<WallTime> modified() const { return m_modified; }  // absent unless file

    bool operator==(const DownloadObservation &) const = default;

private:
    DownloadObservation(Kind kind, std::int64_t bytes, std::optional<WallTime> modified)
        : m_kind(kind), m_bytes(bytes), m_modified(modified) {}

    // Only file observations carry a payload, so comparing every member compares the case and,
    // for a file, its size and date.
    Kind m_kind;
    std::int64_t m_bytes;
    std::optional<WallTime> m_modified;
};

}  // namespace nocturo
