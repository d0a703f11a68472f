#pragma once

#include <string_view>
#include "request.h"

#include <cstdint>
#include <string>

namespace nocturo {

inline constexpr std::uint64_t requestTimeLimit = 2'000'000'000ULL;  // nanoseconds
inline constexpr std::size_t requestByteLimit = 64;
inline constexpr int listenBacklog = 8;

inline constexpr const char *helperStartFailureLine = "Nocturo helper could not start.\n";
inline constexpr const char *restoreRetryLine = "Nocturo could not restore normal sleep; retrying.\n";

// Where the server keeps its socket and marker and finds the power tool. The program always uses
// installed(); tests hand in their own.
struct HelperLocations {
    std::string socketDirectory;
    std::string socketPath;
    std::string leaseMarker;
    std::string powerTool;
    std::string toolHolderRecord;
    std::string toolStateFile;

    static HelperLocations installed();
};

// Sets the socket up and serves the allowed user until a fatal error, which it throws as
// HelperFailure::unavailable, or until SIGTERM or SIGINT asks it to stop: it then gives back a
// lease still running (the service manager stops it for good) and returns.
void serve(std::uint32_t allowedUID, const HelperLocations &locations = HelperLocations::installed());

// Reads one request from a connected socket within `limit` nanoseconds. Throws
// HelperFailure::invalidRequest, or unavailable when the receive time-out cannot be set.
Request readRequest(int connection, std::uint64_t limit = requestTimeLimit);

// The error line for a failure: "ERR " and its text.
std::string errorLine(const std::exception_ptr &failure);

// The journal's priorities (sd-daemon's "<N>" prefixes): systemd reads the prefix of each line
// of a unit's standard error, so `journalctl -p warning` and the like filter the helper's lines.
enum class JournalPriority { error = 3, warning = 4, info = 6 };

// Writes one line to standard error with its priority prefix ("<4>text\n"), in one write; a
// failing write is dropped, never retried beyond EINTR, since there is nobody else to tell.
// `line` may end with its line feed or not.
void writeToStandardError(JournalPriority priority, std::string_view line);

}  // namespace nocturo
