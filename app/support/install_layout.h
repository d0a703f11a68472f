#pragma once

#include <filesystem>

namespace nocturo {

// The application's own install folder: <prefix>/bin/nocturo beside
// <prefix>/libexec/nocturo/{local.plenor.vigilum.helper,pmset}. The build tree stages the same
// layout, so a built application finds its helper and tool the same way.
struct InstallLayout {
    std::filesystem::path prefix;

    std::filesystem::path libexecDir() const { return prefix / "libexec" / "nocturo"; }
    std::filesystem::path helperExecutable() const { return libexecDir() / "local.plenor.vigilum.helper"; }
    std::filesystem::path powerTool() const { return libexecDir() / "pmset"; }
    // The root-side setup program only the Debian package ships (its polkit action names it).
    std::filesystem::path setupProgram() const { return libexecDir() / "setup-helper"; }

    // Whether this is the Debian package's install: the helper is set up through the package's
    // polkit action, and the package manager, not the application, removes it.
    bool isPackage() const;

    // The prefix of the running executable, found from /proc/self/exe (<prefix>/bin/<program>).
    static InstallLayout ofRunningProgram();
};

}  // namespace nocturo
