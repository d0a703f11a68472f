// pmset: reads and changes the system-wide "sleep disabled" setting.
//   pmset -g                      prints the settings; exit 0, or 1 when they cannot be read
//   pmset -a disablesleep 0|1     changes the setting (root only); exit 0 once changed
#include "logind_backend.h"
#include "pmset_error.h"
#include "sd_bus_inhibitor_locks.h"
#include "state_file_backend.h"

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char *usageLine = "usage: pmset -g | pmset -a disablesleep 0|1\n";

constexpr const char *helpText =
    "usage: pmset -g | pmset -a disablesleep 0|1\n"
    "       pmset --help | --version\n"
    "Nocturo's power-management tool: reads and changes the system-wide \"sleep disabled\" setting.\n"
    "  -g                     print the settings (\"SleepDisabled\" 0 or 1); exit 1 when unreadable\n"
    "  -a disablesleep 0|1    give normal sleep back (0) or keep the computer awake, lid closed\n"
    "                         included (1); needs root; exits once the change has taken\n"
    "With systemd the setting is a logind inhibitor lock (sleep:idle:handle-lid-switch); without\n"
    "it, a state file under /var/lib/local.plenor.vigilum/.\n"
    "Exit status: 0 done, 1 failed, 64 usage error.\n";

}  // namespace

int main(int argc, char **argv) {
    using namespace nocturo::pmset;
    // Left ignored by whoever started the tool, SIGCHLD would let the kernel reap the holder's
    // starter before its status can be read.
    std::signal(SIGCHLD, SIG_DFL);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "--version")) {
        if (arguments[0] == "--help")
            std::fputs(helpText, stdout);
        else
            std::printf("pmset (Nocturo) %s\n", NOCTURO_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    const bool read = arguments == std::vector<std::string>{"-g"};
    const bool change = arguments.size() == 3 && arguments[0] == "-a" && arguments[1] == "disablesleep" &&
                        (arguments[2] == "0" || arguments[2] == "1");
    if (!read && !change) {
        std::fputs(usageLine, stderr);
        return 64;
    }
    SdBusInhibitorLocks locks;
    std::unique_ptr<SleepSettingBackend> backend;
    if (bootedWithSystemd())
        backend = std::make_unique<LogindBackend>(locks);
    else
        backend = std::make_unique<StateFileBackend>();
    try {
        if (change) {
            backend->setSleepDisabled(arguments[2] == "1");
            return 0;
        }
        const bool disabled = backend->isSleepDisabled();
        std::printf("System-wide power settings:\n SleepDisabled\t\t%d\n", disabled ? 1 : 0);
        return std::fflush(stdout) == 0 ? 0 : 1;
    } catch (const std::exception &failure) {
        std::fprintf(stderr, "pmset: %s\n", failure.what());
        return 1;
    } catch (...) {
        std::fputs("pmset: an unexpected error stopped the tool.\n", stderr);
        return 1;
    }
}
