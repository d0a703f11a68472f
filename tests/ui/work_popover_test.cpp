// The popover over a model on fakes: what the Session tab and the frame show and what they pass on.
#include "ui/work_popover.h"
#include "fake_session_parts.h"
#include "harness/await.h"
#include "session/awake_trigger.h"
#include "session/session_model.h"
#include "support/detached.h"
#include "ui/popover_style.h"
#include "ui/session_tab.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QDateTimeEdit>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace nocturo;
using namespace nocturo::test;
using namespace std::chrono_literals;

namespace {

// Drives the popover through its child widgets, found by object name, over a session model built
// from fakes. A test either changes the model and reads what the widgets show, or clicks and types
// and reads what reached the model. Every test gets a fresh model and an already shown popover
// from SetUp. Model work is asynchronous, so tests await its tasks or run the event loop until it
// is idle before they look. The fakes' helper and clock stand for the sleep state, a slow answer
// and the passing of time.
class WorkPopoverTest : public testing::Test {
protected:
    // The model has to exist first, as the popover is built from it and its parts. The three
    // callbacks only count, so a test can tell one call from none or two.
    void SetUp() override {
        model = fakes.makeModel();
        popover = std::make_unique<WorkPopover>(
            *model, model->monitor(), model->screen(), model->drives(), [this] { ++abouts; }, [this] { ++uninstalls; },
            [this] { ++quits; });
        popover->resize(popoverSize);
        popover->show();
    }

    // A missing name is recorded as a failure but does not stop the test: the null pointer is
    // still returned, and a caller that dereferences it at once crashes after the name was logged.
    template <typename T>
    T *child(const char *name) const {
        T *found = popover->findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    SessionTab &tab() const { return *popover->session(); }
    // False when the model was still busy as the wait ended, so callers assert on the result
    // before they read the model.
    bool settled() {
        return processEventsUntil([&] { return !model->isBusy(); });
    }
    // Gives the names in ascending order of minutes. Comparing the whole list therefore also
    // proves that no other preset is tinted.
    QStringList tintedPresets() const {
        QStringList tinted;
        for (const char *name : {"preset30", "preset60", "preset120", "preset240"})
            if (child<QPushButton>(name)->property("tint").toString() == "workPurple") tinted.append(name);
        return tinted;
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // popover goes before the model it shows, and the model before the fakes beneath it.
    FakeSessionParts fakes;
    std::unique_ptr<SessionModel> model;
    std::unique_ptr<WorkPopover> popover;
    int abouts = 0, uninstalls = 0, quits = 0;
};

}  // namespace

TEST_F(WorkPopoverTest, FrameTextsAndSize) {
    EXPECT_EQ(popover->size(), QSize(430, 640));
    EXPECT_EQ(child<QPushButton>("tab0")->text(), "Session");
    EXPECT_EQ(child<QPushButton>("tab1")->text(), "Automatic");
    EXPECT_EQ(child<QPushButton>("tab2")->text(), "Settings");
    EXPECT_TRUE(child<QPushButton>("tab0")->isChecked());
    EXPECT_EQ(child<QPushButton>("aboutButton")->text(), "About");
    EXPECT_EQ(child<QPushButton>("uninstallButton")->text(), "Uninstall…");
    EXPECT_EQ(child<QPushButton>("quitButton")->text(), "Quit");
    EXPECT_EQ(child<QWidget>("statusDot")->accessibleName(), "No active session");
    EXPECT_EQ(child<QLabel>("statusCaption")->text(), "YOUR WORK SESSION");
    EXPECT_EQ(child<QLabel>("statusTitle")->text(), model->title());
    EXPECT_EQ(child<QPushButton>("startButton")->text(), "Start Session");

    child<QPushButton>("aboutButton")->click();
    child<QPushButton>("uninstallButton")->click();
    // A window's shortcuts fire only while it is active, so the key must not be sent before the
    // activation has been confirmed.
    popover->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(popover.get()));
    QTest::keyClick(popover->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(abouts, 1);
    EXPECT_EQ(uninstalls, 1);
    // A button's shortcut clicks it a moment later, as a pressed button looks.
    EXPECT_TRUE(processEventsUntil([&] { return quits == 1; })) << "Ctrl+Q is the footer's Quit";
}

TEST_F(WorkPopoverTest, PresetTintFollowsMinutesAndCustomValueIsPassedAsTyped) {
    tab().setMode(SessionMode::duration);
    EXPECT_EQ(tintedPresets(), QStringList{"preset60"});
    QLineEdit *custom = child<QLineEdit>("customMinutes");
    custom->clear();
    // Typed key by key, as a user would. 60.5 equals no preset, so the tint of the 60 minute
    // button has to go.
    QTest::keyClicks(custom, "60.5");
    EXPECT_EQ(tab().minutes(), 60.5);
    EXPECT_TRUE(tintedPresets().isEmpty());

    child<QPushButton>("startButton")->click();
    // Idle alone would not do: it also holds after a refused start. The session must exist and the
    // model be done with it.
    ASSERT_TRUE(processEventsUntil([&] { return model->manualSession().has_value() && !model->isBusy(); }))
        << model->message().value_or("").toStdString();
    const auto deadline = model->manualSession()->deadline();
    ASSERT_TRUE(deadline.has_value());
    // 60.5 minutes are 3,630,000 ms. A start that cut the value to whole minutes would give
    // 3,600,000 and fail here.
    EXPECT_EQ(*deadline - model->manualSession()->startedAt, std::chrono::milliseconds(60'500 * 60));

    // The way back: a preset also overwrites the typed text, as a whole number without decimals.
    child<QPushButton>("preset120")->click();
    EXPECT_EQ(tab().minutes(), 120);
    EXPECT_EQ(tintedPresets(), QStringList{"preset120"});
    EXPECT_EQ(custom->text(), "120");
}

TEST_F(WorkPopoverTest, StartReadsReplaceWhileAManualSessionRunsAlsoBesideRules) {
    WorkPreferences preferences = model->preferences();
    // The charger rule is to hold the computer awake by itself, so that the model is active while
    // no manual session exists. The button's text must follow the manual session, not the
    // activity.
    preferences.triggers = {AwakeTrigger(TriggerKind::charger, QString(), 0, std::nullopt, true)};
    model->setPreferences(preferences);
    test::await(model->startMonitoring());
    test::await(model->setAutomatic(true));
    test::await(model->tick());
    ASSERT_TRUE(model->isActive());
    EXPECT_EQ(child<QPushButton>("startButton")->text(), "Start Session");
    // isVisibleTo tells whether the label would show whenever the popover does, so the answer does
    // not depend on the window being on screen.
    EXPECT_FALSE(child<QLabel>("alsoHeldBy")->isVisibleTo(popover.get())) << "no manual session";

    test::await(model->startSession(SessionMode::indefinite, 60));
    ASSERT_TRUE(model->manualSession().has_value());
    EXPECT_EQ(child<QPushButton>("startButton")->text(), "Replace Session");
    EXPECT_EQ(child<QLabel>("statusCaption")->text(), "ON THE CLOCK");
    EXPECT_EQ(child<QWidget>("statusDot")->accessibleName(), "Session active");
    // Without an active trigger the label would have nothing to name, and the checks below would
    // say nothing about rules and a manual session together.
    ASSERT_FALSE(model->activeTriggers().isEmpty());
    EXPECT_TRUE(child<QLabel>("alsoHeldBy")->isVisibleTo(popover.get()));
    EXPECT_EQ(child<QLabel>("alsoHeldBy")->text(), "Also held by: " + model->activeTriggers().join(", "));
}

// Takes the reasons one at a time, with the button disabled in between, so that each is shown to
// be enough without the other.
TEST_F(WorkPopoverTest, StopAllIsEnabledOnlyWhenSomethingCanBeStopped) {
    QPushButton *stop = child<QPushButton>("stopAllButton");
    EXPECT_FALSE(stop->isEnabled()) << "nothing runs, sleep is normal, automatic is off";

    // Sleep disabled from outside the application: not active, still something to stop.
    fakes.helper->sleepDisabled = true;
    // Only the fake clock moves; nothing really waits. The next assertion makes sure that this
    // tick took in the helper's new value before the button is judged.
    fakes.clock.advance(25s);
    test::await(model->tick());
    ASSERT_EQ(model->systemState(), SleepState::awake);
    ASSERT_FALSE(model->isActive());
    EXPECT_TRUE(stop->isEnabled());

    fakes.helper->sleepDisabled = false;
    fakes.clock.advance(25s);
    test::await(model->tick());
    ASSERT_EQ(model->systemState(), SleepState::normal);
    EXPECT_FALSE(stop->isEnabled());

    WorkPreferences preferences = model->preferences();
    preferences.automaticEnabled = true;
    model->setPreferences(preferences);
    // No tick or await comes before this: setting the preferences must be enough to update the
    // button.
    EXPECT_TRUE(stop->isEnabled());
}

TEST_F(WorkPopoverTest, SetupCardUntilTheHelperIsReadyAndTheMessageOnEveryTab) {
    EXPECT_FALSE(model->helperReady());
    EXPECT_TRUE(child<QWidget>("setupCard")->isVisibleTo(popover.get()));
    test::await(model->startMonitoring());
    ASSERT_TRUE(model->helperReady());
    EXPECT_FALSE(child<QWidget>("setupCard")->isVisibleTo(popover.get()));

    model->setMessage(QStringLiteral("Something to say."));
    // The message is set once and the tab changed three times, so the card has to outlast each
    // change of tab.
    for (int tab : {WorkPopover::settingsTab, WorkPopover::automaticTab, WorkPopover::sessionTab}) {
        popover->setTab(tab);
        auto *card = child<MessageCard>("engineMessage");
        EXPECT_TRUE(card->isVisibleTo(popover.get())) << tab;
        EXPECT_EQ(card->text(), "Something to say.");
        EXPECT_EQ(card->symbol(), "exclamationmark.circle");
    }
    model->setMessage(std::nullopt);
    EXPECT_FALSE(child<MessageCard>("engineMessage")->isVisibleTo(popover.get()));
}

TEST_F(WorkPopoverTest, EngineMessageIsSeenWithoutScrollingAndNothingElseMoves) {
    test::await(model->startMonitoring());
    // The longest tab, scrolled to its top: the message must not land below the fold.
    popover->setTab(WorkPopover::settingsTab);
    auto *scroll = child<QScrollArea>("contentScroll");
    QWidget *content = scroll->widget();
    const auto laidOut = [&] {
        // Laying out can post further events, so several rounds are run before positions are
        // measured.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    };
    laidOut();
    // Only visible labels that wrap are kept: their height depends on their width, so a narrower
    // column shows in their rectangles.
    QList<QLabel *> texts = content->findChildren<QLabel *>();
    texts.removeIf([](QLabel *label) { return !label->isVisible() || !label->wordWrap(); });
    ASSERT_FALSE(texts.isEmpty());
    // The content's size comes first, then each label's place within the content, which scrolling
    // does not alter. Both calls go through the same list of labels, so the results compare entry
    // by entry.
    const auto geometries = [&] {
        std::vector<QRect> rects{QRect(QPoint(), content->size())};
        for (QLabel *label : texts) rects.push_back(QRect(label->mapTo(content, QPoint()), label->size()));
        return rects;
    };
    // Has to be measured before the message is set, or there would be nothing to compare with.
    const std::vector<QRect> before = geometries();

    model->setMessage(QStringLiteral(
        "The helper could not be reached. Check that it is installed and running, then try again; a session "
        "cannot start until it answers."));
    laidOut();
    auto *card = child<MessageCard>("engineMessage");
    ASSERT_TRUE(card->isVisible());
    // Mapped to the popover's coordinates, as the card's own geometry is relative to its parent
    // and could not be compared with the popover or the footer.
    const QRect onPopover(card->mapTo(popover.get(), QPoint()), card->size());
    EXPECT_TRUE(popover->rect().contains(onPopover)) << "seen without scrolling";
    EXPECT_FALSE(scroll->isAncestorOf(card)) << "not part of what scrolls";
    const QRect footer(child<QWidget>("footer")->mapTo(popover.get(), QPoint()), child<QWidget>("footer")->size());
    EXPECT_FALSE(onPopover.intersects(footer));
    EXPECT_EQ(geometries(), before) << "the text column keeps its width and wrapping";
    EXPECT_TRUE(scroll->verticalScrollBar()->isVisible()) << "the tab scrolls now, under the message";
    EXPECT_TRUE(popover->grab().save(QStringLiteral(NOCTURO_SESSION_SCREENSHOT_DIR "/popover-message-card.png")));
}

TEST_F(WorkPopoverTest, EndPickerStartsAtNowAndWritesTheLocalesTime) {
    tab().setMode(SessionMode::until);
    auto *picker = child<QDateTimeEdit>("endPicker");
    fakes.clock.advance(3h);
    // Moving the fake clock notifies nobody here, so the popover is asked to read the time again.
    popover->refresh();
    // Cut to whole seconds, so the comparisons below allow one second of difference.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::seconds>(model->clock().now().time_since_epoch()).count());
    EXPECT_GE(picker->minimumDateTime(), now.addSecs(-1)) << "the minimum follows the clock";
    EXPECT_GE(picker->dateTime(), now.addSecs(-1)) << "an end in the past is moved up to now";
    EXPECT_GE(tab().endDate(), model->clock().now() - 1s);

    const struct {
        const char *locale;
        const char *format;
    } rows[] = {{"en_US", "M/d/yy h:mm AP"}, {"de_DE", "dd.MM.yy HH:mm"}, {"C", "d MMM yyyy HH:mm"}};
    // The locale is passed in, so the result does not depend on the machine's settings.
    for (const auto &row : rows)
        EXPECT_EQ(SessionTab::endPickerFormat(QLocale(QString::fromLatin1(row.locale))).toStdString(), row.format)
            << row.locale;
}

TEST_F(WorkPopoverTest, AClosedPopoverIsRedrawnAsItOpens) {
    popover->hide();
    model->setMessage(QStringLiteral("Said while closed."));
    // A hidden popover leaves its widgets as they were; the text arrives only with show().
    EXPECT_NE(child<MessageCard>("engineMessage")->text(), "Said while closed.");
    popover->show();
    EXPECT_TRUE(child<MessageCard>("engineMessage")->isVisibleTo(popover.get()));
    EXPECT_EQ(child<MessageCard>("engineMessage")->text(), "Said while closed.");
    // Once open again, it must follow the model directly, without another hide and show.
    model->setMessage(std::nullopt);
    EXPECT_FALSE(child<MessageCard>("engineMessage")->isVisibleTo(popover.get()));
}

TEST_F(WorkPopoverTest, DownloadRowShowsTheChosenFileOrFolderAndStartStillAsksTheModel) {
    tab().setMode(SessionMode::download);
    auto *name = child<QLabel>("downloadName");
    EXPECT_EQ(name->property("fullText").toString(), "Choose a file that is downloading");

    // No file chosen: the model answers with its own message.
    child<QPushButton>("startButton")->click();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(model->message().has_value());
    EXPECT_FALSE(model->manualSession().has_value());

    QTemporaryDir folder;
    ASSERT_TRUE(QDir(folder.path()).mkdir("Season 2"));
    // The space would be written %20 in an encoded URL, so the label check below also proves that
    // the plain name is shown.
    const QUrl chosenFolder = QUrl::fromLocalFile(folder.path() + "/Season 2");
    int asked = 0;
    // Replaces the file dialog, which would wait for a user. It refers to this test's local
    // variables, so it may be called only while they exist.
    tab().setDownloadChooser([&](QWidget *) -> std::optional<QUrl> {
        ++asked;
        return chosenFolder;
    });
    child<QPushButton>("chooseDownload")->click();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(tab().downloadURL(), chosenFolder);
    EXPECT_EQ(name->property("fullText").toString(), "Season 2");

    // Cancelled: nothing changes.
    tab().setDownloadChooser([](QWidget *) -> std::optional<QUrl> { return std::nullopt; });
    child<QPushButton>("chooseDownload")->click();
    EXPECT_EQ(tab().downloadURL(), chosenFolder);
}

TEST_F(WorkPopoverTest, OptionRowsWriteThePreferencesAndWaitWhileBusy) {
    auto *screen = child<OptionRow>("keepScreenActive");
    auto *drives = child<OptionRow>("keepDrivesActive");
    EXPECT_EQ(screen->title(), "Keep screen active");
    EXPECT_EQ(screen->detail(), "Prevent normal idle locking");
    EXPECT_EQ(drives->detail(), "Prevent drive idle spin-down during sessions");
    screen->switchButton()->click();
    EXPECT_TRUE(model->preferences().keepScreenActive);
    EXPECT_TRUE(screen->value());

    // Keeps the start unanswered, so the busy state lasts long enough to be looked at. The start
    // runs detached because awaiting it here would block before release() is reached.
    fakes.helper->hold();
    startDetached([m = model.get()]() -> QCoro::Task<void> { co_await m->startSession(SessionMode::indefinite, 60); });
    ASSERT_TRUE(processEventsUntil([&] { return model->isBusy(); }));
    EXPECT_FALSE(screen->isEnabled());
    EXPECT_FALSE(child<QPushButton>("startButton")->isEnabled());
    EXPECT_FALSE(child<QWidget>("footer")->isEnabled());
    EXPECT_FALSE(child<QWidget>("busyIndicator")->isHidden());
    fakes.helper->release();
    // Also lets the detached start finish while the model it uses still exists.
    ASSERT_TRUE(settled());
    EXPECT_TRUE(screen->isEnabled());
    EXPECT_TRUE(child<QWidget>("busyIndicator")->isHidden());
}

// Not an assertion on looks: a picture of the popover in each session kind, in the build tree, to
// be looked at after a change of layout.
TEST_F(WorkPopoverTest, PicturesOfEverySessionKind) {
    const QString folder = QStringLiteral(NOCTURO_SESSION_SCREENSHOT_DIR);
    ASSERT_TRUE(QDir().mkpath(folder));
    // Set so that the message card is part of every picture.
    model->setMessage(QStringLiteral("Enter a duration of at least 1 minute."));
    for (const SessionMode mode : allSessionModes) {
        tab().setMode(mode);
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
        // Named by the mode's numeric value: the mode with value 0 gives session_tab_0.png.
        // Reordering the enum therefore changes which file shows which mode.
        const QString file = folder + "/session_tab_" + QString::number(static_cast<int>(mode)) + ".png";
        EXPECT_TRUE(popover->grab().save(file)) << file.toStdString();
    }
}
