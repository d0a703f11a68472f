// The system-test namespace itself: whatever it mounts, the machine's file system stays as it was.
#include "harness/private_namespace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace nocturo::test {
namespace {

// A file that cannot be opened reads as "", just like an empty one, so the checks below compare
// with non-empty text.
std::string contentOf(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// statfs describes the file system that holds the path, so this is true for any folder inside a
// tmpfs, not just for its mount point.
bool isTmpfs(const std::string &path) {
    struct statfs info {};
    return statfs(path.c_str(), &info) == 0 && info.f_type == TMPFS_MAGIC;
}

TEST(PrivateNamespace, AMissingFolderIsMadeOnlyInsideTheNamespaceAndItsParentKeepsWhatItHeld) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    char pattern[] = "/tmp/nocturo-namespace-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string machine = pattern;
    const std::string parent = machine + "/parent";
    const std::string existing = machine + "/existing";
    std::filesystem::create_directories(parent + "/sub");
    std::filesystem::create_directories(existing);
    std::ofstream(parent + "/kept") << "kept";
    std::ofstream(parent + "/sub/inner") << "inner";
    std::ofstream(existing + "/hidden") << "hidden";
    std::filesystem::create_symlink("kept", parent + "/link");
    // 0750 is set after the folder is filled and differs from the 0755 that the code under test
    // gives the folders it makes, so check 5 can tell a copied mode from a default one.
    ASSERT_EQ(chmod(parent.c_str(), 0750), 0);

    // The namespace is entered in a forked child. The test process keeps the machine's view and
    // can compare it once the child is gone.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes name the first check that failed.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(20);
        // One call takes both routes: the first path is missing, so its parent is covered and the
        // two missing levels are made inside; the second exists and gets a tmpfs directly.
        if (!mountPrivateFolders({parent + "/missing/deeper", existing}).empty()) _exit(1);
        if (!std::filesystem::is_directory(parent + "/missing/deeper") || !isTmpfs(parent + "/missing/deeper"))
            _exit(2);
        if (contentOf(parent + "/kept") != "kept" || contentOf(parent + "/sub/inner") != "inner") _exit(3);
        // The link is made again with its text unchanged, so the relative target "kept" must come
        // back, not a resolved path.
        if (std::filesystem::read_symlink(parent + "/link") != "kept") _exit(4);
        struct stat info {};
        if (stat(parent.c_str(), &info) != 0 || (info.st_mode & 07777) != 0750) _exit(5);
        std::ofstream(parent + "/missing/deeper/written") << "x";
        std::ofstream(parent + "/sub/inner-written") << "y";  // a bound folder is the real one
        if (contentOf(parent + "/missing/deeper/written") != "x") _exit(6);
        if (!isTmpfs(existing) || std::filesystem::exists(existing + "/hidden")) _exit(7);
        // _exit ends the forked copy here; returning would let it run the rest of the test and the
        // test runner a second time.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the namespace's view failed check " << WEXITSTATUS(status);

    // Outside, nothing was made and nothing lost.
    EXPECT_FALSE(std::filesystem::exists(parent + "/missing"));
    EXPECT_EQ(contentOf(parent + "/kept"), "kept");
    EXPECT_EQ(contentOf(existing + "/hidden"), "hidden");
    EXPECT_EQ(contentOf(parent + "/sub/inner-written"), "y");
    std::filesystem::remove_all(machine);
}

TEST(PrivateNamespace, AFolderWithNoExistingParentButTheRootIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(20);
        // The search for a parent goes from "/nocturo-no-such-top-folder", which does not exist,
        // to "/", and is refused there before any mkdir or mount.
        const std::string result = mountPrivateFolders({"/nocturo-no-such-top-folder/below"});
        _exit(result.find("no existing parent") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::filesystem::exists("/nocturo-no-such-top-folder"));
}

}  // namespace
}  // namespace nocturo::test
