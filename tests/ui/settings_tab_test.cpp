// The Settings tab inside the popover, over a model on fakes: the battery safeguard, the
// countdown option, the drive selection against the volume listings of a fake heartbeat worker,
// and the two reference sections.
#include "ui/settings_tab.h"

#include "notify/notification_preferences.h"
#include "support/desktop_integration.h"
#include "fake_drive_heartbeat_worker.h"
#include "popover_tab_fixture.h"
#include "ui/popover_style.h"
#include "ui/tab_controls.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QTemporaryDir>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include <filesystem>
#include <fstream>
#include <memory>

using namespace nocturo;
using namespace nocturo::test;

namespace {

// Checks the Settings tab from both ends: what its widgets show and what the model then holds. A
// test stores preferences where it needs them, calls open() to build the model and the popover,
// and then clicks the page's own controls or feeds it from the fakes. Machine readings are changed
// on the fake and fetched with sample(). Drive lists go from the fake worker through the drive
// controller to the page, so the tests ask for the checkboxes and rows anew after each listing.
AwakeVolume volume(const QString &path, const QString &name, const QString &identifier) {
    // The last two fields are the same for each volume made here, so the tests tell volumes apart
    // by path, name and identifier alone.
    return AwakeVolume{path, name, identifier, 2049, 2};
}

class SettingsTabTest : public PopoverTabFixture<SettingsTab, WorkPopover::settingsTab> {
protected:
    // The worker lists the mounted volumes; the controller takes the list on the GUI thread.
    void listVolumes(const std::vector<AwakeVolume> &volumes) {
        reportFromWorker(*fakes.driveWorker, volumes, std::nullopt);
        // The wait ends when the controller's list equals the reported one, order included, so a
        // test can pick a checkbox by the volume's position in its list. A failed assertion
        // returns from this helper and not from the test that called it.
        ASSERT_TRUE(processEventsUntil([&] { return model->drives().availableVolumes() == volumes; }));
    }

    // Titles come in the order of the page, so comparing the list also pins that order.
    QStringList checkboxTitles() const {
        QStringList titles;
        for (const QCheckBox *box : tab().driveCheckboxes()) titles.append(box->text());
        return titles;
    }
    QStringList disconnectedTexts() const {
        QStringList texts;
        // Each row must hold a label named disconnectedName, because its text is read without a
        // further check.
        for (const QWidget *row : tab().disconnectedRows())
            texts.append(row->findChild<QLabel *>(QStringLiteral("disconnectedName"))->text());
        return texts;
    }
    // Reads through the model at each call, so a check after a click sees the new state. The model
    // exists only after open().
    const WorkPreferences &preferences() const { return model->preferences(); }
};

// The range runs from 5 to 50. One click down takes 50 to 45, a step of five; at that step 45
// reaches 5 after eight of the twenty clicks, and the other twelve must change nothing.
TEST_F(SettingsTabTest, StepperIsDisabledWithTheSafeguardOffButKeepsItsValue) {
    WorkPreferences stored;
    stored.batteryCutoffEnabled = false;
    stored.batteryCutoffPercent = 25;
    open(stored);
    auto *safeguard = child<LabelledSwitch>("batteryCutoffSwitch");
    auto *label = child<QLabel>("cutoffLabel");
    EXPECT_FALSE(safeguard->value());
    EXPECT_EQ(label->text(), "Cutoff: 25%");
    EXPECT_FALSE(child<QWidget>("cutoffStepper")->isEnabled());

    // Switching on must bring back the stored 25 and not some default, so both the flag and the
    // number are checked.
    safeguard->switchButton()->click();
    EXPECT_TRUE(preferences().batteryCutoffEnabled);
    EXPECT_EQ(preferences().batteryCutoffPercent, 25);
    EXPECT_TRUE(child<QWidget>("cutoffStepper")->isEnabled());

    // Up to the top of the range and no further, then down to the bottom and no further.
    auto *up = child<QToolButton>("cutoffUp");
    auto *down = child<QToolButton>("cutoffDown");
    for (int i = 0; i < 10; ++i) up->click();
    EXPECT_EQ(preferences().batteryCutoffPercent, 50);
    EXPECT_EQ(label->text(), "Cutoff: 50%");
    EXPECT_FALSE(up->isEnabled());
    // click() does nothing on a disabled button, so the loop above can't show that the stepping
    // itself stops at 50. This call goes past the button.
    tab().stepCutoff(1);
    EXPECT_EQ(preferences().batteryCutoffPercent, 50);
    down->click();
    EXPECT_EQ(preferences().batteryCutoffPercent, 45);
    for (int i = 0; i < 20; ++i) down->click();
    EXPECT_EQ(preferences().batteryCutoffPercent, 5);
    EXPECT_FALSE(down->isEnabled());

    // Switching off disables the stepper again but leaves the last value, 5, in the label.
    safeguard->switchButton()->click();
    EXPECT_FALSE(preferences().batteryCutoffEnabled);
    EXPECT_EQ(label->text(), "Cutoff: 5%");
    EXPECT_FALSE(child<QWidget>("cutoffStepper")->isEnabled());
}

TEST_F(SettingsTabTest, BatteryAndPowerLine) {
    // Either reading can be missing without the other, and each then has its own wording in the
    // line.
    struct Case {
        std::optional<int> battery;
        std::optional<bool> onAC;
        const char *line;
    };
    const Case cases[] = {
        {std::nullopt, true, "Battery level unavailable • Plugged in"},
        {42, false, "Battery 42% • On battery"},
        {100, true, "Battery 100% • Plugged in"},
        {7, std::nullopt, "Battery 7% • Power source unknown"},
    };
    open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Both fields are set in each round, so no value of the case before is left over.
        fakes.machine.change([&](auto &s) {
            s.batteryPercent = c.battery;
            s.onACPower = c.onAC;
        });
        sample();
        // The snapshot is checked before the label, so a failure tells a reading that did not
        // arrive from a line that was worded wrongly.
        EXPECT_EQ(model->monitor().snapshot().batteryPercent, c.battery);
        EXPECT_EQ(model->monitor().snapshot().isOnACPower, c.onAC);
        // The expected lines contain a bullet outside ASCII, hence the explicit decoding from
        // UTF-8.
        EXPECT_EQ(child<QLabel>("batteryLine")->text(), QString::fromUtf8(c.line));
    }
}

// The option is on with default preferences, and each click must reach the model at once, in both
// directions.
TEST_F(SettingsTabTest, CountdownCheckbox) {
    open();
    auto *countdown = child<QCheckBox>("showCountdown");
    EXPECT_EQ(countdown->text(), "Show countdown in the panel");
    EXPECT_TRUE(countdown->isChecked());
    countdown->click();
    EXPECT_FALSE(preferences().showCountdown);
    countdown->click();
    EXPECT_TRUE(preferences().showCountdown);
}

TEST_F(SettingsTabTest, StartAtLoginWritesAndRemovesTheAutostartEntry) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    // Set before open(), so that the page looks for the entry in the temporary folder and the
    // user's own autostart folder is left alone.
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    const std::filesystem::path entry = config.path().toStdString() + "/autostart/local.plenor.Nocturo.desktop";
    open();
    auto *startAtLogin = child<LabelledSwitch>("startAtLoginSwitch");
    EXPECT_FALSE(startAtLogin->value()) << "no entry yet";

    startAtLogin->switchButton()->click();
    EXPECT_TRUE(startAtLogin->value());
    ASSERT_TRUE(std::filesystem::exists(entry));
    // Two steps up from the program give the installation's root: a program at /opt/app/bin/tool
    // gives /opt/app. The lookup must return the new entry and nothing else.
    EXPECT_EQ(desktopIntegrationFiles(SettingsTab::runningProgram().parent_path().parent_path(), {},
                                      entry.parent_path()),
              std::vector<std::filesystem::path>{entry})
        << "the entry starts this installation's program, so the uninstall finds it";

    startAtLogin->switchButton()->click();
    EXPECT_FALSE(startAtLogin->value());
    EXPECT_FALSE(std::filesystem::exists(entry));

    // An entry of another installation shows off, and is replaced by switching on.
    std::filesystem::create_directories(entry.parent_path());
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before refresh() reads it.
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Nocturo\nExec=/elsewhere/bin/nocturo --at-login\n";
    // The file was changed without the page taking part, so the page is told to look again. A file
    // at the right place isn't enough to show on: its Exec line names another program.
    tab().refresh();
    EXPECT_FALSE(startAtLogin->value());
    startAtLogin->switchButton()->click();
    EXPECT_TRUE(startAtLogin->value());
    // The variable belongs to the whole process, while the folder it names is deleted at the end
    // of this test.
    qunsetenv("XDG_CONFIG_HOME");
}

// Only the choice "off" is stored. A missing record means on, so switching on again removes the
// record instead of writing a second value.
TEST_F(SettingsTabTest, SessionEndNotificationsAreOnUntilSwitchedOff) {
    open();
    auto *notify = child<LabelledSwitch>("notifySessionEndsSwitch");
    EXPECT_TRUE(notify->value());
    EXPECT_FALSE(fakes.defaults->data("notifySessionEnds").has_value()) << "the default leaves no record";
    notify->switchButton()->click();
    EXPECT_FALSE(notify->value());
    // Asks the preference function itself, so the test covers what a reader of the setting gets
    // and not just the switch.
    EXPECT_FALSE(notifiesSessionEnds(*fakes.defaults));
    notify->switchButton()->click();
    EXPECT_TRUE(notifiesSessionEnds(*fakes.defaults));
    EXPECT_FALSE(fakes.defaults->data("notifySessionEnds").has_value());
}

TEST_F(SettingsTabTest, CheckedDriveGoesToNotConnectedAndIsRemoved) {
    open();
    EXPECT_TRUE(child<QLabel>("noDrives")->isVisible());
    const AwakeVolume backup = volume("/media/me/Backup", "Backup", "4C1E-22F0");
    const AwakeVolume scratch = volume("/media/me/Scratch", "Scratch", "b0a7-11");
    listVolumes({backup, scratch});
    EXPECT_FALSE(child<QLabel>("noDrives")->isVisible());
    EXPECT_EQ(checkboxTitles(), QStringList({"Backup", "Scratch"}));

    // Selecting stores two things, the path in the list and the volume's identifier under that
    // path. Later listings are matched against both.
    tab().driveCheckboxes()[0]->click();
    EXPECT_EQ(preferences().drivePaths, QStringList({"/media/me/Backup"}));
    EXPECT_EQ(preferences().driveIdentifiers.value("/media/me/Backup"), "4C1E-22F0");
    EXPECT_TRUE(tab().driveCheckboxes()[0]->isChecked());
    EXPECT_FALSE(tab().driveCheckboxes()[1]->isChecked());
    EXPECT_EQ(model->drives().selectedVolumePaths(), QStringList({"/media/me/Backup"})) << "applied at once";

    // Unmounted: after "Refresh" the next listing no longer has it.
    child<QAbstractButton>("refreshDrives")->click();
    // The fake only counts the request, so the test plays the worker's answer itself with the next
    // listing.
    EXPECT_EQ(fakes.driveWorker->refreshes, 1);
    listVolumes({scratch});
    EXPECT_EQ(checkboxTitles(), QStringList({"Scratch"}));
    EXPECT_EQ(disconnectedTexts(), QStringList({"Backup (not connected)"}));
    EXPECT_EQ(preferences().drivePaths, QStringList({"/media/me/Backup"})) << "still selected";

    auto *remove = tab().disconnectedRows()[0]->findChild<QAbstractButton *>(QStringLiteral("removeDrive"));
    ASSERT_NE(remove, nullptr);
    EXPECT_EQ(remove->text(), "Remove");
    // Removing must clear the identifier along with the path, or a stale one would stay behind for
    // a drive no longer selected.
    remove->click();
    EXPECT_TRUE(preferences().drivePaths.isEmpty());
    EXPECT_TRUE(preferences().driveIdentifiers.isEmpty());
    EXPECT_TRUE(tab().disconnectedRows().isEmpty());

    // With nothing mounted and nothing selected, the page returns to the hint it showed at the
    // start.
    listVolumes({});
    EXPECT_TRUE(child<QLabel>("noDrives")->isVisible());
    EXPECT_TRUE(tab().driveCheckboxes().isEmpty());
}

TEST_F(SettingsTabTest, UncheckingRemovesTheIdentifierAndCheckingStoresTheCurrentOne) {
    open();
    listVolumes({volume("/media/me/Photos", "Photos", "old-id")});
    tab().driveCheckboxes()[0]->click();
    // The second click undoes the first. The checkbox is fetched again each time, so the test
    // doesn't rely on the page keeping the same widget.
    tab().driveCheckboxes()[0]->click();
    EXPECT_TRUE(preferences().drivePaths.isEmpty());
    EXPECT_FALSE(preferences().driveIdentifiers.contains("/media/me/Photos"));

    // Another file system mounted at the same place since.
    listVolumes({volume("/media/me/Photos", "Photos", "new-id")});
    // The identifier must come from the latest listing: "new-id", although the same path was once
    // stored with "old-id".
    tab().driveCheckboxes()[0]->click();
    EXPECT_EQ(preferences().drivePaths, QStringList({"/media/me/Photos"}));
    EXPECT_EQ(preferences().driveIdentifiers.value("/media/me/Photos"), "new-id");
}

TEST_F(SettingsTabTest, DriveIsCheckedOnlyWhenPathAndIdentifierBothMatch) {
    WorkPreferences stored;
    // A awkward list on purpose: A appears twice, and C ends in a slash and has no identifier.
    stored.drivePaths = {"/media/me/A", "/media/me/B", "/media/me/C/", "/media/me/A"};
    stored.driveIdentifiers = {{"/media/me/A", "id-a"}, {"/media/me/B", "id-b-old"}};
    open(stored);
    listVolumes({volume("/media/me/A", "A", "id-a"), volume("/media/me/B", "B", "id-b-new"),
                 volume("/media/me/D", "D", "id-d")});
    // Fatal, because the lines below index three checkboxes.
    ASSERT_EQ(tab().driveCheckboxes().size(), 3);
    EXPECT_TRUE(tab().driveCheckboxes()[0]->isChecked());
    EXPECT_FALSE(tab().driveCheckboxes()[1]->isChecked()) << "another volume now sits at that path";
    EXPECT_FALSE(tab().driveCheckboxes()[2]->isChecked()) << "never selected";
    // B has the wrong identifier, but its path is listed, so it gets an unchecked box and no row
    // here. C is not listed and is shown without its slash.
    EXPECT_EQ(disconnectedTexts(), QStringList({"C (not connected)"})) << "a listed drive is no missing drive";

    // Checking moves the path to the end of the list, once.
    tab().driveCheckboxes()[0]->click();
    // The first click takes out both copies of A, leaving B and C/. The second appends A once,
    // giving B, C/, A. The slash of C/ stays as stored.
    tab().driveCheckboxes()[0]->click();
    EXPECT_EQ(preferences().drivePaths, QStringList({"/media/me/B", "/media/me/C/", "/media/me/A"}));
}

TEST_F(SettingsTabTest, LongDriveNamesDoNotWidenThePage) {
    const QString longName = QString(90, QLatin1Char('D'));
    WorkPreferences stored;
    stored.drivePaths = {"/media/me/" + longName};
    open(stored);
    // The path differs from the stored one, so the long name appears twice: as a checkbox title
    // and, taken from the stored path, in a disconnected row.
    listVolumes({volume("/media/me/Other", longName, "id")});
    EXPECT_TRUE(fitsThePopover(*popover, tab()));
    EXPECT_EQ(tab().driveCheckboxes()[0]->toolTip(), longName);
    EXPECT_EQ(tab().disconnectedRows()[0]->findChild<QLabel *>(QStringLiteral("disconnectedName"))->toolTip(),
              longName + " (not connected)");
}

// One trailing slash is ignored, the root stays "/", and text without a slash comes back whole.
TEST_F(SettingsTabTest, LastPathComponent) {
    EXPECT_EQ(SettingsTab::lastPathComponent("/media/me/Backup"), "Backup");
    EXPECT_EQ(SettingsTab::lastPathComponent("/media/me/Backup/"), "Backup");
    EXPECT_EQ(SettingsTab::lastPathComponent("/"), "/");
    EXPECT_EQ(SettingsTab::lastPathComponent("Disk"), "Disk");
}

TEST_F(SettingsTabTest, ShortcutsAndTheirMessage) {
    open();
    QStringList rows;
    for (const QWidget *row : tab().findChildren<QWidget *>(QStringLiteral("shortcutRow"))) {
        QStringList texts;
        for (const QLabel *label : row->findChildren<QLabel *>()) texts.append(label->text());
        // Joins the labels of a row into one string, so a single comparison covers the names, the
        // keys and the order of the rows.
        rows.append(texts.join(" | "));
    }
    EXPECT_EQ(rows, QStringList({"Toggle session | Ctrl+Alt+Super+A", "Toggle screen option | Ctrl+Alt+Super+D",
                                 "Stop everything | Ctrl+Alt+Super+S"}));
    auto *card = child<MessageCard>("shortcutMessage");
    EXPECT_FALSE(card->isVisible()) << "the shortcuts registered";

    // The card must follow the model directly: no events are processed between this call and the
    // checks.
    model->setShortcutMessage(QStringLiteral("The keyboard shortcuts could not be registered (X11 error 10). Another app may already use them."));
    EXPECT_TRUE(card->isVisible());
    EXPECT_EQ(card->text(), "The keyboard shortcuts could not be registered (X11 error 10). Another app may already use them.");
    EXPECT_EQ(card->symbol(), "keyboard");
    EXPECT_EQ(card->color(), orangeColor());
}

TEST_F(SettingsTabTest, ScriptingExample) {
    open();
    auto *script = child<QLabel>("scriptExample");
    EXPECT_EQ(script->text(),
              "nocturoctl start session for minutes 60\nnocturoctl session status\nnocturoctl stop session");
    EXPECT_TRUE(script->textInteractionFlags() & Qt::TextSelectableByMouse);
    // Gathers the text of each label on the page, because the absence of a caption can't be shown
    // by looking up one widget.
    const QStringList captions = [this] {
        QStringList texts;
        for (const QLabel *label : tab().findChildren<QLabel *>()) texts.append(label->text());
        return texts;
    }();
    EXPECT_TRUE(captions.contains("SCRIPTING"));
    EXPECT_FALSE(captions.contains("APPLESCRIPT"));
    EXPECT_EQ(child<QLabel>("scriptingNote")->text(),
              "Also supports set screen awake, set drives awake, and set automatic triggers. Commands acknowledge "
              "the request; check session status for the result. See nocturoctl --help, or call the D-Bus "
              "interface local.plenor.Nocturo.Scripting on the session bus.");
    // Uses findChild directly, since child() would record a failure for the null expected here.
    EXPECT_EQ(tab().findChild<QLabel *>("clientExample"), nullptr) << "the three lines replace the single one";
}

TEST_F(SettingsTabTest, Screenshot) {
    WorkPreferences stored;
    stored.drivePaths = {"/media/me/Backup", "/media/me/Archive 2019"};
    stored.driveIdentifiers = {{"/media/me/Backup", "4C1E-22F0"}, {"/media/me/Archive 2019", "x"}};
    // Changed before open(), which takes the first sample, so the battery line already shows these
    // values.
    fakes.machine.change([](auto &s) {
        s.batteryPercent = 64;
        s.onACPower = false;
    });
    open(stored);
    // Gives the picture one drive of each kind: Backup checked, Scratch unchecked and Archive 2019
    // not connected.
    listVolumes({volume("/media/me/Backup", "Backup", "4C1E-22F0"), volume("/media/me/Scratch", "Scratch", "b0a7")});
    model->setShortcutMessage(QStringLiteral("The keyboard shortcuts could not be registered (X11 error 10). Another app may already use them."));

    const QString folder = QStringLiteral(NOCTURO_TABS_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    settleLayouts();
    // Only the saving is checked; the pictures are not compared with anything. The first holds the
    // whole page, the second the popover as it frames the page.
    EXPECT_TRUE(tab().grab().save(folder + "/settings_tab.png"));
    EXPECT_TRUE(popover->grab().save(folder + "/settings_tab_popover.png"));
}

}  // namespace
