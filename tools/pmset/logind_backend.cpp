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
    return {"/usr/bin/systemd-inhibit",
            std::string("--what=") + inhibitorWhat,
            std::string("--who=") + inhibitorWho,
            "--why=Nocturo keeps this computer awake for a work session",
            "--mode=block",
            "/bin/sleep",
            "infinity"};
}

std::vector<std::string> LogindBackend::listCommand() {
    return {"/usr/bin/busctl",
            "--system",
            "--no-pager",
            "--timeout=" + std::to_string(busCallTimeLimitSeconds),
            "call",
            "org.freedesktop.login1",
            "/org/freedesktop/login1",
            "org.freedesktop.login1.Manager",
            "ListInhibitors"};
}

std::vector<Inhibitor> LogindBackend::listInhibitors() {
    const CommandResult listed = m_commands.run(listCommand());
    if (listed.exitStatus != 0) {
        const std::string detail = trimmedForMessage(listed.output);
        throw PmsetError("could not list the logind inhibitor locks" + (detail.empty() ? "." : ": " + detail));
    }
    auto inhibitors = parseInhibitorList(listed.output);
    if (!inhibitors) throw PmsetError("could not read the logind inhibitor locks.");
    return std::move(*inhibitors);
}

namespace {

bool listsLockOf(const std::vector<Inhibitor> &inhibitors, pid_t pid) {
    for (const auto &inhibitor : inhibitors) {
        if (inhibitor.who == inhibitorWho && inhibitor.what == inhibitorWhat && inhibitor.mode == "block" &&
            inhibitor.uid == 0 && inhibitor.pid == static_cast<std::uint32_t>(pid))
            return true;
    }
    return false;
}

}  // namespace

bool LogindBackend::isOwnLockListed(const std::optional<Holder> &holder) {
    if (!holder) {
        listInhibitors();  // no lock of ours, but a logind that cannot be asked is still a failure
        return false;
    }
    // The pid is the recorded process only while that process still runs.
    return listsLockOf(listInhibitors(), holder->pid) && m_commands.startTime(holder->pid) == holder->startTime;
}

bool LogindBackend::isSleepDisabled() {
    return isOwnLockListed(m_record.read());
}

void LogindBackend::endHolder(const Holder &holder) {
    if (m_commands.startTime(holder.pid) == holder.startTime) m_commands.stop(holder.pid);
}

void LogindBackend::setSleepDisabled(bool disabled) {
    if (geteuid() != 0) throw PmsetError("changing the sleep setting requires root.");
    const ChangeLock serialized(m_directory);
    const std::optional<Holder> recorded = m_record.read();
    const bool held = isOwnLockListed(recorded);
    if (held == disabled) {
        if (!disabled && recorded) {
            // A holder whose lock logind no longer lists: nothing of it is left behind.
            endHolder(*recorded);
            m_record.clear();
        }
        return;
    }
    if (disabled) {
        // A recorded holder whose lock logind no longer lists is of no use; it is not left behind.
        if (recorded) endHolder(*recorded);
        const pid_t pid = m_commands.startDetached(holderCommand());
        const std::optional<unsigned long long> started = m_commands.startTime(pid);
        const Holder holder{pid, started.value_or(0)};
        try {
            if (!started) throw PmsetError("the inhibitor holder ended at once.");
            m_record.write(holder);
            for (int look = 0; look < logindLooks; ++look) {
                m_commands.pause();
                if (isOwnLockListed(holder)) return;
            }
            throw PmsetError("logind did not take the sleep inhibitor lock.");
        } catch (...) {
            if (started) endHolder(holder);
            m_record.clear();
            throw;
        }
    }
    endHolder(*recorded);
    for (int look = 0; look < logindLooks; ++look) {
        m_commands.pause();
        if (!listsLockOf(listInhibitors(), recorded->pid)) {
            m_record.clear();
            return;
        }
    }
    throw PmsetError("logind still lists the sleep inhibitor lock.");
}

}  // namespace nocturo::pmset
