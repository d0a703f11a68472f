// The Automatic tab inside the popover, over a model on fakes: the switch, the rule rows and the
// composer of a new rule, against samples of a machine the test sets up.
#include "ui/automatic_tab.h"
#include "popover_tab_fixture.h"
#include "session/awake_trigger.h"
#include "ui/popover_style.h"
#include "ui/tab_controls.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QToolButton>

#include <memory>

using namespace nocturo;
using namespace nocturo::test;

namespace {

// Builds an enabled rule without a display name. The threshold defaults to 0, unlike the 25 that a
// fresh composer gives its rules, so a CPU rule made here has to pass its own percentage.
AwakeTrigger rule(TriggerKind kind, const QString &value = {}, double threshold = 0) {
    return AwakeTrigger(kind, value, threshold, std::nullopt, true);
}

// Tests act on the widgets and then check two sides: what the model stored, through rules(), and
// what the rows show, through inRow() and dotColor(). The fake machine is set up before open(), or
// changed later and followed by sample(), because the tab learns of a change through a sample.
class AutomaticTabTest : public PopoverTabFixture<AutomaticTab, WorkPopover::automaticTab> {
protected:
    // Runs the event loop until the model has no work in flight. A refused action settles just as
    // a successful one does, so callers check the outcome separately.
    bool settled() {
        return processEventsUntil([&] { return !model->isBusy(); });
    }

    // Looks the row up afresh on each call, so a test never holds a widget of a row that a change
    // of the rules may have replaced. Rows follow the order of the stored rules. A missing row or
    // name is not handled here: at() needs a valid index and findChild() gives null, which is why
    // tests assert the row count first.
    template <typename T>
    T *inRow(int row, const char *name) const {
        return tab().ruleRows().at(row)->findChild<T *>(QString::fromLatin1(name));
    }
    QPushButton *addButton() const { return child<QPushButton>("addRule"); }
    QLineEdit *wifiField() const { return child<QLineEdit>("wifiName"); }

    // Sets the index and then emits activated by hand, because Qt sends that signal for a user's
    // choice and not for setCurrentIndex(). The enum value serves as the index, so the picker's
    // entries must stay in the order of TriggerKind.
    void chooseKind(TriggerKind kind) {
        auto *picker = child<QComboBox>("kindPicker");
        picker->setCurrentIndex(static_cast<int>(kind));
        emit picker->activated(static_cast<int>(kind));
    }
    // Sends real key events, so the tab hears of the text as it would from a user. The field is
    // cleared first because the keys would otherwise add to what is already there; an empty text
    // just leaves it cleared.
    void typeName(const QString &text) {
        wifiField()->clear();
        QTest::keyClicks(wifiField(), text);
    }
    // Index 0 is the placeholder entry, so running apps start at 1. The signal is emitted by hand
    // for the same reason as in chooseKind().
    void chooseApp(int index) {
        auto *picker = child<QComboBox>("ruleAppPicker");
        picker->setCurrentIndex(index);
        emit picker->activated(index);
    }
    const QList<AwakeTrigger> &rules() const { return model->preferences().triggers; }
    // Green means the rule matches the latest sample; the tests expect secondaryColor(0.3) for one
    // that does not.
    QColor dotColor(int row) const { return inRow<IndicatorDot>(row, "ruleDot")->color(); }
};

TEST_F(AutomaticTabTest, EmptyStateUntilTheFirstRule) {
    open();
    // This pointer is used again after the first rule is added, so the frame has to be hidden
    // then, not destroyed.
    auto *empty = child<QFrame>("emptyState");
    EXPECT_TRUE(empty->isVisible());
    EXPECT_TRUE(tab().ruleRows().isEmpty());
    QStringList texts;
    // The search covers nested labels too, and those without text are skipped, so the comparison
    // sees just the wording, in child order.
    for (const QLabel *label : empty->findChildren<QLabel *>())
        if (!label->text().isEmpty()) texts.append(label->text());
    EXPECT_EQ(texts, QStringList({"Let your setup start the session.",
                                  "Add a charger, display, Wi-Fi, CPU, app, media, or full-screen rule below."}));

    // The composer starts on the charger kind, which needs no value.
    EXPECT_EQ(child<QComboBox>("kindPicker")->currentText(), "Charger connected");
    addButton()->click();

    EXPECT_FALSE(empty->isVisible());
    // Asserted, not expected, because the lines below index into both lists.
    ASSERT_EQ(tab().ruleRows().size(), 1);
    ASSERT_EQ(rules().size(), 1);
    EXPECT_EQ(rules()[0].kind, TriggerKind::charger);
    EXPECT_EQ(rules()[0].value, "");
    // The slider's starting value, stored although a charger rule has no use for it.
    EXPECT_EQ(rules()[0].threshold, 25);
    EXPECT_EQ(rules()[0].displayName, std::nullopt);
    EXPECT_TRUE(rules()[0].isEnabled);
    EXPECT_EQ(inRow<QCheckBox>(0, "ruleEnabled")->text(), "Charger connected");
    EXPECT_TRUE(inRow<QCheckBox>(0, "ruleEnabled")->isChecked());
    EXPECT_EQ(dotColor(0), greenColor()) << "the fake machine is on AC power";
    EXPECT_EQ(inRow<QToolButton>(0, "deleteRule")->toolTip(), "Delete this trigger");
}

TEST_F(AutomaticTabTest, AddRuleEnabling) {
    // Set before open() so that the app picker has an entry at index 1 for the "app chosen" case.
    fakes.machine.change([](auto &s) { s.apps = {{"org.gimp.GIMP", "GIMP"}}; });
    open();
    struct Case {
        const char *name;
        TriggerKind kind;
        QString typed;  // typed into the network field (Wi-Fi)
        int appIndex;   // chosen in the app picker (application); 0 is "Choose a running app…"
        bool enabled;
    };
    const Case cases[] = {
        {"charger", TriggerKind::charger, {}, 0, true},
        {"display", TriggerKind::display, {}, 0, true},
        {"cpu", TriggerKind::cpu, {}, 0, true},
        {"wifi without a name", TriggerKind::wifi, {}, 0, false},
        {"wifi with a name of spaces", TriggerKind::wifi, "   ", 0, false},
        {"wifi with a name", TriggerKind::wifi, "Home", 0, true},
        {"app not chosen", TriggerKind::application, {}, 0, false},
        {"app chosen", TriggerKind::application, {}, 1, true},
        {"media", TriggerKind::media, {}, 0, true},
        {"full screen", TriggerKind::fullScreen, {}, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one composer. Without this reset a value left by an earlier case, such
        // as "Home", could enable the button for a later one that should have none.
        tab().setTriggerValue({});
        chooseKind(c.kind);
        if (c.kind == TriggerKind::wifi) typeName(c.typed);
        // Index 0 is activated as well, so the "app not chosen" case covers a user who picks the
        // placeholder, not just an untouched picker.
        if (c.kind == TriggerKind::application) chooseApp(c.appIndex);
        EXPECT_EQ(addButton()->isEnabled(), c.enabled);
        EXPECT_EQ(tab().canAddRule(), c.enabled);
    }
    // A disabled button adds nothing.
    tab().setTriggerValue({});
    chooseKind(TriggerKind::wifi);
    typeName("  ");
    addButton()->click();
    // A click on a disabled button never reaches its handler, so the handler is also called
    // directly to show that it refuses a blank name by itself.
    tab().addRulePressed();
    EXPECT_TRUE(rules().isEmpty());
}

TEST_F(AutomaticTabTest, WiFiNameIsTrimmedAndTheFieldEmptied) {
    open();
    chooseKind(TriggerKind::wifi);
    // Spaces at both ends go, while the one inside stays: "  Office 5G  " is stored as "Office
    // 5G".
    typeName("  Office 5G  ");
    addButton()->click();

    ASSERT_EQ(rules().size(), 1);
    EXPECT_EQ(rules()[0].kind, TriggerKind::wifi);
    EXPECT_EQ(rules()[0].value, "Office 5G");
    EXPECT_EQ(inRow<QCheckBox>(0, "ruleEnabled")->text(), "Wi-Fi: Office 5G");
    EXPECT_EQ(wifiField()->text(), "");
    EXPECT_EQ(tab().triggerValue(), "");
    EXPECT_EQ(tab().triggerKind(), TriggerKind::wifi) << "the kind stays for the next rule";
    // Follows from the two checks above: the kind is still Wi-Fi, which needs a name, and the name
    // is now empty.
    EXPECT_FALSE(addButton()->isEnabled());
}

TEST_F(AutomaticTabTest, WiFiEditorOffersTheCurrentNetworkOrSaysWhyNot) {
    fakes.machine.change([](auto &s) { s.wifiSSID = QStringLiteral("Studio"); });
    open();
    chooseKind(TriggerKind::wifi);
    auto *useCurrent = child<QPushButton>("useCurrentNetwork");
    EXPECT_TRUE(useCurrent->isVisible());
    EXPECT_EQ(useCurrent->text(), "Use current network: Studio");
    useCurrent->click();
    EXPECT_EQ(wifiField()->text(), "Studio");
    EXPECT_TRUE(addButton()->isEnabled());

    // No network name: the monitor's reason instead, and no permission to ask for.
    fakes.machine.change([](auto &s) { s.wifiSSID.reset(); });
    sample();
    // Asserted because the optional is dereferenced two lines below.
    ASSERT_TRUE(model->monitor().snapshot().wifiUnavailableReason.has_value());
    EXPECT_FALSE(useCurrent->isVisible());
    EXPECT_EQ(child<QLabel>("wifiUnavailableReason")->text(), *model->monitor().snapshot().wifiUnavailableReason);
    // Searched with findChild() on the tab, since here a null result is the expected one.
    EXPECT_EQ(tab().findChild<QAbstractButton *>("allowWiFiAccess"), nullptr);
    EXPECT_EQ(wifiField()->text(), "Studio") << "what was typed stays";
}

TEST_F(AutomaticTabTest, ApplicationRuleStoresTheAppsName) {
    fakes.machine.change([](auto &s) {
        // Listed out of order on purpose: "Text Editor" comes first here but has to appear second
        // in the picker.
        s.apps = {{"org.gnome.TextEditor", "Text Editor"}, {"org.gimp.GIMP", "GNU Image Manipulation Program"}};
    });
    open();
    chooseKind(TriggerKind::application);
    auto *picker = child<QComboBox>("ruleAppPicker");
    // The placeholder and the two running apps.
    ASSERT_EQ(picker->count(), 3);
    EXPECT_EQ(picker->itemText(0), "Choose a running app…");
    EXPECT_EQ(picker->itemText(1), "GNU Image Manipulation Program") << "the monitor lists apps by name";
    // The entry's data is the app's identifier, which becomes the rule's value; the name it shows
    // becomes the rule's displayName.
    EXPECT_EQ(picker->itemData(1).toString(), "org.gimp.GIMP");

    chooseApp(1);
    addButton()->click();
    ASSERT_EQ(rules().size(), 1);
    EXPECT_EQ(rules()[0].value, "org.gimp.GIMP");
    EXPECT_EQ(rules()[0].displayName, "GNU Image Manipulation Program");
    EXPECT_EQ(inRow<QCheckBox>(0, "ruleEnabled")->property("fullText").toString(),
              "App: GNU Image Manipulation Program");
    EXPECT_EQ(dotColor(0), greenColor()) << "the app runs";
    EXPECT_EQ(picker->currentIndex(), 0) << "the picker is back on its first entry";
    EXPECT_FALSE(addButton()->isEnabled());

    // Once the app has quit its rule no longer matches.
    fakes.machine.change([](auto &s) { s.apps.clear(); });
    sample();
    EXPECT_EQ(dotColor(0), secondaryColor(0.3));
}

TEST_F(AutomaticTabTest, EveryKindCarriesTheSlidersThreshold) {
    open();
    chooseKind(TriggerKind::cpu);
    auto *slider = child<QSlider>("cpuSlider");
    // The slider counts steps, not percent: with a step of 5, its lowest position stands for 5%
    // and its highest, 19, for 95%.
    slider->setValue(slider->minimum());
    EXPECT_EQ(tab().cpuThreshold(), 5);
    slider->setValue(slider->maximum());
    EXPECT_EQ(tab().cpuThreshold(), 95);
    // Moves the slider from position 19 to 18, and 18 × 5 gives 90.
    slider->triggerAction(QAbstractSlider::SliderSingleStepSub);
    EXPECT_EQ(tab().cpuThreshold(), 90) << "one step is 5";
    // Converts percent to a position: 80 / 5 is 16.
    slider->setValue(80 / AutomaticTab::cpuStep);
    EXPECT_EQ(tab().cpuThreshold(), 80);
    EXPECT_EQ(child<QLabel>("cpuValue")->text(), "80%");

    addButton()->click();
    chooseKind(TriggerKind::wifi);
    typeName("Home");
    addButton()->click();

    ASSERT_EQ(rules().size(), 2);
    EXPECT_EQ(rules()[0].kind, TriggerKind::cpu);
    EXPECT_EQ(rules()[0].threshold, 80);
    EXPECT_EQ(inRow<QCheckBox>(0, "ruleEnabled")->text(), "CPU above 80%");
    EXPECT_EQ(rules()[1].kind, TriggerKind::wifi);
    EXPECT_EQ(rules()[1].threshold, 80) << "kept although a Wi-Fi rule ignores it";
    EXPECT_EQ(tab().cpuThreshold(), 80) << "the slider stays where it was";
}

TEST_F(AutomaticTabTest, CpuNoteMeasuresFirstThenShowsTheWholePercent) {
    // Chosen to tell cutting from rounding: 37.9 must show as 37%, not 38%. It also lies between
    // the two thresholds below, so one rule matches and the other does not.
    fakes.machine.change([](auto &s) { s.cpuPercent = 37.9; });
    WorkPreferences preferences;
    preferences.triggers = {rule(TriggerKind::cpu, {}, 35), rule(TriggerKind::cpu, {}, 40)};
    open(preferences);
    chooseKind(TriggerKind::cpu);
    // One sample cannot tell a load yet.
    EXPECT_EQ(child<QLabel>("cpuNote")->text(), "Current CPU: measuring…. Sampled every 5 seconds.");
    EXPECT_EQ(dotColor(0), secondaryColor(0.3)) << "no reading never matches";

    // The second sample gives the monitor something to compare with the first, so a load can be
    // worked out.
    sample();
    EXPECT_EQ(child<QLabel>("cpuNote")->text(), "Current CPU: 37%. Sampled every 5 seconds.");
    // 37.9 is above 35 but below 40.
    EXPECT_EQ(dotColor(0), greenColor());
    EXPECT_EQ(dotColor(1), secondaryColor(0.3));
}

TEST_F(AutomaticTabTest, DeletingOneOfTwoEqualRulesKeepsTheOther) {
    WorkPreferences preferences;
    // The first two rules are alike in all but their id. Removing by content could take the first
    // one when the second row is clicked, so the ids are what the test follows.
    preferences.triggers = {rule(TriggerKind::wifi, "Home"), rule(TriggerKind::wifi, "Home"),
                            rule(TriggerKind::display)};
    const QUuid first = preferences.triggers[0].id;
    const QUuid last = preferences.triggers[2].id;
    open(preferences);
    ASSERT_EQ(tab().ruleRows().size(), 3);

    inRow<QToolButton>(1, "deleteRule")->click();
    ASSERT_EQ(rules().size(), 2);
    EXPECT_EQ(rules()[0].id, first);
    EXPECT_EQ(rules()[1].id, last);
    EXPECT_EQ(tab().ruleRows().size(), 2);
    EXPECT_EQ(inRow<QCheckBox>(1, "ruleEnabled")->text(), "External display");

    // The rows left act on the rules they now show.
    inRow<QToolButton>(1, "deleteRule")->click();
    ASSERT_EQ(rules().size(), 1);
    EXPECT_EQ(rules()[0].id, first);
    EXPECT_FALSE(child<QFrame>("emptyState")->isVisible());
}

TEST_F(AutomaticTabTest, CheckboxEnablesAndDisablesOnlyItsRule) {
    WorkPreferences preferences;
    // Both rules match on AC power whatever their thresholds, so any difference between the two
    // dots comes from the enabled flag alone.
    preferences.triggers = {rule(TriggerKind::charger), rule(TriggerKind::charger, {}, 10)};
    open(preferences);
    EXPECT_EQ(dotColor(0), greenColor());

    inRow<QCheckBox>(0, "ruleEnabled")->click();
    EXPECT_FALSE(rules()[0].isEnabled);
    EXPECT_TRUE(rules()[1].isEnabled);
    EXPECT_FALSE(inRow<QCheckBox>(0, "ruleEnabled")->isChecked());
    EXPECT_EQ(dotColor(0), secondaryColor(0.3)) << "a disabled rule never matches";
    EXPECT_EQ(dotColor(1), greenColor());

    inRow<QCheckBox>(0, "ruleEnabled")->click();
    EXPECT_TRUE(rules()[0].isEnabled);
}

TEST_F(AutomaticTabTest, SwitchShowsWhatTheModelStored) {
    WorkPreferences preferences;
    preferences.triggers = {rule(TriggerKind::charger)};
    // No helper yet, and the administrator dismisses the setup prompt.
    fakes.helper->failure = PowerControlError::helperUnavailable();
    fakes.installRunner->handler = [](const FakePowerProcessRunner::Call &) { return PowerProcessResult{126, {}}; };
    open(preferences);
    auto *automatic = child<LabelledSwitch>("automaticSwitch")->switchButton();
    EXPECT_FALSE(automatic->isChecked());

    // The next line is checked before the event loop runs, so it sees the switch while the model
    // has not yet answered.
    automatic->click();
    EXPECT_FALSE(automatic->isChecked()) << "the switch waits for the model";
    ASSERT_TRUE(settled());
    EXPECT_FALSE(model->preferences().automaticEnabled);
    EXPECT_FALSE(automatic->isChecked()) << "a refused switch springs back";
    EXPECT_TRUE(model->message().has_value());

    // With a helper that answers, the model stores the new position; while it works the switch
    // is disabled, "Add Rule" is not.
    fakes.helper->failure.reset();
    // Keeps the helper's answer back so the busy state lasts long enough to be checked; without it
    // the work could finish first. release() must come before settled(), or the model would stay
    // busy.
    fakes.helper->hold();
    automatic->click();
    ASSERT_TRUE(processEventsUntil([&] { return model->isBusy(); }));
    EXPECT_FALSE(automatic->isEnabled());
    EXPECT_TRUE(addButton()->isEnabled());
    fakes.helper->release();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(model->preferences().automaticEnabled);
    EXPECT_TRUE(automatic->isChecked());
    EXPECT_TRUE(automatic->isEnabled());
    EXPECT_TRUE(model->isActive()) << "the charger rule holds on AC power";

    automatic->click();
    ASSERT_TRUE(settled());
    EXPECT_FALSE(automatic->isChecked());
    // Turning the switch off also has to give up what the active session held, not just change the
    // stored preference.
    EXPECT_FALSE(model->ownsLease());
}

TEST_F(AutomaticTabTest, LongTitlesDoNotWidenThePage) {
    // W is among the widest letters, so 90 of them far exceed the popover's width in most fonts.
    const QString longName = QString(90, QLatin1Char('W'));
    WorkPreferences preferences;
    // Covers both sources of a row's title: the value for a Wi-Fi rule and the display name for an
    // application rule.
    preferences.triggers = {rule(TriggerKind::wifi, longName),
                            AwakeTrigger(TriggerKind::application, "org.example.Long", 25, longName, true)};
    fakes.machine.change([&](auto &s) { s.apps = {{"org.example.Long", longName}}; });
    open(preferences);
    // Brings the app picker into view, whose entry carries the same long name, so the width check
    // covers the composer as well as the rows.
    chooseKind(TriggerKind::application);
    EXPECT_TRUE(fitsThePopover(*popover, tab()));
    EXPECT_EQ(inRow<QCheckBox>(0, "ruleEnabled")->toolTip(), "Wi-Fi: " + longName) << "the whole title on hover";
}

TEST_F(AutomaticTabTest, Screenshot) {
    fakes.machine.change([](auto &s) {
        s.wifiSSID = QStringLiteral("Studio 5G");
        s.apps = {{"org.blender.Blender", "Blender"}};
    });
    WorkPreferences preferences;
    preferences.triggers = {rule(TriggerKind::charger), rule(TriggerKind::wifi, "Studio 5G"),
                            AwakeTrigger(TriggerKind::application, "org.blender.Blender", 25, "Blender", true),
                            rule(TriggerKind::cpu, {}, 80)};
    // Puts an unchecked row into the picture beside the enabled ones.
    preferences.triggers[3].isEnabled = false;
    open(preferences);
    // A second sample after the one taken on opening, so the CPU note can show a percentage
    // instead of "measuring…".
    sample();
    chooseKind(TriggerKind::cpu);

    const QString folder = QStringLiteral(NOCTURO_TABS_SCREENSHOT_DIR);
    // Creates missing parent folders too and accepts an existing one; save() does not create
    // folders and would fail without it.
    QDir().mkpath(folder);
    // Lets pending layout work finish before the grab, so that the picture shows final sizes. The
    // same call comes before the later grabs.
    settleLayouts();
    EXPECT_TRUE(tab().grab().save(folder + "/automatic_tab.png"));
    EXPECT_TRUE(popover->grab().save(folder + "/automatic_tab_popover.png"));
    // One rule and the composer as it starts, on the charger kind.
    model->setPreferences({});
    tab().setTriggerKind(TriggerKind::charger);
    // Works without further input because a charger rule needs no value.
    tab().addRulePressed();
    settleLayouts();
    EXPECT_TRUE(popover->grab().save(folder + "/automatic_tab_one_rule.png"));
    // An empty list with the Wi-Fi editor.
    model->setPreferences({});
    chooseKind(TriggerKind::wifi);
    // With the name gone, the editor shows the reason why no network can be offered in place of
    // the button.
    fakes.machine.change([](auto &s) { s.wifiSSID.reset(); });
    sample();
    settleLayouts();
    EXPECT_TRUE(popover->grab().save(folder + "/automatic_tab_empty.png"));
}

}  // namespace
