/*
 * Opens a pidfd for a running process, checks who owns it through /proc, and later uses the same
 * descriptor to tell whether it has ended. The descriptor must be opened before /proc is read and
 * polled afterwards; only that order ties the owner and name to the held process.
 */
#include "support/process_handle.h"

#include <QByteArray>
#include <QFile>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace nocturo {

namespace {

std::optional<QByteArray> readProcFile(pid_t pid, const char *name) {
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return file.readAll();
}

// The real user id from /proc/PID/status ("Uid:\treal\teffective\tsaved\tfs").
std::optional<uid_t> realUser(pid_t pid) {
    const std::optional<QByteArray> status = readProcFile(pid, "status");
    if (!status) return std::nullopt;
    for (const QByteArray &line : status->split('\n')) {
        if (!line.startsWith("Uid:")) continue;
        // "Uid:\t1000\t1001\t1001\t1001" becomes "1000 1001 1001 1001", whose first field is the
        // real user.
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        bool ok = false;
        const qulonglong uid = fields.value(0).toULongLong(&ok);
        if (ok) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

bool readable(int descriptor) {
    pollfd entry{descriptor, POLLIN, 0};
    int ready = 0;
    do {
        // The zero timeout makes this a check that does not wait. A signal only repeats it, and
        // any other poll error reads as "not ended".
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

}  // namespace

std::variant<std::shared_ptr<ProcessHandle>, ProcessHandle::Refusal> ProcessHandle::open(pid_t pid, uid_t owner) {
    if (pid <= 0) return Refusal::notRunning;
    const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (descriptor < 0) return Refusal::notRunning;
    const std::optional<uid_t> user = realUser(pid);
    // An unreadable comm leaves the name empty and does not refuse the process.
    const QString name = QString::fromLocal8Bit(readProcFile(pid, "comm").value_or(QByteArray()).trimmed());
    // Still running after the reads means they were of this very process: its pid cannot have
    // been given to another one meanwhile.
    if (!user || readable(descriptor)) {
        ::close(descriptor);
        return Refusal::notRunning;
    }
    if (*user != owner) {
        ::close(descriptor);
        return Refusal::anotherUser;
    }
    return std::shared_ptr<ProcessHandle>(new ProcessHandle(pid, descriptor, name));
}

// The handle is the descriptor's sole owner; copying is deleted, so it is closed once.
ProcessHandle::~ProcessHandle() {
    ::close(m_descriptor);
}

bool ProcessHandle::hasEnded() const {
    return readable(m_descriptor);
}

}  // namespace nocturo
