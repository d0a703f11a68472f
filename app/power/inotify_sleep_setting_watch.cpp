/*
 * Signals that the sleep setting may have changed, without saying what it became. Each of the two
 * folders is watched itself or, while that is not possible, through its parent, and watchFolder
 * switches between the two. readEvents sorts inotify events into two flags, follows the recorded
 * holder again if its record may have changed, and signals at most once per wake. When setup fails
 * the constructor returns before setWatching(true).
 */
#include "power/inotify_sleep_setting_watch.h"

#include <QFileInfo>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

namespace nocturo {

namespace {

// What a change of an entry looks like: the tool writes beside it and renames over it, or
// removes it; a hand edit writes it in place.
constexpr std::uint32_t entryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Only the folder's arrival matters here, whether it is created or renamed into place.
constexpr std::uint32_t parentEvents = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR;

// Reads once, at most size - 1 bytes, and ends the text with a null. Returns the byte count, 0 for
// an empty file and -1 on failure; callers take 0 and -1 alike as no record.
int readAll(const std::string &path, char *buffer, std::size_t size) {
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps a FIFO
    // from blocking the open.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    ssize_t got;
    while ((got = read(fd, buffer, size - 1)) < 0 && errno == EINTR) {
    }
    close(fd);
    if (got < 0) return -1;
    buffer[got] = 0;
    return static_cast<int>(got);
}

// Field 22 of /proc/<pid>/stat.
std::optional<unsigned long long> startTime(long long pid) {
    char text[1024];
    if (readAll("/proc/" + std::to_string(pid) + "/stat", text, sizeof text) <= 0) return std::nullopt;
    const std::string stat(text);
    // Field 2 is the command name in parentheses and may itself hold spaces or ')', so counting
    // starts at the last ')'.
    std::size_t at = stat.rfind(')');
    if (at == std::string::npos) return std::nullopt;
    // The first step finds the space before field 3 and the twentieth the one before field 22.
    for (int field = 2; field < 22; ++field) {
        at = stat.find(' ', at + 1);
        if (at == std::string::npos) return std::nullopt;
    }
    unsigned long long started = 0;
    if (std::sscanf(stat.c_str() + at + 1, "%llu", &started) != 1) return std::nullopt;
    return started;
}

}  // namespace

InotifySleepSettingWatch::InotifySleepSettingWatch(QString holderFolder, QString stateFolder, QObject *parent)
    : SleepSettingWatch(parent) {
    m_holder.path = std::move(holderFolder);
    m_holder.file = QStringLiteral("holder");
    m_state.path = std::move(stateFolder);
    m_state.file = QStringLiteral("sleep-setting");
    // Non-blocking, so that readEvents can read until the queue is empty.
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) return;
    watchFolder(m_holder);
    watchFolder(m_state);
    if ((m_holder.watch < 0 && m_holder.parentWatch < 0) || (m_state.watch < 0 && m_state.parentWatch < 0)) {
        // Something the tool may change goes unseen: better the engine's reads than a blind spot.
        close(m_fd);
        m_fd = -1;
        return;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &InotifySleepSettingWatch::readEvents);
    watchHolder();
    setWatching(true);
}

InotifySleepSettingWatch::~InotifySleepSettingWatch() {
    forgetHolder();
    if (m_fd >= 0) close(m_fd);
}

// Once the folder itself is watched, the parent watch is dropped; until then the parent watch is
// kept and not added twice.
void InotifySleepSettingWatch::watchFolder(Folder &folder) {
    const QByteArray path = folder.path.toLocal8Bit();
    folder.watch = inotify_add_watch(m_fd, path.constData(), entryEvents | IN_ONLYDIR);
    if (folder.watch >= 0) {
        if (folder.parentWatch >= 0) inotify_rm_watch(m_fd, folder.parentWatch);
        folder.parentWatch = -1;
        return;
    }
    if (folder.parentWatch < 0) {
        // For "/run/local.plenor.vigilum.pmset" this is "/run".
        const QByteArray parent = QFileInfo(folder.path).path().toLocal8Bit();
        folder.parentWatch = inotify_add_watch(m_fd, parent.constData(), parentEvents);
    }
}

void InotifySleepSettingWatch::readEvents() {
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    bool holderChanged = false;
    for (;;) {
        const ssize_t got = read(m_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // Events vary in length: "holder" arrives padded to 16 bytes after a 16-byte header,
            // so the next event starts 32 bytes on.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            const QString name = event->len > 0 ? QString::fromLocal8Bit(event->name) : QString();
            // Events were lost, so both flags are set. This event's wd is -1, the same value that
            // marks an unset watch in Folder, so it must not reach the comparisons below.
            if (event->mask & IN_Q_OVERFLOW) {
                changed = holderChanged = true;
                continue;
            }
            for (Folder *folder : {&m_holder, &m_state}) {
                if (event->wd == folder->parentWatch && name == QFileInfo(folder->path).fileName()) {
                    watchFolder(*folder);
                    changed = true;
                    holderChanged = holderChanged || folder == &m_holder;
                } else if (event->wd == folder->watch) {
                    if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                        // Cleared first, so that if the folder is gone watchFolder leaves it unset
                        // and falls back to the parent.
                        folder->watch = -1;
                        watchFolder(*folder);
                        changed = true;
                        holderChanged = holderChanged || folder == &m_holder;
                    } else if (name == folder->file) {
                        changed = true;
                        holderChanged = holderChanged || folder == &m_holder;
                    }
                }
            }
        }
    }
    // Done after the queue is drained, so several events for the record cost one reread.
    if (holderChanged) watchHolder();
    if (changed) emit mayHaveChanged();
}

// The recorded holder's exit is the end of its lock without any file changing.
void InotifySleepSettingWatch::watchHolder() {
    forgetHolder();
    char text[128];
    const std::string record = (m_holder.path + QLatin1Char('/') + m_holder.file).toStdString();
    if (readAll(record, text, sizeof text) <= 0) return;
    long long pid = 0;
    unsigned long long started = 0;
    // The record is a pid and a start time: "4321 987654" gives pid 4321 and started 987654. The
    // upper bound keeps the cast to pid_t from changing the number.
    if (std::sscanf(text, "%lld %llu", &pid, &started) != 2 || pid <= 0 || pid > INT_MAX) return;
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) return;
    // Checked after the pidfd is open, so it names the recorded process and not a later one.
    if (startTime(pid) != started) {
        // An unreadable start time ends here too, as an empty optional differs from any number.
        close(fd);
        return;
    }
    m_pidFd = fd;
    m_holderExit = new QSocketNotifier(m_pidFd, QSocketNotifier::Read, this);
    connect(m_holderExit, &QSocketNotifier::activated, this, [this] {
        forgetHolder();
        emit mayHaveChanged();
    });
}

// May be called with no holder followed. The notifier is deleted before its descriptor is closed.
void InotifySleepSettingWatch::forgetHolder() {
    delete m_holderExit;
    m_holderExit = nullptr;
    if (m_pidFd >= 0) close(m_pidFd);
    m_pidFd = -1;
}

}  // namespace nocturo
