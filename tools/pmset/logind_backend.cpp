#include "logind_backend.h"

#include "pmset_error.h"

#include <sys/stat.h>
#include <unistd.h>

namespace nocturo::pmset {

bool bootedWithSystemd() {
    struct stat info {};
    return lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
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
        m_locks.listInhibitors();  // no lock of ours, but a logind that cannot be asked is still a failure
        return false;
    }
    // The pid is the recorded process only while that process still runs.
    return listsLockOf(m_locks.listInhibitors(), holder->pid) && m_locks.startTime(holder->pid) == holder->startTime;
}

bool LogindBackend::isSleepDisabled() {
    return isOwnLockListed(m_record.read());
}

void LogindBackend::endHolder(const Holder &holder) {
    if (m_locks.startTime(holder.pid) == holder.startTime) m_locks.stop(holder.pid);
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
        std::optional<Holder> holder;
        const auto record = [&](pid_t pid) {
            const std::optional<unsigned long long> started = m_locks.startTime(pid);
            if (!started) throw PmsetError("the inhibitor holder ended at once.");
            holder = Holder{pid, *started};
            m_record.write(*holder);
        };
        try {
            m_locks.startHolder(record);
            for (int look = 0; look < logindLooks; ++look) {
                if (isOwnLockListed(holder)) return;
                m_locks.pause();
            }
            throw PmsetError("logind did not take the sleep inhibitor lock.");
        } catch (...) {
            if (holder) endHolder(*holder);
            m_record.clear();
            throw;
        }
    }
    endHolder(*recorded);
    for (int look = 0; look < logindLooks; ++look) {
        m_locks.pause();
        if (!listsLockOf(m_locks.listInhibitors(), recorded->pid)) {
            m_record.clear();
            return;
        }
    }
    throw PmsetError("logind still lists the sleep inhibitor lock.");
}

}  // namespace nocturo::pmset
