/*
 * Keeps the setting in one small file that must match one of two exact texts. Reading checks
 * owner, mode and link count on the descriptor it reads from, so checks and text concern the same
 * file. Writing needs root, makes or checks the folder, then fills a temporary file and renames it
 * into place.
 */
#include "state_file_backend.h"

#include "pmset_error.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nocturo::pmset {

namespace {

constexpr const char *disabledContent = "SleepDisabled 1\n";
constexpr const char *normalContent = "SleepDisabled 0\n";

// Only root may have written what the tool trusts.
bool trustworthy(const struct stat &info) { return info.st_uid == 0 && (info.st_mode & 022) == 0; }

}  // namespace

bool StateFileBackend::isSleepDisabled() {
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from waiting on a FIFO without a writer.
    const int fd = open(m_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        throw PmsetError(systemFailure("could not open the sleep setting " + m_file));
    }
    struct stat info {};
    std::string content;
    bool statted = fstat(fd, &info) == 0;
    if (statted && S_ISREG(info.st_mode)) {
        char buffer[64];
        for (;;) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            // Both valid texts are 16 bytes, so a long file need not be read whole: 200 bytes give
            // 64, then 128, and the next pass stops.
            if (got <= 0 || content.size() > 64) break;
            content.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    if (!statted || !S_ISREG(info.st_mode) || !trustworthy(info) || info.st_nlink != 1)
        throw PmsetError("the sleep setting " + m_file + " is not a regular file that only root can write.");
    if (content == disabledContent) return true;
    if (content == normalContent) return false;
    throw PmsetError("the sleep setting " + m_file + " is corrupt.");
}

void StateFileBackend::setSleepDisabled(bool disabled) {
    if (geteuid() != 0) throw PmsetError("changing the sleep setting requires root.");
    struct stat info {};
    if (lstat(m_directory.c_str(), &info) != 0) {
        // The umask trims the mode given to mkdir, so under 077 the folder would be 0700 without
        // the chmod. The last lstat fills info for the check below.
        if (errno != ENOENT || mkdir(m_directory.c_str(), 0755) != 0 || chmod(m_directory.c_str(), 0755) != 0 ||
            lstat(m_directory.c_str(), &info) != 0)
            throw PmsetError(systemFailure("could not create " + m_directory));
    }
    if (!S_ISDIR(info.st_mode) || !trustworthy(info))
        throw PmsetError(m_directory + " is not a folder that only root can write.");

    // Written beside the real file and renamed over it, so a reader sees the old or the new
    // setting and never a half-written one.
    const std::string temporary = m_file + ".new." + std::to_string(getpid());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw PmsetError(systemFailure("could not write the sleep setting"));
    const char *content = disabled ? disabledContent : normalContent;
    const std::size_t length = std::strlen(content);
    // A short write counts as failure, and fsync comes before the rename so that a crash cannot
    // leave the real name on unwritten data.
    bool ok = fchmod(fd, 0644) == 0 && write(fd, content, length) == static_cast<ssize_t>(length) && fsync(fd) == 0;
    std::string failure = ok ? std::string() : systemFailure("could not write the sleep setting");
    if (close(fd) != 0 && ok) {
        ok = false;
        failure = systemFailure("could not write the sleep setting");
    }
    if (ok && rename(temporary.c_str(), m_file.c_str()) != 0) {
        ok = false;
        failure = systemFailure("could not replace the sleep setting");
    }
    if (!ok) {
        unlink(temporary.c_str());
        throw PmsetError(failure);
    }
    // Syncing the folder makes the rename itself last through a crash. Failure here is ignored, as
    // the new setting is already in place.
    const int directory = open(m_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
}

}  // namespace nocturo::pmset
