/*
 * Forks children that drop from root to the user nobody and brings their results back to the test.
 * The fork and the drop sit in spawnAsNobody; runAsNobody adds the wait and hands back an exit
 * status, and textAsNobody adds three pipes, one for the text and two that let parent and child
 * take turns. The bodies run in a copy of the test process, so what they change in memory stays in
 * the child.
 */
#include "harness/as_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <exception>

namespace nocturo::test {

uid_t nobodyUid() {
    const passwd *pw = getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 65534;
}

gid_t nobodyGid() {
    const passwd *pw = getpwnam("nobody");
    return pw != nullptr ? pw->pw_gid : 65534;
}

pid_t spawnAsNobody(const std::function<int()> &body) {
    const uid_t uid = nobodyUid();
    const gid_t gid = nobodyGid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Groups go first and the user last, because after setuid the child no longer has the right to
    // change its groups. A failed drop ends the child with 125 before body runs.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(125);
    _exit(body());
}

int runAsNobody(const std::function<int()> &body) {
    const pid_t pid = spawnAsNobody(body);
    if (pid < 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (!WIFEXITED(status)) return -2;
    return WEXITSTATUS(status);
}

std::string textAsNobody(const std::function<std::string(const std::function<void()> &)> &body,
                         const std::function<void()> &meanwhile) {
    int channel[2], paused[2], resume[2];
    if (::pipe2(channel, O_CLOEXEC) != 0 || ::pipe2(paused, O_CLOEXEC) != 0 || ::pipe2(resume, O_CLOEXEC) != 0)
        return "pipe failed";
    const pid_t child = spawnAsNobody([&]() -> int {
        ::close(channel[0]);
        ::close(paused[0]);
        ::close(resume[1]);
        const auto waitForParent = [&] {
            char byte = 'p';
            if (::write(paused[1], &byte, 1) != 1 || ::read(resume[0], &byte, 1) != 1) ::_exit(3);
        };
        std::string text;
        try {
            text = body(waitForParent);
        } catch (const std::exception &error) {
            text = std::string("exception: ") + error.what();
        }
        return ::write(channel[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
    });
    ::close(channel[1]);
    ::close(paused[1]);
    ::close(resume[0]);
    // The child writes its text only at its end, so waiting for the pause first cannot block it.
    char byte = 0;
    // Each byte read is one pause. The loop ends at end of file, once the child has exited, which
    // needs the parent's own copy of the write end closed above.
    while (::read(paused[0], &byte, 1) == 1) {
        meanwhile();
        if (::write(resume[1], &byte, 1) != 1) break;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
    ::close(paused[0]);
    ::close(resume[1]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return "the child as nobody did not run";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child as nobody ended with status " + std::to_string(status) + ": " + text;
    return text;
}

int threadCount() {
    int count = 0;
    // Each thread is one numbered folder; the test on the first character leaves out "." and "..".
    if (DIR *tasks = ::opendir("/proc/self/task")) {
        while (const dirent *entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
        ::closedir(tasks);
    }
    return count;
}

}  // namespace nocturo::test
