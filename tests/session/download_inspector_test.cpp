/*
 * Checks DownloadInspector against real files, folders and links in a temporary folder. The
 * fixture's helpers create entries and give them fixed dates, so that a whole observation can be
 * compared exactly; adding an entry changes its folder's date, so tests that compare folder dates
 * set them after filling the folder. Most tests call the blocking inspect directly, while those
 * for observe await a coroutine that also reports the thread it resumed on. The later tests build
 * trees that plain paths cannot reach, or change the tree while it is being walked.
 */
#include "session/download_inspector.h"
#include "harness/as_user.h"
#include "harness/await.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

using namespace nocturo;
using namespace std::chrono_literals;

namespace {

// Well in the past, so an entry left at the current time is newer and shows up as a wrong date.
const WallTime old = WallTime(1'600'000'000s);

// Splits a time into whole seconds and the rest: old + 123456789ns becomes {1600000000,
// 123456789}. Meant for times from the epoch on, where the rest is not negative.
timespec timespecOf(WallTime time) {
    const auto since = time.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    return {static_cast<time_t>(seconds.count()),
            static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
}

class DownloadInspectorTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temporary.isValid());
        // Open to others, so the tests that drop to an ordinary user can reach their fixtures.
        ASSERT_EQ(chmod(QFile::encodeName(temporary.path()).constData(), 0755), 0);
    }

    QString path(const QString &relative) const { return temporary.filePath(relative); }

    // Creates missing parent folders too, but dates just the file: the parents keep the time at
    // which they were made or last changed.
    void makeFile(const QString &relative, qint64 size, WallTime modified = old) const {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path(relative)).absolutePath()));
        QFile file(path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << relative.toStdString();
        // Sets the length without writing data, so a huge file takes hardly any room.
        ASSERT_TRUE(file.resize(size));
        file.close();
        // Must come last, because resizing the file changes its date.
        setDate(relative, modified);
    }
    // Also works on a folder that exists already, which then just gets the date. Parents created
    // on the way are not dated.
    void makeFolder(const QString &relative, WallTime modified = old) const {
        ASSERT_TRUE(QDir().mkpath(path(relative)));
        setDate(relative, modified);
    }
    void setDate(const QString &relative, WallTime modified) const {
        const timespec times[2] = {timespecOf(modified), timespecOf(modified)};
        // Without AT_SYMLINK_NOFOLLOW the date would go to a link's target, and dating a dangling
        // link would fail.
        ASSERT_EQ(utimensat(AT_FDCWD, QFile::encodeName(path(relative)).constData(), times, AT_SYMLINK_NOFOLLOW), 0)
            << relative.toStdString();
    }
    // The target is stored as given and need not exist.
    void makeLink(const QString &relative, const QString &target) const {
        ASSERT_EQ(symlink(QFile::encodeName(target).constData(), QFile::encodeName(path(relative)).constData()), 0);
        setDate(relative, old);
    }
    // Many empty files, fast.
    void makeFiles(const QString &folder, int count, const char *prefix) const {
        for (int i = 0; i < count; ++i) {
            const std::string name = (path(folder) + "/" + prefix + QString::number(i)).toStdString();
            const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            // One byte each, so the sum of a folder also counts its files. Their dates stay at the
            // current time.
            ASSERT_EQ(write(fd, "x", 1), 1);
            close(fd);
        }
    }

    static DownloadObservation inspect(const QString &path) { return DownloadInspector::inspect(path); }

    // Removes a tree of any depth, one directory descriptor per level.
    static void removeBelow(int parent, const std::string &name) {
        // Opening relative to the parent keeps each call down to a single name, however deep the
        // tree is. O_NOFOLLOW keeps the removal from going through a link.
        const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        if (DIR *dir = fdopendir(fd)) {
            // The names are collected first, so that the folder is not changed while readdir is
            // still going through it.
            std::vector<std::pair<std::string, bool>> entries;
            while (const dirent *entry = readdir(dir)) {
                const std::string child = entry->d_name;
                if (child != "." && child != "..") entries.emplace_back(child, entry->d_type == DT_DIR);
            }
            for (const auto &[child, isFolder] : entries) {
                // A link is not reported as DT_DIR, so it is unlinked itself and its target stays.
                if (isFolder)
                    removeBelow(dirfd(dir), child);
                else
                    unlinkat(dirfd(dir), child.c_str(), 0);
            }
            // Also closes fd, which fdopendir took over. It has to wait until the children are
            // gone, because they are removed through this descriptor.
            closedir(dir);
        }
        unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    }

    QTemporaryDir temporary;
};

}  // namespace

TEST_F(DownloadInspectorTest, ATargetThatDoesNotExistIsMissing) {
    makeFile("file", 3);
    makeLink("dangling", path("gone"));
    // In turn: a missing name, a missing parent, a path through a regular file, a link to nothing,
    // and no path at all.
    for (const QString &target : {path("nope"), path("nope/deeper"), path("file/child"), path("dangling"), QString()}) {
        EXPECT_EQ(inspect(target), DownloadObservation::missing()) << target.toStdString();
    }
    // Cut off at the null character, this path would name the existing file, so the result shows
    // that it is not cut.
    EXPECT_EQ(inspect(path("file") + QChar(0) + "x"), DownloadObservation::missing());
}

TEST_F(DownloadInspectorTest, AFileGivesItsSizeAndDateAndALinkToItLeadsToIt) {
    // The odd nanoseconds show that the date is not rounded to a coarser unit.
    const WallTime modified = old + 123456789ns;
    makeFile("download.part", 1234, modified);
    makeLink("link", path("download.part"));
    EXPECT_EQ(inspect(path("download.part")), DownloadObservation::file(1234, modified));
    EXPECT_EQ(inspect(path("link")), DownloadObservation::file(1234, modified));
}

TEST_F(DownloadInspectorTest, AnEmptyFolderGivesItsOwnDateAndNoBytes) {
    makeFolder("empty", old + 5s);
    // A folder is reported with the same kind of observation as a file, here with zero bytes.
    EXPECT_EQ(inspect(path("empty")), DownloadObservation::file(0, old + 5s));
}

TEST_F(DownloadInspectorTest, AFolderSumsAllItsEntriesWithoutFollowingLinks) {
    // These sizes are far above the expected sum, so following either link would be plain to see.
    makeFile("outside/big", 1'000'000);
    makeFolder("outside/folder");
    makeFile("outside/folder/inner", 5000);
    makeFolder("download/a/b/c");
    makeFile("download/one", 10);
    makeFile("download/.hidden", 20);
    makeFile("download/a/two", 300);
    makeFile("download/a/b/c/three", 4000);
    makeLink("download/a/to-big", path("outside/big"));
    makeLink("download/a/b/to-folder", path("outside/folder"));
    // Creating the entries moved the folders' dates to now, and one of those would win as the
    // newest.
    for (const QString folder : {"download/a/b/c", "download/a/b", "download/a", "download"}) setDate(folder, old);

    // A link counts as itself: the length of the path it holds.
    const qint64 links = path("outside/big").toUtf8().size() + path("outside/folder").toUtf8().size();
    // The files give 4,330 bytes and the two links their own lengths; the folders themselves add
    // nothing.
    const auto expected = DownloadObservation::file(10 + 20 + 300 + 4000 + links, old);
    EXPECT_EQ(inspect(path("download")), expected);
    // The target itself may be a link the user chose.
    makeLink("chosen", path("download"));
    // The sum is unchanged: a link given as the target is followed, and its own length is not
    // counted.
    EXPECT_EQ(inspect(path("chosen")), expected);
}

TEST_F(DownloadInspectorTest, AFoldersDateIsTheNewestOfItAndItsEntries) {
    makeFolder("download/a/b");
    makeFile("download/a/b/deep", 1);
    makeFile("download/top", 1);
    // Puts all five entries back to the same date, so that each row changes exactly one of them.
    auto settle = [&] {
        for (const QString entry : {"download/a/b/deep", "download/top", "download/a/b", "download/a", "download"}) {
            setDate(entry, old);
        }
    };
    struct Row {
        const char *entry;
        WallTime date;
    };
    // Four rows make one entry newer, by as little as a nanosecond, and expect that date. The last
    // makes an entry older, so the result stays at old.
    for (const Row row : {Row{"download/a/b/deep", old + 1h}, Row{"download/a/b", old + 2h}, Row{"download", old + 3h},
                          Row{"download/top", old + 1ns}, Row{"download/a/b/deep", old - 1h}}) {
        settle();
        setDate(row.entry, row.date);
        EXPECT_EQ(inspect(path("download")), DownloadObservation::file(2, std::max(row.date, old))) << row.entry;
    }
}

TEST_F(DownloadInspectorTest, ChangesInSizeAndDateShowInTheNextLook) {
    makeFolder("download");
    makeFile("download/part", 100, old);
    setDate("download", old);
    const auto first = inspect(path("download"));
    EXPECT_EQ(first, DownloadObservation::file(100, old));

    ASSERT_TRUE(QFile::resize(path("download/part"), 200));
    // Resizing changed the file's date but not the folder's. Putting it back leaves the size as
    // the one difference from the first look.
    setDate("download/part", old);
    EXPECT_EQ(inspect(path("download")), DownloadObservation::file(200, old));
    setDate("download/part", old + 1ms);
    EXPECT_EQ(inspect(path("download")), DownloadObservation::file(200, old + 1ms));
    ASSERT_TRUE(QFile::remove(path("download/part")));
    // Removing the file set the folder's date to now, so just the kind and the size are checked.
    const auto emptied = inspect(path("download"));
    ASSERT_TRUE(emptied.isFile());
    EXPECT_EQ(emptied.bytes(), 0);
    ASSERT_TRUE(QDir(path("download")).removeRecursively());
    EXPECT_EQ(inspect(path("download")), DownloadObservation::missing());
}

TEST_F(DownloadInspectorTest, TwentyThousandEntriesAreSummedAndOneMoreIsUnreadable) {
    makeFolder("download/sub");
    // Split over two folders, so the limit has to count entries of the whole tree: 1 + 9,999 +
    // 10,000 = 20,000.
    makeFiles("download/sub", 9'999, "s");
    makeFiles("download", 10'000, "f");
    // 1 folder + 9,999 + 10,000 files.
    const auto full = inspect(path("download"));
    ASSERT_TRUE(full.isFile());
    EXPECT_EQ(full.bytes(), 19'999);
    // Entry 20,001 turns the result into unreadable; no partial sum is given.
    makeFiles("download/sub", 1, "one-more");
    EXPECT_EQ(inspect(path("download")), DownloadObservation::unreadable());
}

TEST_F(DownloadInspectorTest, WhatAnOrdinaryUserCannotReadIsUnreadable) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to prepare files another user cannot read";
    makeFolder("locked");
    makeFile("locked/download", 10);
    // The file itself may be readable, but others cannot pass through its folder.
    ASSERT_EQ(chmod(QFile::encodeName(path("locked")).constData(), 0700), 0);
    makeFolder("download/closed");
    makeFile("download/closed/part", 10);
    makeFile("download/open", 10);
    ASSERT_EQ(chmod(QFile::encodeName(path("download/closed")).constData(), 0000), 0);
    makeFile("plain", 10);

    const std::string locked = path("locked/download").toStdString();
    const std::string folder = path("download").toStdString();
    const std::string throughFile = path("plain/child").toStdString();
    // Each check has a bit of its own, so a status of 5 means that the first and the third failed.
    const int status = test::runAsNobody([&] {
        int failures = 0;
        if (!(inspect(QString::fromStdString(locked)) == DownloadObservation::unreadable())) failures |= 1;
        // One closed subfolder makes the whole download unreadable, although the file beside it
        // could be counted.
        if (!(inspect(QString::fromStdString(folder)) == DownloadObservation::unreadable())) failures |= 2;
        if (!(inspect(QString::fromStdString(throughFile)) == DownloadObservation::missing())) failures |= 4;
        return failures;
    });
    EXPECT_EQ(status, 0) << "bit 1: file in a closed folder, 2: folder with a closed subfolder, 4: missing";
    // Root reads both.
    EXPECT_TRUE(inspect(path("locked/download")).isFile());
    // Ten bytes from the open file and ten from the one in the closed subfolder.
    EXPECT_EQ(inspect(path("download")).bytes(), 20);
}

namespace {

// The URL is taken by value because the coroutine outlives the temporary its callers pass. The
// result is written through the pointer later, so that variable must live until the task is done.
QCoro::Task<QThread *> observeAndReport(QUrl target, DownloadObservation *result) {
    *result = co_await DownloadInspector::observe(target);
    co_return QThread::currentThread();
}

// Whether some other thread of this process runs at the given nice value.
bool anotherThreadHasNice(int nice) {
    const QStringList tasks = QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        // The calling thread is left out, so that its own nice value cannot answer the question.
        if (task.toInt() == gettid()) continue;
        QFile stat("/proc/self/task/" + task + "/stat");
        // A thread can end between the listing and this open; it is then passed over.
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        // Fields after the command name, which is in parentheses and may hold spaces.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // The list starts at the third field of the stat line, the state, so index 16 is field 19,
        // the nice value.
        if (fields.size() > 16 && fields[16].toInt() == nice) return true;
    }
    return false;
}

}  // namespace

TEST_F(DownloadInspectorTest, ObserveLooksOnALowPriorityThreadAndResumesOnTheCaller) {
    makeFolder("download");
    makeFile("download/part", 42);
    setDate("download", old);
    // Starts with a value the test does not expect, so a result that was never written cannot
    // pass.
    auto result = DownloadObservation::unreadable();
    QThread *resumedOn = test::await(observeAndReport(QUrl::fromLocalFile(path("download")), &result));
    EXPECT_EQ(resumedOn, QThread::currentThread());
    EXPECT_EQ(result, DownloadObservation::file(42, old));
    // Checked after the look has ended, so this also needs the thread that did it to be still
    // there.
    EXPECT_TRUE(anotherThreadHasNice(5));
    // On Linux this gives the nice value of the calling thread, and the check expects the tests to
    // be run at 0.
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 0) << "the caller's own priority is untouched";

    auto missing = DownloadObservation::unreadable();
    test::await(observeAndReport(QUrl::fromLocalFile(path("gone")), &missing));
    EXPECT_EQ(missing, DownloadObservation::missing());
}

TEST_F(DownloadInspectorTest, LooksStartedTogetherAreIndependent) {
    makeFile("a", 1);
    makeFile("b", 2);
    auto first = DownloadObservation::unreadable();
    auto second = DownloadObservation::unreadable();
    auto third = DownloadObservation::unreadable();
    // A QCoro task runs as soon as it is created, so all three are under way before the first
    // await. They are awaited in another order than they were started, and "c" was never made.
    auto one = observeAndReport(QUrl::fromLocalFile(path("a")), &first);
    auto two = observeAndReport(QUrl::fromLocalFile(path("b")), &second);
    auto three = observeAndReport(QUrl::fromLocalFile(path("c")), &third);
    test::await(std::move(three));
    test::await(std::move(one));
    test::await(std::move(two));
    EXPECT_EQ(first, DownloadObservation::file(1, old));
    EXPECT_EQ(second, DownloadObservation::file(2, old));
    EXPECT_EQ(third, DownloadObservation::missing());
}

TEST_F(DownloadInspectorTest, AFolderDeeperThanAPathMayBeLongIsStillSummed) {
    struct Row {
        std::size_t nameLength;
        int levels;
    };
    // Each far beyond the 4,096 bytes a single call takes: many short names, and few of the
    // longest a file system allows.
    for (const Row row : {Row{24, 300}, Row{255, 60}, Row{200, 45}}) {
        SCOPED_TRACE(testing::Message() << row.levels << " levels of " << row.nameLength << "-byte names");
        // With its slash, each level adds one byte more than the name: the rows come to about
        // 7,500, 15,360 and 9,045 bytes of path.
        const std::string name(row.nameLength, 'd');
        makeFolder("download");
        int fd = open(QFile::encodeName(path("download")).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (int level = 0; level < row.levels; ++level) {
            const int file = openat(fd, "part", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(file, 0);
            ASSERT_EQ(write(file, "abc", 3), 3);
            close(file);
            ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
            const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // The parent is closed once the child has been tried, before the check, so building
            // does not hold a descriptor per level.
            close(fd);
            ASSERT_GE(next, 0);
            fd = next;
        }
        // The link's target is four characters long, which is the 4 in the expected sum.
        ASSERT_EQ(symlinkat("/etc", fd, "link"), 0);
        close(fd);
        const auto seen = inspect(path("download"));
        // QTemporaryDir removes by path, which fails this deep down.
        removeBelow(AT_FDCWD, QFile::encodeName(path("download")).toStdString());
        // Checked after the removal, because a failing ASSERT leaves the test at once and the deep
        // tree would stay behind.
        ASSERT_TRUE(seen.isFile());
        // Three bytes per level plus the link: 300 levels give 904.
        EXPECT_EQ(seen.bytes(), row.levels * 3 + 4);
    }
}

// A folder swapped for a link to somewhere else while the walk runs: the walk never follows it, at
// any level (below 16 levels folders are opened by paths of several names relative to an open
// ancestor, and every one of those names must be guarded, not only the last).
TEST_F(DownloadInspectorTest, AFolderSwappedForALinkMidWalkIsNeverFollowed) {
    // More than 16, so the swap is tried on both sides of the level where the way of opening
    // folders changes.
    constexpr int levels = 24;
    constexpr qint64 outsideSize = qint64(1) << 40;  // sparse: a terabyte that takes no room
    // Each round builds both trees anew and swaps one level deeper than the round before.
    for (int swapped = 1; swapped <= levels; ++swapped) {
        SCOPED_TRACE(swapped);
        QString inside = QStringLiteral("download");
        QString outside = QStringLiteral("elsewhere");
        QString swappedFolder;
        for (int level = 1; level <= levels; ++level) {
            const QString name = QStringLiteral("d%1").arg(level);
            inside += QLatin1Char('/') + name;
            // The tree the link leads to mirrors the one below the swapped folder.
            if (level >= swapped) outside += QLatin1Char('/') + name;
            if (level == swapped) swappedFolder = inside;
            makeFolder(inside);
            // For a swap at level 3, inside is download/d1/…/d24 and outside is
            // elsewhere/d3/…/d24. The top folder of the outside tree comes into being as a parent;
            // when level 24 is swapped, makeFile creates it.
            if (level > swapped) makeFolder(outside);
        }
        makeFile(inside + QStringLiteral("/part"), 3);
        makeFile(outside + QStringLiteral("/huge"), outsideSize);

        const DownloadObservation seen =
            DownloadInspector::inspect(path(QStringLiteral("download")), [&](int depth) {
                // The callback gets the depth of the walk and acts at the one level under test.
                if (depth != swapped) return;
                const QByteArray at = QFile::encodeName(path(swappedFolder));
                // The folder is renamed, not removed, so a walk that already has it open can go on
                // and find the 3 bytes.
                ASSERT_EQ(rename(at.constData(), (at + ".moved").constData()), 0);
                ASSERT_EQ(symlink(QFile::encodeName(path(QStringLiteral("elsewhere/d%1").arg(swapped))).constData(),
                                  at.constData()),
                          0);
            });
        // Had the link been followed, the sum would include the terabyte file.
        EXPECT_FALSE(seen.isFile() && seen.bytes() >= outsideSize) << "the link was followed";
        // Either the walk went on in the folder it had open, or it could not go on.
        EXPECT_TRUE(seen == DownloadObservation::unreadable() || (seen.isFile() && seen.bytes() == 3));
        // The next round uses the same names, so both trees must go. The swapped-in link is
        // removed as a link, which is why the outside tree needs its own call.
        ASSERT_TRUE(QDir(path(QStringLiteral("download"))).removeRecursively());
        ASSERT_TRUE(QDir(path(QStringLiteral("elsewhere"))).removeRecursively());
    }
}
