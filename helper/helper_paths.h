#pragma once

// Every fixed path the helper uses, in one place. The program only ever uses these; tests hand
// other locations to the server and the marker store directly.

namespace nocturo::helper_paths {

inline constexpr const char *socketDirectory = "/var/run/local.plenor.vigilum";
inline constexpr const char *socketPath = "/var/run/local.plenor.vigilum/control.sock";
inline constexpr const char *leaseMarker = "/var/lib/local.plenor.vigilum/lease";
inline constexpr const char *powerTool = "/usr/local/libexec/local.plenor.vigilum.pmset";
// The Debian package runs its helper in place, and that helper runs the tool the package ships
// beside it. Both are root-owned paths fixed here; nothing outside the program chooses them.
inline constexpr const char *packagedHelper = "/usr/libexec/nocturo/local.plenor.vigilum.helper";
inline constexpr const char *packagedPowerTool = "/usr/libexec/nocturo/pmset";

}  // namespace nocturo::helper_paths
