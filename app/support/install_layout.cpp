/*
 * Derives the install prefix from the running executable's path and recognises a package install
 * by its setup program.
 */
#include "support/install_layout.h"

#include <system_error>

namespace nocturo {

bool InstallLayout::isPackage() const {
    std::error_code error;
    return std::filesystem::is_regular_file(setupProgram(), error);
}

InstallLayout InstallLayout::ofRunningProgram() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return InstallLayout{std::filesystem::path("/usr")};
    // /opt/nocturo/bin/nocturo gives /opt/nocturo.
    return InstallLayout{exe.parent_path().parent_path()};
}

}  // namespace nocturo
