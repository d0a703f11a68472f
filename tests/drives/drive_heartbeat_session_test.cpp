/*
 * Tests the rules by which a heartbeat session opens, pulses and closes its files, with fake IO in
 * place of real drives. A test sets the mounted volumes in the shared state, calls configure() or
 * refresh(), and compares the files with the session's message and bindings. A path beats while
 * its mounted volume matches both the saved identifier and the binding made earlier; otherwise it
 * is paused and the message says why. Closed files stay in files() but leave openFiles(), so the
 * two counts tell a kept file from a replaced one. Calls take effect before they return, so
 * nothing has to be awaited.
 */
#include "drives/drive_heartbeat_session.h"
#include "fakes/fake_drive_heartbeat_io.h"

#include "drive_test_printing.h"

#include <gtest/gtest.h>

using namespace nocturo;
using nocturo::test::fakeVolume;

namespace {

const QString usbPath = QStringLiteral("/media/u/USB");
const QString archivePath = QStringLiteral("/media/u/Archive");

class DriveHeartbeatSessionTest : public ::testing::Test {
protected:
    DriveHeartbeatSessionTest()
        : state(std::make_shared<test::FakeDriveHeartbeatState>()),
          session(std::make_unique<test::FakeDriveHeartbeatIO>(state)) {}

    // Declared before the session because the session's initialiser passes it to the fake IO.
    std::shared_ptr<test::FakeDriveHeartbeatState> state;
    DriveHeartbeatSession session;
};

TEST_F(DriveHeartbeatSessionTest, ConfigureCreatesAFileWithItsFirstHeartbeatAndRefreshPulsesOnlyWhenAsked) {
    state->setVolumes({fakeVolume(usbPath, "USB", "U-1")});
    // The path is given twice but must yield one selected path and one file; a second file would
    // mean two heartbeats on the same drive.
    session.configure(true, {usbPath, usbPath}, {{usbPath, "U-1"}});

    ASSERT_EQ(state->files().size(), 1u);
    EXPECT_EQ(state->files()[0].pulses, 1);
    EXPECT_EQ(session.selectedPaths().size(), 1u);
    EXPECT_FALSE(session.message().has_value());
    EXPECT_EQ(session.availableVolumes().size(), 1u);

    // A refresh with false leaves existing files without a new pulse, so the count stays at 1.
    // With true it rises to 2 on the same file.
    session.refresh(false);
    EXPECT_EQ(state->files()[0].pulses, 1);
    session.refresh(true);
    EXPECT_EQ(state->files()[0].pulses, 2);
    EXPECT_EQ(state->files().size(), 1u);
}

// One row for a session that selects only usbPath: the volumes mounted, the identifiers saved with
// the selection, and the exact message expected.
struct ProblemCase {
    const char *name;
    std::vector<AwakeVolume> volumes;
    std::map<QString, QString> expected;
    QString message;
};
NOCTURO_PRINT_ROW_NAME(ProblemCase)

class SessionProblems : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(SessionProblems, PauseThePathWithItsSentenceAndCreateNothing) {
    const ProblemCase &row = GetParam();
    auto state = std::make_shared<test::FakeDriveHeartbeatState>();
    DriveHeartbeatSession session(std::make_unique<test::FakeDriveHeartbeatIO>(state));
    state->setVolumes(row.volumes);
    session.configure(true, {usbPath}, row.expected);
    EXPECT_EQ(session.message(), std::optional<QString>(row.message));
    EXPECT_TRUE(state->files().empty());
    // A refused path gets no binding, so the drive found there is not taken as the chosen one.
    EXPECT_TRUE(session.boundVolumes().empty());
}

// The sentence says "Stick", the mounted volume's name, and not "USB", the last part of its path.
// This shows which of the two the session uses when a volume is present.
const QString mismatch = QStringLiteral(
    "Drive heartbeat paused. Stick does not match its saved selection. Reselect it to enable its heartbeat.");

// With nothing mounted at the path there is no volume name to use, so the first row expects "USB"
// from the path itself. A missing or empty identifier counts as a mismatch, not as leave to accept
// whichever drive is there.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionProblems,
    ::testing::Values(
        ProblemCase{"NotMounted", {fakeVolume(archivePath, "Archive", "A-1")}, {{usbPath, "U-1"}},
                    "Drive heartbeat paused. USB is unavailable or not writable."},
        ProblemCase{"NoExpectedIdentifier", {fakeVolume(usbPath, "Stick", "U-1")}, {}, mismatch},
        ProblemCase{"EmptyExpectedIdentifier", {fakeVolume(usbPath, "Stick", "U-1")}, {{usbPath, ""}}, mismatch},
        ProblemCase{"AnotherDriveAtThePath", {fakeVolume(usbPath, "Stick", "OTHER")}, {{usbPath, "U-1"}}, mismatch}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DriveHeartbeatSessionTest, TwoProblemsAreJoinedInPathOrderAndTheRestKeepsBeating) {
    const QString alpha = QStringLiteral("/media/a/Alpha");
    const QString zulu = QStringLiteral("/media/z/Zulu");
    state->setVolumes({fakeVolume(usbPath, "USB", "U-1"), fakeVolume(alpha, "Alpha Drive", "A-9")});
    state->failCreate(usbPath, HeartbeatError::operation("create", EACCES));
    // The paths are passed as Zulu, USB, Alpha, but the message follows path order: "/media/u/USB"
    // comes before "/media/z/Zulu".
    session.configure(true, {zulu, usbPath, alpha}, {{usbPath, "U-1"}, {alpha, "A-9"}, {zulu, "Z-1"}});

    // The opening words appear once for both problems. A file error is put after the drive's name
    // and a colon, while an unavailable drive is the subject of its own sentence.
    EXPECT_EQ(session.message(),
              std::optional<QString>("Drive heartbeat paused. USB: Could not create the drive heartbeat "
                                     "(Permission denied). Zulu is unavailable or not writable."));
    // Alpha has no problem, so the failures of the other two must not cost it its file.
    ASSERT_EQ(state->openFiles().size(), 1u);
    EXPECT_EQ(state->openFiles()[0].path, alpha);
}

TEST_F(DriveHeartbeatSessionTest, AFailingHeartbeatClosesTheFileAndNamesTheDrive) {
    state->setVolumes({fakeVolume(usbPath, "USB", "U-1")});
    session.configure(true, {usbPath}, {{usbPath, "U-1"}});
    // The failure stays set until it is cleared with std::nullopt further down, so the replacement
    // file fails as well.
    state->failPulse(usbPath, HeartbeatError::changedVolume());
    session.refresh(true);

    EXPECT_EQ(session.message(), std::optional<QString>("Drive heartbeat paused. USB: The drive is no longer "
                                                        "mounted with the selected identity."));
    EXPECT_TRUE(state->openFiles().empty());
    EXPECT_FALSE(session.hasFile(usbPath));

    // A first heartbeat that fails discards the new file at once.
    session.refresh(false);
    // Even a refresh with false creates a missing file and gives it a first pulse. That pulse
    // fails, so the second file is closed once and not kept.
    ASSERT_EQ(state->files().size(), 2u);
    EXPECT_EQ(state->files()[1].closes, 1);
    EXPECT_FALSE(session.hasFile(usbPath));

    // Once the cause is gone, a plain refresh restores the heartbeat and clears the message; no
    // new configure() is needed.
    state->failPulse(usbPath, std::nullopt);
    session.refresh(false);
    EXPECT_TRUE(session.hasFile(usbPath));
    EXPECT_FALSE(session.message().has_value());
}

TEST_F(DriveHeartbeatSessionTest, ARemountPausesThePathUntilItIsReselected) {
    state->setVolumes({fakeVolume(usbPath, "USB", "U-1", 40)});
    session.configure(true, {usbPath}, {{usbPath, "U-1"}});
    ASSERT_EQ(state->openFiles().size(), 1u);

    // Path, name and identifier are the same as before; only the device number moves from 40 to
    // 41. That alone must count as a changed drive.
    state->setVolumes({fakeVolume(usbPath, "USB", "U-1", 41)});
    const std::optional<QString> changed("Drive heartbeat paused. USB changed. Reselect it to enable its heartbeat.");
    // Neither kind of refresh may bring the path back or let the message fade.
    for (int i = 0; i < 2; ++i) {
        session.refresh(i == 0);
        EXPECT_EQ(session.message(), changed);
        EXPECT_TRUE(state->openFiles().empty());
    }
    // Same configuration again keeps the old binding: still paused.
    session.configure(true, {usbPath}, {{usbPath, "U-1"}});
    EXPECT_EQ(session.message(), changed);

    // Deselecting the path drops its old binding. The next configure() can then bind to device 41,
    // which the same configuration alone did not do.
    session.configure(true, {}, {});
    session.configure(true, {usbPath}, {{usbPath, "U-1"}});
    EXPECT_FALSE(session.message().has_value());
    ASSERT_EQ(state->openFiles().size(), 1u);
    // The closed file from device 40 and the new one from device 41 make two.
    EXPECT_EQ(state->files().size(), 2u);
    EXPECT_EQ(session.boundVolumes().at(usbPath).device, 41u);
}

TEST_F(DriveHeartbeatSessionTest, ARenamedVolumeKeepsItsFileAndTheBindingTakesTheNewName) {
    state->setVolumes({fakeVolume(usbPath, "USB", "U-1")});
    session.configure(true, {usbPath}, {{usbPath, "U-1"}});
    // Only the name differs, and it is no part of the identity check, so this is not treated as
    // another drive.
    state->setVolumes({fakeVolume(usbPath, "Renamed", "U-1")});
    session.refresh(true);
    EXPECT_EQ(state->openFiles().size(), 1u);
    // Together with the one open file, this shows that the file was kept and not closed and
    // created again.
    EXPECT_EQ(state->files().size(), 1u);
    EXPECT_EQ(session.boundVolumes().at(usbPath).name, "Renamed");
}

// One row describes a second configure() call, made after a first one that bound usbPath to U-1
// and opened its file.
struct ReconfigureCase {
    const char *name;
    bool enabled;
    std::vector<QString> paths;
    std::map<QString, QString> expected;
    bool keepsFile;
    bool keepsBinding;
};
NOCTURO_PRINT_ROW_NAME(ReconfigureCase)

class SessionReconfigure : public ::testing::TestWithParam<ReconfigureCase> {};

TEST_P(SessionReconfigure, KeepsAFileOnlyForTheSamePathAndIdentifier) {
    const ReconfigureCase &row = GetParam();
    auto state = std::make_shared<test::FakeDriveHeartbeatState>();
    DriveHeartbeatSession session(std::make_unique<test::FakeDriveHeartbeatIO>(state));
    state->setVolumes({fakeVolume(usbPath, "USB", "U-1")});
    session.configure(true, {usbPath}, {{usbPath, "U-1"}});

    session.configure(row.enabled, row.paths, row.expected);
    ASSERT_EQ(state->files().size(), 1u) << "no second file is ever created here";
    // A kept file has no closes; a dropped one has exactly one, so a double close would fail as
    // well.
    EXPECT_EQ(state->files()[0].closes, row.keepsFile ? 0 : 1);
    EXPECT_EQ(session.boundVolumes().count(usbPath), row.keepsBinding ? 1u : 0u);
}

// The mounted drive stays U-1 throughout, so asking for U-2 or for no identifier ends the match.
// In PathDeselected the identifier for usbPath is still passed, but without the selected path it
// keeps nothing. The archive drive is not mounted, so no second file appears there.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionReconfigure,
    ::testing::Values(ReconfigureCase{"SameSelection", true, {usbPath}, {{usbPath, "U-1"}}, true, true},
                      ReconfigureCase{"IdentifierChanged", true, {usbPath}, {{usbPath, "U-2"}}, false, false},
                      ReconfigureCase{"IdentifierDropped", true, {usbPath}, {}, false, false},
                      ReconfigureCase{"PathDeselected", true, {archivePath}, {{usbPath, "U-1"}}, false, false},
                      ReconfigureCase{"ModeOff", false, {usbPath}, {{usbPath, "U-1"}}, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DriveHeartbeatSessionTest, StopRemovesEveryFileAndKeepsTheSelectionForTheNextConfigure) {
    state->setVolumes({fakeVolume(usbPath, "USB", "U-1"), fakeVolume(archivePath, "Archive", "A-1")});
    // "/media/gone" is not mounted, so three selected paths give two files and a message.
    session.configure(true, {usbPath, archivePath, "/media/gone"}, {{usbPath, "U-1"}, {archivePath, "A-1"}});
    ASSERT_EQ(state->openFiles().size(), 2u);
    ASSERT_TRUE(session.message().has_value());

    session.stop();
    EXPECT_TRUE(state->openFiles().empty());
    EXPECT_FALSE(session.message().has_value());
    EXPECT_FALSE(session.enabled());
    EXPECT_TRUE(session.boundVolumes().empty());
    // All three paths survive stop(), including the one that was never mounted, and so does the
    // list of volumes.
    EXPECT_EQ(session.selectedPaths().size(), 3u);
    EXPECT_EQ(session.availableVolumes().size(), 2u);

    // Off: refreshes only relist.
    session.refresh(true);
    EXPECT_TRUE(state->openFiles().empty());
    EXPECT_FALSE(session.message().has_value());

    // The identifiers are read back from the session, so this call works only if stop() kept them.
    session.configure(true, {usbPath, archivePath}, session.expectedVolumeIdentifiers());
    EXPECT_EQ(state->openFiles().size(), 2u);
    // Two files closed by stop() and two new ones make four. The old ones must show one close
    // each, so neither the refresh while off nor the new configure() closed them again.
    ASSERT_EQ(state->files().size(), 4u);
    EXPECT_EQ(state->files()[0].closes, 1);
    EXPECT_EQ(state->files()[1].closes, 1);
}

TEST_F(DriveHeartbeatSessionTest, DestroyingTheSessionRemovesItsFiles) {
    // The state lives outside the inner block so that it can be read after the session has been
    // destroyed.
    auto local = std::make_shared<test::FakeDriveHeartbeatState>();
    {
        DriveHeartbeatSession owned(std::make_unique<test::FakeDriveHeartbeatIO>(local));
        local->setVolumes({fakeVolume(usbPath, "USB", "U-1")});
        owned.configure(true, {usbPath}, {{usbPath, "U-1"}});
        ASSERT_EQ(local->openFiles().size(), 1u);
    }
    EXPECT_TRUE(local->openFiles().empty());
    // No stop() was called, so this single close comes from the destructor.
    EXPECT_EQ(local->files()[0].closes, 1);
}

}  // namespace
