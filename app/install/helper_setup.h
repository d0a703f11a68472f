#pragma once

// The Debian package's root-side setup program (/usr/libexec/nocturo/setup-helper). pkexec runs
// it through the package's polkit actions, and the package's maintainer scripts run it directly:
//
//   setup-helper install UID    write the helper's unit for that user, enable and (re)start it
//   setup-helper uninstall      stop and remove the unit, restore normal sleep, remove the lease
//
// It takes nothing else: no script, no path. The helper it sets up is the one the package
// installed in /usr/libexec/nocturo, run in place.

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

namespace nocturo::helper_setup {

// Exit statuses. pkexec itself ends with 126 (dismissed) and 127 (not authorized), so the program
// never uses those: the application must be able to tell them apart from a failed setup.
inline constexpr int succeeded = 0;
inline constexpr int failed = 1;
inline constexpr int usage = 64;

inline constexpr const char *usageText = "usage: setup-helper install UID | setup-helper uninstall\n";

struct Command {
    enum class Verb { install, uninstall };
    Verb verb;
    uid_t user = 0;  // install only
};

// The command from the arguments after the program name, or nothing when they are not exactly
// "install" and a decimal user id from 1 to 4294967294 without sign or leading zero, or
// "uninstall" alone.
std::optional<Command> parseCommand(const std::vector<std::string> &arguments);

// pkexec names the user who asked in PKEXEC_UID: a helper set up through the polkit action serves
// that user and nobody else. Gives the refusal, or nothing when the command may go on.
std::optional<std::string> refusalFor(const Command &command, const char *pkexecUid);

// Carries out the command on this machine; gives the exit status. Messages go to standard error.
int run(const Command &command);

}  // namespace nocturo::helper_setup
