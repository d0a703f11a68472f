/*
 * Records a lease by the mere existence of a file, whose metadata is checked but whose content is
 * never read back. Marking or clearing twice in a row changes nothing the second time.
 */
#include "file_lease_recovery_store.h"

#include "helper_failure.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nocturo {

bool FileLeaseRecoveryStore::isPresent() {
    struct stat info {};
    // lstat examines a symbolic link itself, so a link here fails the regular-file test below
    // instead of passing as its target.
    if (lstat(m_path.c_str(), &info) != 0) {
        if (errno == ENOENT) return false;
        throw HelperFailure::unavailable();
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & 07777) != 0600 || info.st_nlink != 1)
        throw HelperFailure::unavailable();
    return true;
}

void FileLeaseRecoveryStore::mark() {
    if (isPresent()) return;
    const int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw HelperFailure::unavailable();
    const std::size_t length = std::strlen(content);
    const ssize_t written = write(fd, content, length);
    const bool ok = written == static_cast<ssize_t>(length) && fsync(fd) == 0;
    close(fd);
    if (!ok) throw HelperFailure::unavailable();
}

void FileLeaseRecoveryStore::clear() {
    if (!isPresent()) return;
    // ENOENT means the file went away after the check, which is the wanted result.
    if (unlink(m_path.c_str()) != 0 && errno != ENOENT) throw HelperFailure::unavailable();
}

}  // namespace nocturo
