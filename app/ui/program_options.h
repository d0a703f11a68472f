#pragma once

#include <string>
#include <vector>

namespace nocturo {

// What the command line asks of `nocturo`. Anything else on it is left to Qt (-platform, a
// session manager's -session), as before.
struct ProgramOptions {
    bool help = false;
    bool version = false;
    // Started by the desktop's autostart entry: stay in the tray unless this is the first launch
    // since the installation.
    bool atLogin = false;

    static ProgramOptions parse(const std::vector<std::string> &arguments);  // without the program name
};

// The text of `nocturo --help` (ends with a line break) and of `nocturo --version`.
std::string programHelpText();
std::string programVersionText();

}  // namespace nocturo
