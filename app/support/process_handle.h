#pragma once

#include <QString>

#include <sys/types.h>

#include <memory>
#include <variant>

namespace nocturo {

// A running process, held by a pidfd: a pid that is reused after the process ended never reads
// as the process again, so a session that watches it cannot be prolonged by a stranger.
class ProcessHandle {
public:
    enum class Refusal {
        notRunning,    // no such process, or it has ended already
        anotherUser,   // its real user is not `owner`
    };

    // Opens the process `pid` when it runs and its real user id is `owner`.
    static std::variant<std::shared_ptr<ProcessHandle>, Refusal> open(pid_t pid, uid_t owner);

    ~ProcessHandle();
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;

    pid_t pid() const { return m_pid; }
    // The pidfd: it becomes readable once the process has ended.
    int descriptor() const { return m_descriptor; }
    // The kernel's short name of the program (comm), as read when it was opened.
    const QString &name() const { return m_name; }
    bool hasEnded() const;

private:
    ProcessHandle(pid_t pid, int descriptor, QString name) : m_pid(pid), m_descriptor(descriptor), m_name(std::move(name)) {}

    pid_t m_pid;
    int m_descriptor;
    QString m_name;
};

}  // namespace nocturo
