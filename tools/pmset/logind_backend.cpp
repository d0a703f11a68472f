#include "logind_backend.h"

#include "inhibitor_list.h"
#include "pmset_error.h"

#include <sys/stat.h>
#include <unistd.h>

namespace nocturo::pmset {

namespace {

std::string trimmedForMessage(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    if (text.size() > 600) text.resize(600);
    return text;
}

}  // namespace

bool bootedWithSystemd() {
    struct stat info {};
    return lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

std::vector<std::string> LogindBackend::holderCommand() {
    return {"/usr/bin/systemd-inhibit", std::string("--what=") + inhibitorWhat, std::string("--who=") + inhibitorWho,
            "--why=Nocturo keeps this computer awake for a work session", "--mode=block", "/bin/sleep", "infinity"};
}

std::vector<std::string> LogindBackend::listCommand() {
    return {"/usr/bin/busctl", "--system",        "--no-pager",
            "call",            "org.freedesktop.login1", "/org/freedesktop/login1",
            "org.freedesktop.login1.Manager", "ListInhibitors"};
}

bool LogindBackend::isSleepDisabled() {
    const CommandResult listed = m_commands.run(listCommand());
    if (listed.exitStatus != 0) {
        const std::string detail = trimmedForMessage(listed.output);
        throw PmsetError("could not list the logind inhibitor locks" + (detail.empty() ? "." : ": " + detail));
    }
    const auto inhibitors = parseInhibitorList(listed.output);
    if (!inhibitors) throw PmsetError("could not read the logind inhibitor locks.");
    for (const auto &inhibitor : *inhibitors) {
        if (inhibitor.who == inhibitorWho && inhibitor.what == inhibitorWhat && inhibitor.mode == "block") return true;
    }
    return false;
}

void LogindBackend::setSleepDisabled(bool disabled) {
    if (geteuid() != 0) throw PmsetError("changing the sleep setting requires root.");
    if (isSleepDisabled() == disabled) return;
    if (disabled) {
        m_commands.startDetached(holderCommand());
    } else if (m_commands.stopMatching(holderCommand()) == 0) {
        throw PmsetError("logind lists a sleep inhibitor lock for Nocturo that this tool did not start.");
    }
    for (int look = 0; look < logindLooks; ++look) {
        m_commands.pause();
        if (isSleepDisabled() == disabled) return;
    }
    if (disabled) {
        m_commands.stopMatching(holderCommand());
        throw PmsetError("logind did not take the sleep inhibitor lock.");
    }
    throw PmsetError("logind still lists the sleep inhibitor lock.");
}

}  // namespace nocturo::pmset
