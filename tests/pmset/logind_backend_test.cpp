// LogindBackend's logic with an injected stand-in for logind and the holder.
#include "logind_backend.h"
#include "holder_record.h"
#include "pmset_failure.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace nocturo::pmset {
namespace {

// The defaults describe a lock with the tool's own name, scope and mode, so a test names just the
// field in which its lock differs.
struct Lock {
    std::string what = inhibitorWhat, who = inhibitorWho, mode = "block";
    unsigned uid = 0, pid = 0;
};

// A logind that lists the fake holder's lock (root, its pid) while it runs, unless told
// otherwise, beside whatever other locks a test adds.
struct FakeLocks final : InhibitorLocking {
    // Incremented before use, so the first holder gets 4001, and afterwards this is the pid of the
    // holder started last. The tests read it for that purpose.
    pid_t nextPid = 4000;
    std::vector<pid_t> running;  // holders started and not stopped
    bool logindTakesLocks = true;
    Lock holderLock;  // how logind lists a holder's lock; the pid is the holder's
    std::vector<Lock> others;
    // Counts down with each failed listing, so a test can let a chosen number of calls fail before
    // the list works again.
    int listFailures = 0;
    int started = 0, stopped = 0, pauses = 0;

    std::vector<Inhibitor> listInhibitors() override {
        if (listFailures > 0) {
            --listFailures;
            throw PmsetError("could not list the logind inhibitor locks: No such file or directory");
        }
        std::vector<Lock> locks = others;
        if (logindTakesLocks) {
            for (pid_t pid : running) {
                locks.push_back(holderLock);
                // The pid always comes from the running holder, even when a test replaces the rest
                // of the lock. A mismatch in those tests is therefore never caused by the pid.
                locks.back().pid = static_cast<unsigned>(pid);
            }
        }
        std::vector<Inhibitor> result;
        for (const Lock &lock : locks) result.push_back({lock.what, lock.who, "w", lock.mode, lock.uid, lock.pid});
        return result;
    }
    pid_t startHolder(const std::function<void(pid_t)> &recordHolder) override {
        ++started;
        const pid_t pid = ++nextPid;
        running.push_back(pid);
        // When recording fails the holder is taken out again and the failure passed on, so no
        // holder runs that nobody has a record of. The start still counts in "started".
        try {
            recordHolder(pid);
        } catch (...) {
            running.pop_back();
            throw;
        }
        return pid;
    }
    // Derived from the pid, so that tests can predict it: holder 4001 started at 5001. A pid that
    // is not among the running holders has no start time, which is how a stale record shows
    // itself.
    std::optional<unsigned long long> startTime(pid_t pid) override {
        if (std::find(running.begin(), running.end(), pid) == running.end()) return std::nullopt;
        return 1000ULL + static_cast<unsigned long long>(pid);
    }
    // Only a holder that was really running adds to "stopped"; an unknown pid changes nothing.
    bool stop(pid_t pid) override {
        const auto it = std::find(running.begin(), running.end(), pid);
        if (it == running.end()) return false;
        ++stopped;
        running.erase(it);
        return true;
    }
    // Returns at once, so a test that runs through all the waiting takes no time and can still
    // count the waits.
    void pause() override { ++pauses; }
};

class LogindBackendTest : public testing::Test {
protected:
    void SetUp() override {
        // Skipping here keeps the test body from running, but TearDown still follows, with the
        // folder name still empty.
        if (geteuid() != 0) GTEST_SKIP() << "the backend refuses changes unless root";
        char name[] = "/tmp/nocturo-pmset-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        folder = name;
    }
    void TearDown() override {
        // Without the check a skipped test would ask for the removal of an empty path.
        if (!folder.empty()) std::filesystem::remove_all(folder);
    }
    // The fixture does not create this folder. The backend has to do so itself, which is what
    // makes the check of its permissions meaningful.
    std::string runtime() const { return folder + "/runtime"; }

    std::string folder;
    FakeLocks commands;
    // Backends made one after another in a test share the fake and the folder, as separate runs of
    // the tool share logind and the record.
    LogindBackend make() { return LogindBackend(commands, runtime()); }
};

TEST_F(LogindBackendTest, OnlyOurLockOnSleepIdleAndTheLidCounts) {
    LogindBackend backend = make();
    EXPECT_FALSE(backend.isSleepDisabled());
    backend.setSleepDisabled(true);
    EXPECT_TRUE(backend.isSleepDisabled());
    EXPECT_EQ(commands.started, 1);
    // The record holds the start time beside the pid, because a pid alone can be reused by another
    // process.
    EXPECT_EQ(HolderRecord(runtime()).read(), (Holder{commands.nextPid, 1000ULL + commands.nextPid}));
    struct stat info {};
    ASSERT_EQ(stat(runtime().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u) << "anyone may read the setting";
    backend.setSleepDisabled(true);
    EXPECT_EQ(commands.started, 1) << "a held lock is not taken twice";
    backend.setSleepDisabled(false);
    EXPECT_FALSE(backend.isSleepDisabled());
    EXPECT_EQ(commands.stopped, 1);
    EXPECT_FALSE(HolderRecord(runtime()).read());
}

struct LockCase {
    const char *name;
    Lock lock;
    friend void PrintTo(const LockCase &row, std::ostream *out) { *out << row.name; }
};

// These locks are added beside the holder's own and have the right name, scope and mode. They
// differ from it in who holds them.
class LogindForeignLock : public LogindBackendTest, public testing::WithParamInterface<LockCase> {};

TEST_P(LogindForeignLock, IsNotTheSettingAndBlocksNoChange) {
    commands.others.push_back(GetParam().lock);
    LogindBackend backend = make();
    EXPECT_FALSE(backend.isSleepDisabled());
    // Turning off a setting that is already off must neither fail nor start a holder.
    backend.setSleepDisabled(false);
    EXPECT_EQ(commands.started, 0);
    backend.setSleepDisabled(true);
    EXPECT_TRUE(backend.isSleepDisabled());
    backend.setSleepDisabled(false);
    EXPECT_FALSE(backend.isSleepDisabled());
    EXPECT_EQ(commands.others.size(), 1u) << "only our own holder is ended";
}

// The second row is the harder one: root, the right name and the right scope, yet pid 777 was
// never recorded as the holder.
INSTANTIATE_TEST_SUITE_P(Table, LogindForeignLock,
                         testing::Values(LockCase{"anotherUser", Lock{.uid = 65534, .pid = 777}},
                                         LockCase{"rootButNotOurHolder", Lock{.uid = 0, .pid = 777}}),
                         [](const auto &info) { return std::string(info.param.name); });

class LogindHolderLockShape : public LogindBackendTest, public testing::WithParamInterface<LockCase> {};

// Here the holder runs and is recorded, but logind lists its lock in another shape than asked for.
// Such a lock would not keep the machine awake as promised, so the change must fail and end the
// holder it has just started.
TEST_P(LogindHolderLockShape, OnlyABlockLockOnSleepIdleAndTheLidIsOurs) {
    commands.holderLock = GetParam().lock;
    LogindBackend backend = make();
    EXPECT_EQ(failureOf([&] { backend.setSleepDisabled(true); }), "logind did not take the sleep inhibitor lock.");
    EXPECT_TRUE(commands.running.empty()) << "the holder was left running";
    EXPECT_FALSE(backend.isSleepDisabled());
}

INSTANTIATE_TEST_SUITE_P(Table, LogindHolderLockShape,
                         testing::Values(LockCase{"delayMode", Lock{.mode = "delay"}},
                                         LockCase{"sleepOnly", Lock{.what = "sleep"}},
                                         LockCase{"otherName", Lock{.who = "Nocturo2"}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LogindBackendTest, ARecordedHolderThatIsGoneIsNotOurs) {
    // Its pid taken by another root process that holds a lock of the same name.
    HolderRecord(runtime()).write({555, 1});
    // The pid matches the record and the lock has the right shape, but 555 is not among the fake's
    // running holders and so has no start time equal to the recorded 1.
    commands.others.push_back(Lock{.uid = 0, .pid = 555});
    EXPECT_FALSE(make().isSleepDisabled());
}

TEST_F(LogindBackendTest, ALockLogindNeverListsFailsAndEndsTheHolder) {
    commands.logindTakesLocks = false;
    LogindBackend backend = make();
    EXPECT_EQ(failureOf([&] { backend.setSleepDisabled(true); }), "logind did not take the sleep inhibitor lock.");
    EXPECT_TRUE(commands.running.empty());
    // The backend looks again a limited number of times, with one pause for each look, before it
    // gives up.
    EXPECT_EQ(commands.pauses, logindLooks);
    EXPECT_FALSE(HolderRecord(runtime()).read());
}

TEST_F(LogindBackendTest, AnUnreachableLogindIsAFailureNeverNormal) {
    // A second listing would succeed, so the expected failure also shows that the read does not
    // try again and hide the first error.
    commands.listFailures = 1;
    EXPECT_EQ(failureOf([&] { make().isSleepDisabled(); }),
              "could not list the logind inhibitor locks: No such file or directory");
}

TEST_F(LogindBackendTest, AHolderRecordOthersCouldWriteIsRefused) {
    ASSERT_EQ(mkdir(runtime().c_str(), 0700), 0);
    std::ofstream(runtime() + "/holder") << "1 1\n";
    // The last digit gives write permission to everyone else. It is set with chmod because the
    // umask could remove that bit when the file is created.
    ASSERT_EQ(chmod((runtime() + "/holder").c_str(), 0646), 0);
    EXPECT_EQ(failureOf([&] { make().isSleepDisabled(); }),
              runtime() + "/holder is not a file that only root can write.");
}

}  // namespace
}  // namespace nocturo::pmset
