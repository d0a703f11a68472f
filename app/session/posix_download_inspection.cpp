// The download look on Linux file calls: stat for the target, then a walk of a folder that reads
// each directory with getdents64, stats its entries relative to it, and never follows a symbolic
// link below the target.
#include "session/download_inspector.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// A file descriptor closed when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;

    int get() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    void reset() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// A folder seen during the walk. Pending folders are kept as a name under their parent, so they
// share their common prefixes: memory stays proportional to the entries counted, whatever the
// shape of the tree.
struct Folder {
    std::int32_t parent;
    std::int32_t depth;
    std::string name;
    FileDescriptor anchor;        // held open while folders below still need it
    std::int32_t unfinished = 0;  // subfolders not yet read to the end
};

// Folders are opened relative to an open ancestor, which spares the kernel a walk down from the
// top for every folder. Whether a folder keeps its descriptor for the folders below it is decided
// by the length in bytes of the path it was opened by, not by how many names that path has: one
// more name of the longest kind must still fit in a path the kernel takes, whatever the names'
// lengths. The first levels and every 128th level also keep theirs, so that no path runs through
// very many short names.
constexpr std::size_t longestPath = PATH_MAX - 1;  // bytes, without the terminating NUL
constexpr std::size_t longestName = NAME_MAX;
bool keepsAnchor(std::int32_t depth, std::size_t openedByBytes) {
    return depth < 16 || depth % 128 == 0 || openedByBytes + 1 + longestName > longestPath;
}
// A tree so deep that it would need more descriptors at once than this is not looked at: the
// application's other work must not run out of them.
constexpr int maximumAnchors = 256;

// Opens `relative` (one name or several) below the open folder `anchor` without following a
// symbolic link at any level: a folder swapped for a link while the walk runs must not lead it out
// of the target. O_NOFOLLOW alone guards only the last name.
FileDescriptor openWithoutLinks(int anchor, const std::string &relative) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    static std::atomic<bool> openat2Missing{false};
    if (!openat2Missing.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = flags;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
        const long fd = syscall(SYS_openat2, anchor, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return FileDescriptor(static_cast<int>(fd));
        if (errno != ENOSYS) return FileDescriptor();
        openat2Missing.store(true, std::memory_order_relaxed);  // an older kernel: one name at a time
    }
    FileDescriptor at;
    std::size_t begin = 0;
    while (begin <= relative.size()) {
        const std::size_t end = std::min(relative.find('/', begin), relative.size());
        const std::string name = relative.substr(begin, end - begin);
        FileDescriptor next(openat(at.isOpen() ? at.get() : anchor, name.c_str(), flags));
        if (!next.isOpen()) return FileDescriptor();
        at = std::move(next);
        begin = end + 1;
    }
    return at;
}

// Opens a folder below the target, never through a symbolic link; gives the length of the path
// it was opened by.
FileDescriptor openBelow(const std::vector<Folder> &folders, std::int32_t index, std::size_t &openedByBytes) {
    std::vector<const std::string *> names{&folders[static_cast<std::size_t>(index)].name};
    std::int32_t at = folders[static_cast<std::size_t>(index)].parent;
    while (!folders[static_cast<std::size_t>(at)].anchor.isOpen()) {
        names.push_back(&folders[static_cast<std::size_t>(at)].name);
        at = folders[static_cast<std::size_t>(at)].parent;
    }
    std::string relative;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!relative.empty()) relative += '/';
        relative += **it;
    }
    openedByBytes = relative.size();
    return openWithoutLinks(folders[static_cast<std::size_t>(at)].anchor.get(), relative);
}

// Marks a folder read to the end and lets go of every ancestor no longer needed as an anchor.
void finish(std::vector<Folder> &folders, std::int32_t index, int &heldAnchors) {
    while (index >= 0) {
        Folder &folder = folders[static_cast<std::size_t>(index)];
        if (folder.unfinished > 0) return;
        if (folder.anchor.isOpen()) --heldAnchors;
        folder.anchor.reset();
        // Nothing below needs the name any more; only pending folders and their ancestors keep one.
        std::string().swap(folder.name);
        index = folder.parent;
        if (index >= 0) --folders[static_cast<std::size_t>(index)].unfinished;
    }
}

DownloadObservation inspectFolder(const std::string &root, const struct stat &rootStatus,
                                  const std::function<void(int)> &afterListing) {
    std::int64_t total = 0;
    int count = 0;
    WallTime latest = wallTimeOf(rootStatus.st_mtim);

    std::vector<Folder> folders;
    folders.push_back({-1, 0, root, FileDescriptor(), 0});
    std::vector<std::int32_t> pending{0};
    std::vector<char> buffer(32 * 1024);
    int heldAnchors = 0;
    while (!pending.empty()) {
        const std::int32_t index = pending.back();
        pending.pop_back();
        // The target itself was chosen by the user and may be reached through a link; nothing
        // below it is.
        std::size_t openedByBytes = root.size();
        FileDescriptor directory = index == 0 ? FileDescriptor(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
                                              : openBelow(folders, index, openedByBytes);
        if (!directory.isOpen()) return DownloadObservation::unreadable();
        const std::int32_t depth = folders[static_cast<std::size_t>(index)].depth;

        std::int32_t subfolders = 0;
        for (;;) {
            const ssize_t filled = getdents64(directory.get(), buffer.data(), buffer.size());
            if (filled < 0) return DownloadObservation::unreadable();
            if (filled == 0) break;
            for (ssize_t offset = 0; offset < filled;) {
                const auto *entry = reinterpret_cast<const struct dirent64 *>(buffer.data() + offset);
                offset += entry->d_reclen;
                const char *name = entry->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;

                if (count >= maximumEntries) return DownloadObservation::unreadable();
                struct stat status {};
                if (fstatat(directory.get(), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                    return DownloadObservation::unreadable();
                }
                if (S_ISDIR(status.st_mode)) {
                    folders.push_back({index, depth + 1, name, FileDescriptor(), 0});
                    pending.push_back(static_cast<std::int32_t>(folders.size() - 1));
                    ++subfolders;
                } else {
                    total = addSaturating(total, status.st_size);
                }
                if (const WallTime modified = wallTimeOf(status.st_mtim); modified > latest) latest = modified;
                ++count;
            }
        }
        if (afterListing) afterListing(depth);
        Folder &folder = folders[static_cast<std::size_t>(index)];
        folder.unfinished = subfolders;
        if (subfolders > 0 && keepsAnchor(depth, openedByBytes)) {
            if (++heldAnchors > maximumAnchors) return DownloadObservation::unreadable();
            folder.anchor = std::move(directory);
        }
        finish(folders, index, heldAnchors);
    }
    return DownloadObservation::file(total, latest);
}

}  // namespace

DownloadObservation inspect(const QString &path, const std::function<void(int depth)> &afterListing) {
    const QByteArray native = QFile::encodeName(path);
    // No file name can hold a NUL byte; passing it on would silently name a shorter path.
    if (native.contains('\0')) return DownloadObservation::missing();

    struct stat status {};
    if (stat(native.constData(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return DownloadObservation::missing();
        return DownloadObservation::unreadable();
    }
    if (!S_ISDIR(status.st_mode)) return DownloadObservation::file(status.st_size, wallTimeOf(status.st_mtim));
    return inspectFolder(native.toStdString(), status, afterListing);
}

}  // namespace nocturo::DownloadInspector
