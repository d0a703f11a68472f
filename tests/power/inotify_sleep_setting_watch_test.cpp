// The inotify watch of the tool's files against real folders and a real holder process.
#include "harness/await.h"
#include "power/inotify_sleep_setting_watch.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace nocturo {
namespace {

using test::processEventsFor;
using test::processEventsUntil;
using namespace std::chrono_literals;

// Neither folder is created here. A test makes the parts it needs before calling watch(), because
// what exists at that moment decides whether watching can start.
class InotifyWatchTest : public testing::Test {
protected:
    QString holderFolder() const { return root.path() + "/run/pmset"; }
    QString stateFolder() const { return root.path() + "/lib/vigilum"; }

    // A fatal assertion in here leaves this helper but not the calling test.
    void write(const QString &path, const QByteArray &content) {
        // As the tool writes: beside the file, then renamed over it.
        QFile file(path + ".new");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        ASSERT_EQ(::rename((path + ".new").toLocal8Bit().constData(), path.toLocal8Bit().constData()), 0);
    }

    // Waits for a report; false when none came.
    bool reported() {
        // Clearing the count folds several events of one change into one report and lets the next
        // call wait for something new.
        const bool seen = processEventsUntil([&] { return reports > 0; }, 5s);
        reports = 0;
        return seen;
    }

    void watch() {
        // The connection follows construction, so a signal emitted while the watch is being built
        // is not counted.
        subject = std::make_unique<InotifySleepSettingWatch>(holderFolder(), stateFolder());
        QObject::connect(subject.get(), &SleepSettingWatch::mayHaveChanged, [this] { ++reports; });
    }

    // Declared before the watch and therefore destroyed after it: the watch is gone before its
    // folders are removed.
    QTemporaryDir root;
    std::unique_ptr<InotifySleepSettingWatch> subject;
    int reports = 0;
};

TEST_F(InotifyWatchTest, TheStateFileAndFoldersMadeLaterAreSeen) {
    // Only the parents exist at first, so the watch has to notice the state folder being made and
    // then follow the files inside it.
    ASSERT_TRUE(QDir().mkpath(root.path() + "/run"));
    ASSERT_TRUE(QDir().mkpath(root.path() + "/lib"));
    watch();
    ASSERT_TRUE(subject->isWatching());

    ASSERT_TRUE(QDir().mkpath(stateFolder()));
    EXPECT_TRUE(reported()) << "the folder appears";
    write(stateFolder() + "/sleep-setting", "SleepDisabled 1\n");
    EXPECT_TRUE(reported());
    write(stateFolder() + "/lease", "Nocturo managed sleep lease\n");
    // Showing that nothing is reported needs the event loop to run for a while; checking the count
    // at once would pass even with an event still queued.
    processEventsFor(100ms);
    EXPECT_EQ(reports, 0) << "the helper's marker beside it is not the setting";
    ASSERT_TRUE(QFile::remove(stateFolder() + "/sleep-setting"));
    EXPECT_TRUE(reported());
}

TEST_F(InotifyWatchTest, TheRecordedHolderEndingIsSeenWithoutAnyFileChanging) {
    ASSERT_TRUE(QDir().mkpath(holderFolder()));
    ASSERT_TRUE(QDir().mkpath(stateFolder()));
    const pid_t holder = fork();
    if (holder == 0) {
        for (;;) pause();
    }
    ASSERT_GT(holder, 0);
    std::ifstream stat("/proc/" + std::to_string(holder) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in field 2 may itself contain spaces and brackets, so counting starts at
    // the last closing bracket. The first pass stops at the space before field 3 and the twentieth
    // at the space before field 22, the start time, which is then cut out up to the next space.
    std::size_t at = text.rfind(')');
    for (int field = 2; field < 22; ++field) at = text.find(' ', at + 1);
    const std::string started = text.substr(at + 1, text.find(' ', at + 1) - at - 1);

    watch();
    write(holderFolder() + "/holder", QByteArray::fromStdString(std::to_string(holder) + " " + started + "\n"));
    EXPECT_TRUE(reported()) << "a new record";
    // No file is touched between the two reports, so the second one can only come from the process
    // ending.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(reported()) << "its holder ended";

    // A record whose process is not the one recorded (a reused pid) is not watched.
    write(holderFolder() + "/holder", QByteArray::fromStdString(std::to_string(getpid()) + " 1\n"));
    // The new record itself is still reported once. This process goes on running and its start
    // time is not 1, so no further report may follow.
    EXPECT_TRUE(reported());
    processEventsFor(100ms);
    EXPECT_EQ(reports, 0);
}

TEST_F(InotifyWatchTest, WithoutTheParentFoldersItDoesNotPretendToWatch) {
    watch();
    EXPECT_FALSE(subject->isWatching()) << "the engine keeps its 20-second reads";
}

}  // namespace
}  // namespace nocturo
