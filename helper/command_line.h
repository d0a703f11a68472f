#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nocturo {

inline constexpr const char *helperUsageLine =
    "Nocturo helper requires root and --allowed-uid followed by a nonzero UID.\n";

inline constexpr const char *helperHelpText =
    "Usage: local.plenor.vigilum.helper --allowed-uid UID\n"
    "       local.plenor.vigilum.helper --help | --version\n"
    "The root daemon of Nocturo: it owns the system-wide sleep setting for the one user UID, under a\n"
    "60-second lease that the application renews, and gives normal sleep back when the lease runs\n"
    "out. It runs as the systemd unit local.plenor.vigilum.helper.service and serves the socket\n"
    "/var/run/local.plenor.vigilum/control.sock; its log goes to the journal\n"
    "(journalctl -u local.plenor.vigilum.helper).\n";

inline std::string helperVersionText() {
    return std::string("local.plenor.vigilum.helper ") + NOCTURO_VERSION + "\n";
}

// The user the helper serves, from the whole argument list (program name first), or nothing when
// the list is not exactly: program, "--allowed-uid", a decimal id from 1 to 4294967294.
std::optional<std::uint32_t> parseAllowedUID(const std::vector<std::string> &arguments);

}  // namespace nocturo
