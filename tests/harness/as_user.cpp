#include "harness/as_user.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace nocturo::test
