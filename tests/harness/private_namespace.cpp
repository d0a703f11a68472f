#include "harness/private_namespace.h"

#include <cerrno>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nocturo::test {

namespace {

std::string failure(const char *what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::string enterPrivateSystemNamespace() {
    static std::string result = [] {
        if (geteuid() != 0) return std::string("needs root for a private mount namespace");
        if (unshare(CLONE_NEWNS) != 0) return failure("unshare(CLONE_NEWNS)");
        // Without this, mounts made here would propagate back to the machine's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("make / private");
        for (const char *dir : {"/run", "/var/lib", "/usr/local/libexec", "/etc/systemd/system"}) {
            mkdir(dir, 0755);
            if (mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
                return failure((std::string("tmpfs over ") + dir).c_str());
        }
        return std::string();
    }();
    return result;
}

}  // namespace nocturo::test
