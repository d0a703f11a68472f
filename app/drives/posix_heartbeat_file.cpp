/*
 * Writes a byte to a file and forces it to disk on each pulse, then removes the file at the end.
 * Both paths first check the open descriptor against the identity recorded at creation.
 * closeAndRemove sets the descriptor to -1, after which pulse throws and a second removal, such as
 * the destructor's, does nothing.
 */
#include "drives/posix_heartbeat_file.h"

#include "drives/heartbeat_error.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nocturo {

namespace {

bool isSameRegularFile(const struct stat &info, const HeartbeatFileIdentity &identity) {
    return identity.isRegular && S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_dev) == identity.device &&
           static_cast<std::uint64_t>(info.st_ino) == identity.inode;
}

}  // namespace

POSIXHeartbeatFile::POSIXHeartbeatFile(int descriptor, int directory, QByteArray name, HeartbeatFileIdentity identity)
    : m_descriptor(descriptor), m_directory(directory), m_name(std::move(name)), m_identity(identity) {}

POSIXHeartbeatFile::~POSIXHeartbeatFile() {
    closeAndRemove();
}

void POSIXHeartbeatFile::pulse() {
    struct stat info {};
    // A second hard link or a vanished name means someone else has the file now: stop writing.
    if (m_descriptor == -1 || fstat(m_descriptor, &info) != 0 || !isSameRegularFile(info, m_identity) ||
        info.st_nlink != 1) {
        throw HeartbeatError::changedVolume();
    }

    // Goes 1, 0, 1 and so on, so each write changes the content.
    m_byte = m_byte == 0 ? 1 : 0;

    ssize_t written;
    do {
        written = pwrite(m_descriptor, &m_byte, 1, 0);
    } while (written < 0 && errno == EINTR);
    // A write that returns 0 sets no errno, so EIO is reported for it.
    if (written != 1) throw HeartbeatError::operation(QStringLiteral("write"), written < 0 ? errno : EIO);

    int synced;
    do {
        synced = fsync(m_descriptor);
    } while (synced != 0 && errno == EINTR);
    if (synced != 0) throw HeartbeatError::operation(QStringLiteral("sync"), errno);
}

void POSIXHeartbeatFile::closeAndRemove() noexcept {
    if (m_descriptor == -1) return;

    struct stat open {};
    // The descriptor stays open until after the unlink, which keeps the inode number from being
    // reused while the two are compared.
    if (fstat(m_descriptor, &open) == 0 && isSameRegularFile(open, m_identity)) {
        struct stat entry {};
        // Only the entry that still is our file goes; a file put there under the same name stays.
        if (fstatat(m_directory, m_name.constData(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
            isSameRegularFile(entry, m_identity)) {
            unlinkat(m_directory, m_name.constData(), 0);
        }
    }

    close(m_descriptor);
    m_descriptor = -1;
    if (m_directory != -1) close(m_directory);
    m_directory = -1;
}

}  // namespace nocturo
