// local.plenor.vigilum.helper: the root daemon that owns the system-wide sleep setting for one user.
#include "command_line.h"
#include "helper_server.h"

#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    // Whoever started the helper may have left SIGCHLD ignored, which makes the kernel reap the
    // tool before its exit status can be read. A closed standard error must not kill the helper
    // either: its three lines are worth nothing next to serving on.
    std::signal(SIGCHLD, SIG_DFL);
    std::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv, argv + argc);
    if (arguments.size() == 2 && (arguments[1] == "--help" || arguments[1] == "--version")) {
        const std::string text = arguments[1] == "--help" ? nocturo::helperHelpText : nocturo::helperVersionText();
        return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
    }
    const auto allowedUID = nocturo::parseAllowedUID(arguments);
    if (geteuid() != 0 || !allowedUID) {
        nocturo::writeToStandardError(nocturo::JournalPriority::error, nocturo::helperUsageLine);
        return 64;
    }
    try {
        nocturo::serve(*allowedUID);
        return 0;  // asked to stop
    } catch (...) {
    }
    nocturo::writeToStandardError(nocturo::JournalPriority::error, nocturo::helperStartFailureLine);
    return 1;
}
