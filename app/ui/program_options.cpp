/*
 * Reads the command line into a ProgramOptions value and supplies the fixed texts for help and
 * version. Nothing here prints or exits; acting on the flags is left to the caller.
 */
#include "ui/program_options.h"

namespace nocturo {

ProgramOptions ProgramOptions::parse(const std::vector<std::string> &arguments) {
    ProgramOptions options;
    // Each argument is compared whole, so "--at-login=1" sets nothing, and an unknown argument
    // passes without an error. Flags add up: "-h --version" sets both help and version, and a
    // repeated flag changes nothing.
    for (const std::string &argument : arguments) {
        if (argument == "--help" || argument == "-h") options.help = true;
        if (argument == "--version") options.version = true;
        if (argument == "--at-login") options.atLogin = true;
    }
    return options;
}

std::string programHelpText() {
    return "Usage: nocturo [--at-login]\n"
           "       nocturo --help | --version\n"
           "Keeps this computer awake, with its lid closed if need be, for exactly as long as a piece of\n"
           "work needs it, and gives normal sleep back afterwards. Nocturo lives in the panel's tray;\n"
           "launched while it runs, it shows its window.\n"
           "\n"
           "  --at-login   started by the desktop at login: stay in the tray without opening the window\n"
           "               (except on the first start after an installation)\n"
           "  --help       show this text and exit\n"
           "  --version    show the version and exit\n"
           "\n"
           "Scripts: nocturoctl --help, or the D-Bus interface local.plenor.Nocturo.Scripting on the\n"
           "session bus. More logging: QT_LOGGING_RULES=\"nocturo.*.debug=true\". Manual: nocturo(1).\n";
}

std::string programVersionText() {
    return std::string("nocturo ") + NOCTURO_VERSION + "\n";
}

}  // namespace nocturo
