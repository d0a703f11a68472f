#pragma once

// Every fixed path the helper uses, in one place. The program only ever uses these; tests hand
// other locations to the server and the marker store directly.

namespace nocturo::helper_paths {

inline constexpr const char *socketDirectory = "/var/run/local.plenor.vigilum";
inline constexpr const char *socketPath = "/var/run/local.plenor.vigilum/control.sock";
inline constexpr const char *leaseMarker = "/var/lib/local.plenor.vigilum/lease";
inline constexpr const char *powerTool = "/usr/local/libexec/local.plenor.vigilum.pmset";

}  // namespace nocturo::helper_paths
