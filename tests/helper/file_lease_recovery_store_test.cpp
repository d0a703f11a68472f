// The marker store on real files in a scratch folder.
#include "file_lease_recovery_store.h"
#include "helper_failure.h"

#include "harness/as_user.h"

#include <gtest/gtest.h>

#include <ostream>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace nocturo {
namespace {

// Gives each test a new folder and a path in it where nothing exists yet, so a test starts without
// a marker unless it lays one.
class FileLeaseRecoveryStoreTest : public testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the marker must be owned by root, so these need root";
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char name[] = "/tmp/nocturo-marker-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
        path = folder + "/lease";
    }
    void TearDown() override {
        // TearDown also runs after a skip, when folder is still empty and there is nothing to
        // remove.
        if (!folder.empty()) std::system(("rm -rf '" + folder + "'").c_str());
    }

    // True only when the operation throws the HelperFailure equal to unavailable(). Another
    // HelperFailure or a normal return gives false, and an exception of another type passes
    // through and fails the test.
    static bool unavailable(const std::function<void()> &operation) {
        try {
            operation();
        } catch (const HelperFailure &failure) {
            return failure == HelperFailure::unavailable();
        }
        return false;
    }
    // The text differs from what mark() writes, so a rewrite would show. chmod sets the exact
    // mode, which the umask would otherwise narrow at creation.
    void writeFile(const std::string &at, mode_t mode) {
        std::ofstream(at) << "something else\n";
        ASSERT_EQ(chmod(at.c_str(), mode), 0);
    }

    std::string folder;
    std::string path;
};

TEST_F(FileLeaseRecoveryStoreTest, MarksAndClearsARootOnlyFile) {
    FileLeaseRecoveryStore store(path);
    EXPECT_FALSE(store.isPresent());
    store.mark();
    // lstat does not follow links, so a symbolic link to a regular file would fail the S_ISREG
    // check.
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask 07777 keeps the set-ID and sticky bits along with the permissions, so none of them
    // may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
    std::stringstream content;
    content << std::ifstream(path).rdbuf();
    EXPECT_EQ(content.str(), "Nocturo managed sleep lease\n");
    EXPECT_TRUE(store.isPresent());
    store.clear();
    EXPECT_FALSE(store.isPresent());
    store.clear();  // clearing nothing is fine
}

// A root-owned file with mode 0600 is accepted whatever it contains: mark() neither throws nor
// touches the text.
TEST_F(FileLeaseRecoveryStoreTest, AnExistingMarkerIsNotRewritten) {
    writeFile(path, 0600);
    FileLeaseRecoveryStore store(path);
    store.mark();
    std::stringstream content;
    content << std::ifstream(path).rdbuf();
    EXPECT_EQ(content.str(), "something else\n");
}

// One way for the marker path to be wrong; lay creates it there and may use the folder for a
// second file.
struct BadMarker {
    const char *name;
    std::function<void(const std::string &path, const std::string &folder)> lay;
    friend void PrintTo(const BadMarker &row, std::ostream *out) { *out << row.name; }
};

class FileLeaseRecoveryStoreBadMarker : public FileLeaseRecoveryStoreTest,
                                        public testing::WithParamInterface<BadMarker> {};

// All three operations must throw for each row, and the entry must still be there afterwards with
// the same inode, mode and owner, so it was neither repaired nor replaced.
TEST_P(FileLeaseRecoveryStoreBadMarker, IsUnavailableAndLeftAlone) {
    GetParam().lay(path, folder);
    struct stat before {};
    // With lstat this describes a symbolic link itself, and it works for the dangling one, where
    // stat would fail.
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    FileLeaseRecoveryStore store(path);
    EXPECT_TRUE(unavailable([&] { store.isPresent(); }));
    EXPECT_TRUE(unavailable([&] { store.mark(); }));
    EXPECT_TRUE(unavailable([&] { store.clear(); }));
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0) << "the marker was removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
}

// Lays a file with the text, owner and, given 0600, mode of a real marker, so that a row can spoil
// just one property.
void rootFile(const std::string &at, mode_t mode) {
    std::ofstream(at) << "Nocturo managed sleep lease\n";
    chmod(at.c_str(), mode);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileLeaseRecoveryStoreBadMarker,
    testing::Values(
        BadMarker{"symbolicLink",
                  [](const std::string &path, const std::string &folder) {
                      // The target would pass as a marker, so the link itself is the only thing to
                      // object to.
                      rootFile(folder + "/target", 0600);
                      ASSERT_EQ(symlink((folder + "/target").c_str(), path.c_str()), 0);
                  }},
        BadMarker{"danglingSymbolicLink",
                  [](const std::string &path, const std::string &folder) {
                      // Following this link finds nothing, which could be taken for an absent
                      // marker; isPresent() has to throw here and not return false.
                      ASSERT_EQ(symlink((folder + "/nowhere").c_str(), path.c_str()), 0);
                  }},
        BadMarker{"readableByOthers", [](const std::string &path, const std::string &) { rootFile(path, 0644); }},
        BadMarker{"ownedByAUser",
                  [](const std::string &path, const std::string &) {
                      // The mode stays at 0600, leaving the owner as the only difference.
                      rootFile(path, 0600);
                      ASSERT_EQ(chown(path.c_str(), test::nobodyUid(), test::nobodyGid()), 0);
                  }},
        BadMarker{"secondHardLink",
                  [](const std::string &path, const std::string &folder) {
                      // Both names now share one inode with a link count of 2, while type, mode
                      // and owner are still right.
                      rootFile(path, 0600);
                      ASSERT_EQ(link(path.c_str(), (folder + "/other").c_str()), 0);
                  }},
        BadMarker{"folder", [](const std::string &path, const std::string &) { ASSERT_EQ(mkdir(path.c_str(), 0600), 0); }},
        BadMarker{"fifo", [](const std::string &path, const std::string &) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }}),
    [](const auto &info) { return std::string(info.param.name); });

// A missing parent folder reads as no marker for isPresent(), but mark() must report the failure,
// since a lease without its marker could not be found again.
TEST_F(FileLeaseRecoveryStoreTest, AMarkerInAMissingFolderCannotBeMade) {
    FileLeaseRecoveryStore store(folder + "/missing/lease");
    EXPECT_FALSE(store.isPresent());
    EXPECT_TRUE(unavailable([&] { store.mark(); }));
}

}  // namespace
}  // namespace nocturo
