#include "harness/private_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <cstdio>
#include <string>
#include <vector>

namespace nocturo::test {

namespace {

std::string failure(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

std::string parentOf(const std::string &path) {
    const std::string::size_type slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

bool isFolder(const std::string &path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A tmpfs with the folder's own mode and owner, so programs that check them still pass.
std::string mountTmpfsOver(const std::string &folder) {
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) return failure("stat " + folder);
    char options[64];
    std::snprintf(options, sizeof options, "mode=%o,uid=%u,gid=%u", static_cast<unsigned>(info.st_mode & 07777),
                  static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_gid));
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0)
        return failure("tmpfs over " + folder);
    return {};
}

// Lays a tmpfs over `folder` that still shows everything the folder held: each entry is bound
// back from the folder underneath (reached through a descriptor opened before it was covered),
// each symbolic link made again. New entries then go into the tmpfs only.
std::string coverKeepingEntries(const std::string &folder) {
    const int original = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (original < 0) return failure("open " + folder);
    struct Entry {
        std::string name;
        struct stat info;
    };
    std::vector<Entry> entries;
    const int listing = dup(original);
    DIR *dir = listing < 0 ? nullptr : fdopendir(listing);
    if (dir == nullptr) {
        if (listing >= 0) close(listing);
        close(original);
        return failure("list " + folder);
    }
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (fstatat(original, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) entries.push_back({name, info});
    }
    closedir(dir);

    std::string result = mountTmpfsOver(folder);
    for (const Entry &entry : entries) {
        if (!result.empty()) break;
        const std::string target = folder + "/" + entry.name;
        if (S_ISLNK(entry.info.st_mode)) {
            std::vector<char> link(static_cast<std::size_t>(entry.info.st_size) + 1 + 4096);
            const ssize_t length = readlinkat(original, entry.name.c_str(), link.data(), link.size() - 1);
            if (length < 0 ||
                symlink(std::string(link.data(), static_cast<std::size_t>(length)).c_str(), target.c_str()) != 0)
                result = failure("link " + target);
            continue;
        }
        const bool made = S_ISDIR(entry.info.st_mode) ? mkdir(target.c_str(), 0755) == 0 : [&] {
            const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) close(fd);
            return fd >= 0;
        }();
        const std::string source = "/proc/self/fd/" + std::to_string(original) + "/" + entry.name;
        if (!made || mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            result = failure("bind " + target);
    }
    close(original);
    return result;
}

}  // namespace

std::string mountPrivateFolders(const std::vector<std::string> &folders) {
    for (const std::string &folder : folders) {
        if (folder.empty() || folder[0] != '/') return "not an absolute path: " + folder;
        if (!isFolder(folder)) {
            // Making the folder would change the machine: the mount namespace is private, the
            // file system under it is not. So the nearest existing parent gets a tmpfs that keeps
            // what it held, and the missing folders are made inside that.
            std::string parent = parentOf(folder);
            while (parent != "/" && !isFolder(parent)) parent = parentOf(parent);
            if (parent == "/") return "no existing parent to cover for " + folder;
            if (std::string covered = coverKeepingEntries(parent); !covered.empty()) return covered;
            for (std::string::size_type at = parent.size() + 1; at != std::string::npos;) {
                at = folder.find('/', at + 1);
                const std::string step = folder.substr(0, at);
                if (!isFolder(step) && mkdir(step.c_str(), 0755) != 0) return failure("mkdir " + step);
            }
        }
        if (std::string mounted = mountTmpfsOver(folder); !mounted.empty()) return mounted;
    }
    return {};
}

std::string enterPrivateSystemNamespace() {
    static std::string result = [] {
        if (geteuid() != 0) return std::string("needs root for a private mount namespace");
        if (unshare(CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWNS)");
        // Without this, mounts made here would propagate back to the machine's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("make / private");
        return mountPrivateFolders({"/run", "/var/lib", "/usr/local/libexec", "/etc/systemd/system"});
    }();
    return result;
}

}  // namespace nocturo::test
