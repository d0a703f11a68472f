// local.plenor.vigilum.helper: the root daemon that owns the system-wide sleep setting for one user.
#include "command_line.h"
#include "helper_server.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void say(const char *line) {
    const std::size_t length = std::strlen(line);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t wrote = write(STDERR_FILENO, line + done, length - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    const auto allowedUID = nocturo::parseAllowedUID(arguments);
    if (geteuid() != 0 || !allowedUID) {
        say(nocturo::helperUsageLine);
        return 64;
    }
    try {
        nocturo::serve(*allowedUID);
    } catch (...) {
    }
    say(nocturo::helperStartFailureLine);
    return 1;
}
