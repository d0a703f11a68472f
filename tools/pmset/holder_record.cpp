#include "holder_record.h"

#include "pmset_error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <cstdio>

namespace nocturo::pmset {

namespace {

// Only root may have written what the tool trusts: the holder's pid decides what it signals.
// Anyone may read it, since reading the setting needs no privileges.
void requireRootOnly(const struct stat &info, const std::string &path, bool directory) {
    const bool kind = directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode) && info.st_nlink == 1;
    if (!kind || info.st_uid != 0 || (info.st_mode & 022) != 0)
        throw PmsetError(path + " is not a " + (directory ? "folder" : "file") + " that only root can write.");
}

void makeRootFolder(const std::string &directory) {
    struct stat info {};
    if (lstat(directory.c_str(), &info) != 0) {
        // Made 0755 whatever the umask (the helper's is 077), so that a user can read the setting.
        if (errno != ENOENT || (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) ||
            lstat(directory.c_str(), &info) != 0 || (info.st_uid == 0 && chmod(directory.c_str(), 0755) != 0) ||
            lstat(directory.c_str(), &info) != 0)
            throw PmsetError(systemFailure("could not create " + directory));
    }
    requireRootOnly(info, directory, true);
}

}  // namespace

HolderRecord::HolderRecord(std::string directory)
    : m_directory(std::move(directory)), m_file(m_directory + "/holder") {}

void HolderRecord::prepareDirectory() const {
    makeRootFolder(m_directory);
}

std::optional<Holder> HolderRecord::read() const {
    const int fd = open(m_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw PmsetError(systemFailure("could not open " + m_file));
    }
    struct stat info {};
    std::string content;
    const bool statted = fstat(fd, &info) == 0;
    if (statted && S_ISREG(info.st_mode)) {
        char buffer[64];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0 || content.size() > 64) break;
            content.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    if (!statted) throw PmsetError(systemFailure("could not read " + m_file));
    requireRootOnly(info, m_file, false);
    long long pid = 0;
    unsigned long long startTime = 0;
    char end = 0;
    if (std::sscanf(content.c_str(), "%lld %llu%c", &pid, &startTime, &end) != 3 || end != '\n' || pid <= 0 ||
        pid > 0x7fffffff)
        throw PmsetError(m_file + " is corrupt.");
    return Holder{static_cast<pid_t>(pid), startTime};
}

void HolderRecord::write(const Holder &holder) const {
    prepareDirectory();
    // Written beside the real file and renamed over it: a reader sees one whole record or none.
    const std::string temporary = m_file + ".new";
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw PmsetError(systemFailure("could not write " + m_file));
    const std::string content = std::to_string(holder.pid) + " " + std::to_string(holder.startTime) + "\n";
    const bool written =
        fchmod(fd, 0644) == 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    const std::string failure = written ? std::string() : systemFailure("could not write " + m_file);
    if (close(fd) != 0 || !written || rename(temporary.c_str(), m_file.c_str()) != 0) {
        const std::string reason = failure.empty() ? systemFailure("could not write " + m_file) : failure;
        unlink(temporary.c_str());
        throw PmsetError(reason);
    }
}

void HolderRecord::clear() const {
    if (unlink(m_file.c_str()) != 0 && errno != ENOENT) throw PmsetError(systemFailure("could not remove " + m_file));
}

ChangeLock::ChangeLock(const std::string &directory) {
    makeRootFolder(directory);
    const std::string path = directory + "/change.lock";
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) throw PmsetError(systemFailure("could not open " + path));
    struct stat info {};
    if (fstat(m_fd, &info) != 0) {
        close(m_fd);
        throw PmsetError(systemFailure("could not open " + path));
    }
    try {
        requireRootOnly(info, path, false);
    } catch (...) {
        close(m_fd);
        throw;
    }
    // No time limit of its own: the holder of the lock is another run of this tool, whose
    // every wait is bounded, and whoever runs this one bounds it too.
    while (flock(m_fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        close(m_fd);
        throw PmsetError(systemFailure("could not lock " + path));
    }
}

ChangeLock::~ChangeLock() {
    if (m_fd >= 0) close(m_fd);
}

}  // namespace nocturo::pmset
