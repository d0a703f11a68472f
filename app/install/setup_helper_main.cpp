// setup-helper: the Debian package's root-side setup of the helper (see install/helper_setup.h).
#include "install/helper_setup.h"

#include <cstdio>
#include <cstdlib>

// Parses the command, then checks it against PKEXEC_UID, and only then acts, so a malformed or
// refused command changes nothing.
int main(int argc, char **argv) {
    using namespace nocturo::helper_setup;
    // With argc 0 both iterators are argv, which gives an empty list.
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::optional<Command> command = parseCommand(arguments);
    if (!command) {
        std::fputs(usageText, stderr);
        return usage;
    }
    if (const auto refusal = refusalFor(*command, std::getenv("PKEXEC_UID"))) {
        std::fputs((*refusal + "\n").c_str(), stderr);
        return failed;
    }
    return run(*command);
}
