// The download look on POSIX file calls: stat for the target, then a walk of a folder that holds
// one directory open at a time and never follows a symbolic link below the target.
#include "session/download_inspector.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nocturo::DownloadInspector {

namespace {

WallTime wallTimeOf(const struct timespec &time) {
    // Dates beyond what the clock's nanosecond count holds (past the year 2262) are pinned to
    // its ends rather than wrapped.
    constexpr auto limit = std::chrono::duration_cast<std::chrono::seconds>(WallTime::duration::max()).count() - 1;
    if (time.tv_sec >= limit) return WallTime::max();
    if (time.tv_sec <= -limit) return WallTime::min();
    return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(time.tv_sec) +
                                                                  std::chrono::nanoseconds(time.tv_nsec)));
}

std::int64_t addSaturating(std::int64_t total, std::int64_t size) {
    // Sparse files can claim sizes whose sum overflows; the total then stays at the top.
    constexpr auto highest = std::numeric_limits<std::int64_t>::max();
    if (size <= 0) return total;
    return total > highest - size ? highest : total + size;
}

class DirectoryStream {
public:
    explicit DirectoryStream(int fd) : m_dir(fd < 0 ? nullptr : fdopendir(fd)) {
        if (fd >= 0 && m_dir == nullptr) close(fd);
    }
    ~DirectoryStream() {
        if (m_dir != nullptr) closedir(m_dir);
    }
    DirectoryStream(const DirectoryStream &) = delete;
    DirectoryStream &operator=(const DirectoryStream &) = delete;

    bool isOpen() const { return m_dir != nullptr; }
    int fd() const { return dirfd(m_dir); }

    // The next entry other than "." and "..", or null at the end or on an error (see failed()).
    const struct dirent *next() {
        for (;;) {
            errno = 0;
            const struct dirent *entry = readdir(m_dir);
            if (entry == nullptr) {
                m_failed = errno != 0;
                return nullptr;
            }
            const char *name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            return entry;
        }
    }
    bool failed() const { return m_failed; }

private:
    DIR *m_dir;
    bool m_failed = false;
};

// A folder still to be read, kept as its name under its parent so that pending folders share
// their common prefixes: memory stays proportional to the entries counted, whatever the shape.
struct PendingFolder {
    std::int32_t parent;
    std::string name;
};

std::string pathOf(const std::vector<PendingFolder> &folders, std::int32_t index) {
    std::vector<std::int32_t> chain;
    for (std::int32_t at = index; at >= 0; at = folders[static_cast<std::size_t>(at)].parent) chain.push_back(at);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (it != chain.rbegin()) path += '/';
        path += folders[static_cast<std::size_t>(*it)].name;
    }
    return path;
}

DownloadObservation inspectFolder(const std::string &root, const struct stat &rootStatus) {
    std::int64_t total = 0;
    int count = 0;
    WallTime latest = wallTimeOf(rootStatus.st_mtim);

    std::vector<PendingFolder> folders{{-1, root}};
    std::vector<std::int32_t> pending{0};
    while (!pending.empty()) {
        const std::int32_t index = pending.back();
        pending.pop_back();
        // The target itself was chosen by the user and may be reached through a link; nothing
        // below it is.
        const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (index == 0 ? 0 : O_NOFOLLOW);
        DirectoryStream directory(open(pathOf(folders, index).c_str(), flags));
        if (!directory.isOpen()) return DownloadObservation::unreadable();

        while (const struct dirent *entry = directory.next()) {
            if (count >= maximumEntries) return DownloadObservation::unreadable();
            struct stat status {};
            if (fstatat(directory.fd(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                return DownloadObservation::unreadable();
            }
            if (S_ISDIR(status.st_mode)) {
                folders.push_back({index, entry->d_name});
                pending.push_back(static_cast<std::int32_t>(folders.size() - 1));
            } else {
                total = addSaturating(total, status.st_size);
            }
            if (const WallTime modified = wallTimeOf(status.st_mtim); modified > latest) latest = modified;
            ++count;
        }
        if (directory.failed()) return DownloadObservation::unreadable();
    }
    return DownloadObservation::file(total, latest);
}

}  // namespace

DownloadObservation inspect(const QString &path) {
    const QByteArray native = QFile::encodeName(path);
    // No file name can hold a NUL byte; passing it on would silently name a shorter path.
    if (native.contains('\0')) return DownloadObservation::missing();

    struct stat status {};
    if (stat(native.constData(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return DownloadObservation::missing();
        return DownloadObservation::unreadable();
    }
    if (!S_ISDIR(status.st_mode)) return DownloadObservation::file(status.st_size, wallTimeOf(status.st_mtim));
    return inspectFolder(native.toStdString(), status);
}

}  // namespace nocturo::DownloadInspector
