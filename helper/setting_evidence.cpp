/*
 * Builds a text that stays equal from one call to the next as long as neither the holder record
 * nor the state file has changed. The holder record is read first and, when it exists, its process
 * must still run with the recorded start time. The state file's line is then appended to the same
 * text. One missing file is accepted, but a failed look at either ends the call with no evidence.
 */
#include "setting_evidence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>

namespace nocturo {

namespace {

enum class Look { missing, read, failed };

// The file's identity (device, inode, change time, size) and its content; only a regular file
// that only root can write counts, as the tool itself trusts no other.
Look fingerprint(const std::string &path, std::string &text, std::string &content) {
    // O_NONBLOCK keeps the open from waiting on a FIFO before fstat can refuse it, and O_NOFOLLOW
    // makes a symbolic link count as failed.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? Look::missing : Look::failed;
    struct stat info {};
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & 022) == 0 &&
              info.st_nlink == 1 && info.st_size <= 128;
    // Larger than the 128 bytes allowed, so a file that grew after fstat is seen as 129 or 130
    // bytes and refused.
    char buffer[130];
    ssize_t got = 0;
    if (ok) {
        while ((got = read(fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
        }
        ok = got >= 0 && got <= 128;
    }
    close(fd);
    if (!ok) return Look::failed;
    content.assign(buffer, static_cast<std::size_t>(got));
    text += path + ' ' + std::to_string(info.st_dev) + ' ' + std::to_string(info.st_ino) + ' ' +
            std::to_string(info.st_ctim.tv_sec) + '.' + std::to_string(info.st_ctim.tv_nsec) + ' ' +
            std::to_string(info.st_size) + ' ' + content + '\n';
    return Look::read;
}

// The start time (field 22 of /proc/<pid>/stat) of a running process.
std::optional<unsigned long long> startTime(long long pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer - 1)) < 0 && errno == EINTR) {
    }
    close(fd);
    if (got <= 0) return std::nullopt;
    const std::string text(buffer, static_cast<std::size_t>(got));
    // The command name in parentheses may hold blanks and parentheses: fields count from the last ')'.
    std::size_t at = text.rfind(')');
    if (at == std::string::npos) return std::nullopt;
    // The last ')' ends field 2. The first pass finds the blank before field 3, and the twentieth
    // the blank before field 22.
    for (int field = 2; field < 22; ++field) {
        at = text.find(' ', at + 1);
        if (at == std::string::npos) return std::nullopt;
    }
    unsigned long long started = 0;
    if (std::sscanf(text.c_str() + at + 1, "%llu", &started) != 1) return std::nullopt;
    return started;
}

}  // namespace

std::optional<std::string> settingEvidence(const std::string &holderRecord, const std::string &stateFile) {
    std::string text, record, state;
    const Look holder = fingerprint(holderRecord, text, record);
    if (holder == Look::failed) return std::nullopt;
    if (holder == Look::read) {
        long long pid = 0;
        unsigned long long started = 0;
        char end = 0;
        // The %c must catch the line feed right after the second number: "812 90344\n" converts
        // three items, the same without its line feed two. An empty start time equals no number,
        // so an ended process is refused here too.
        if (std::sscanf(record.c_str(), "%lld %llu%c", &pid, &started, &end) != 3 || end != '\n' || pid <= 0 ||
            startTime(pid) != started)
            return std::nullopt;
    }
    const Look file = fingerprint(stateFile, text, state);
    if (file == Look::failed || (holder == Look::missing && file == Look::missing)) return std::nullopt;
    return text;
}

}  // namespace nocturo
