/*
 * Writes, reads and removes values through QSettingsDefaultsStore on a file in a temporary folder,
 * then looks at the outcome from outside the store: raw bytes, inode number, neighbouring files.
 * Several checks read back through a second store on the same path, so a value held only in the
 * first object's memory would not pass. One test needs root, to give the file away and then act as
 * nobody.
 */
#include "harness/as_user.h"
#include "support/qsettings_defaults_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

using namespace nocturo;

namespace {

const QString key = QStringLiteral("workPreferences.v2");

class QSettingsDefaultsStoreTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    QString file() const { return folder.filePath("Nocturo.conf"); }

    QByteArray contents() const {
        QFile f(file());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Zero means that the file could not be examined, so a caller must rule it out before
    // comparing two results.
    ino_t inode() const {
        struct stat status {};
        return stat(QFile::encodeName(file()).constData(), &status) == 0 ? status.st_ino : 0;
    }

    // Hidden entries count too, so a lock or temporary file whose name starts with a dot would
    // show up.
    QStringList otherFiles() const {
        QStringList names = QDir(folder.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        names.removeAll("Nocturo.conf");
        return names;
    }

    QTemporaryDir folder;
};

}  // namespace

TEST_F(QSettingsDefaultsStoreTest, DataSurvivesInTheFileExactly) {
    // The length is given because QByteArray would otherwise stop at the zero byte. The rest
    // imitates the settings format itself: a line break, a @ByteArray( marker, a semicolon and an
    // equals sign must all come back as plain data.
    const QByteArray awkward = QByteArray("{\"a\":\"line\\nbreak\"}\n@ByteArray(x)\0\xff;=[]", 38);
    {
        QSettingsDefaultsStore store(file());
        EXPECT_EQ(store.data(key), std::nullopt);
        ASSERT_TRUE(store.setData(key, awkward));
        ASSERT_TRUE(store.setData("other", "value"));
    }
    EXPECT_TRUE(contents().contains("workPreferences.v2"));
    QSettingsDefaultsStore reopened(file());
    EXPECT_EQ(reopened.data(key), awkward);
    EXPECT_EQ(reopened.data("other"), "value");
    EXPECT_EQ(reopened.data("absent"), std::nullopt);
}

TEST_F(QSettingsDefaultsStoreTest, AValueThatIsNotDataIsNone) {
    {
        QFile f(file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Both lines are well-formed settings, but neither has the @ByteArray(...) form in which
        // QSettings writes bytes, so they load as strings.
        f.write("[General]\nworkPreferences.v2=hand written text\nnumber=5\n");
    }
    QSettingsDefaultsStore store(file());
    EXPECT_EQ(store.data(key), std::nullopt);
    EXPECT_EQ(store.data("number"), std::nullopt);
}

TEST_F(QSettingsDefaultsStoreTest, AFileThatIsNotSettingsReadsAsNothingAndASaveStillWorks) {
    for (const QByteArray &garbage : {QByteArray("\x00\xff\xfe[[[=\n\x01", 10), QByteArray("[unterminated\n=x\n"),
                                      QByteArray(100'000, '\n'), QByteArray("workPreferences.v2=@ByteArray(")}) {
        {
            QFile f(file());
            // Truncate drops what the previous round's save left, so each kind of damage is met on
            // its own.
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(garbage);
        }
        QSettingsDefaultsStore store(file());
        EXPECT_EQ(store.data(key), std::nullopt);
        EXPECT_TRUE(store.setData(key, "fresh"));
        EXPECT_EQ(QSettingsDefaultsStore(file()).data(key), "fresh");
    }
}

TEST_F(QSettingsDefaultsStoreTest, EverySaveReplacesTheWholeFileAndLeavesNothingBeside) {
    QSettingsDefaultsStore store(file());
    ASSERT_TRUE(store.setData(key, QByteArray(100'000, 'a')));
    const ino_t first = inode();
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(store.setData(key, "short"));
    // A new file took the old one's place; the old one was never rewritten in place, so a crash
    // during a save cannot leave a truncated file.
    EXPECT_NE(inode(), first);
    EXPECT_EQ(store.data(key), "short");
    EXPECT_EQ(otherFiles(), QStringList());
}

TEST_F(QSettingsDefaultsStoreTest, ASaveThatCannotReplaceTheFileLeavesItUntouched) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    {
        QSettingsDefaultsStore store(file());
        ASSERT_TRUE(store.setData(key, "previous"));
    }
    const QByteArray before = contents();
    // The file is the user's and writable, but its folder takes no new file: only an in-place
    // rewrite could succeed, and that is what must not happen.
    ASSERT_EQ(chmod(QFile::encodeName(folder.path()).constData(), 0755), 0);
    // Without the 0755 above, nobody could not even reach the file, because QTemporaryDir opens
    // its folder to the owner alone, and the save would fail for the wrong reason.
    ASSERT_EQ(chown(QFile::encodeName(file()).constData(), test::nobodyUid(), test::nobodyGid()), 0);
    const std::string path = file().toStdString();
    // The body runs in another process, where a failed EXPECT would not reach this test, so it
    // reports by its return value.
    const int status = test::runAsNobody([&] {
        QSettingsDefaultsStore store(QString::fromStdString(path));
        if (store.setData(key, "new")) return 1;
        if (store.removeObject(key)) return 2;
        return 0;
    });
    EXPECT_EQ(status, 0) << "1: the save reported success, 2: the removal reported success";
    EXPECT_EQ(contents(), before);
    EXPECT_EQ(otherFiles(), QStringList());
    EXPECT_EQ(QSettingsDefaultsStore(file()).data(key), "previous");
}

TEST_F(QSettingsDefaultsStoreTest, RemovingTakesTheKeyAndTheFileWithItsLastValue) {
    QSettingsDefaultsStore store(file());
    // Removing an absent key counts as success and must not create the file.
    EXPECT_TRUE(store.removeObject(key)) << "nothing stored yet";
    EXPECT_FALSE(QFileInfo::exists(file()));
    ASSERT_TRUE(store.setData(key, "preferences"));
    ASSERT_TRUE(store.setData("other", "kept"));
    EXPECT_TRUE(store.removeObject(key));
    EXPECT_EQ(store.data(key), std::nullopt);
    EXPECT_EQ(store.data("other"), "kept");
    // This was the last value, so the file goes now; after the first removal it had to stay for
    // the sake of this key.
    EXPECT_TRUE(store.removeObject("other"));
    EXPECT_FALSE(QFileInfo::exists(file()));
    EXPECT_TRUE(QFileInfo::exists(folder.path())) << "a folder the caller chose stays";
    EXPECT_EQ(otherFiles(), QStringList());
}

TEST_F(QSettingsDefaultsStoreTest, TheStandardFileIsTheApplicationsOwnInTheConfigurationFolder) {
    // Must come before standardFilePath() and the default-constructed store, which would otherwise
    // lead to the real configuration folder of whoever runs the test.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.path());
    const QString standard = QSettingsDefaultsStore::standardFilePath();
    EXPECT_EQ(standard, folder.filePath("local.plenor/Nocturo.conf"));
    QSettingsDefaultsStore store;
    ASSERT_TRUE(store.setData(key, "preferences"));
    EXPECT_TRUE(QFileInfo::exists(standard));
    EXPECT_EQ(QSettingsDefaultsStore(standard).data(key), "preferences");
    EXPECT_TRUE(store.removeObject(key));
    EXPECT_FALSE(QFileInfo::exists(folder.filePath("local.plenor"))) << "uninstalling leaves no folder behind";
}
