// local.plenor.vigilum.helper: the root daemon that owns the system-wide sleep setting for one user.
#include "command_line.h"
#include "helper_server.h"

#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    const auto allowedUID = nocturo::parseAllowedUID(arguments);
    if (geteuid() != 0 || !allowedUID) {
        nocturo::writeToStandardError(nocturo::helperUsageLine);
        return 64;
    }
    try {
        nocturo::serve(*allowedUID);
    } catch (...) {
    }
    nocturo::writeToStandardError(nocturo::helperStartFailureLine);
    return 1;
}
