// The popover as real panels and small screens meet it: the click that closes it, the height it
// may take. (The offscreen screen is 1024 × 600, smaller than the
// popover's own height: a netbook's.)
#include "session/session_model.h"
#include "support/detached.h"
#include "ui/popover_style.h"
#include "ui/popover_window.h"
#include "ui/session_tab.h"
#include "ui/ui_fixture.h"
#include "ui/work_popover.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

using namespace nocturo;
using namespace nocturo::test;
using namespace std::chrono_literals;

namespace {

// Chosen before the test main creates the application object.
const bool smallScreen = [] {
    setenv("QT_QPA_PLATFORM", "offscreen:configfile=" NOCTURO_SMALL_SCREEN_CONFIG, 1);
    return true;
}();

class PopoverOnPanels : public DelegateFixture {
protected:
    void SetUp() override {
        QDir().mkpath(QStringLiteral(NOCTURO_SESSION_SCREENSHOT_DIR));
        delegate = makeDelegate();
        // The offscreen platform has no tray: the popover is made the popup it is beside a panel.
        window().setTrayAvailable(true);
        delegate->showPopover();
        ASSERT_TRUE(delegate->isPopoverShown());
        window().setClock([this] { return now; });
    }

    PopoverWindow &window() const { return *delegate->popoverWindow(); }
    template <typename T>
    T *child(const char *name) const {
        T *found = window().findChild<T *>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    // Where a widget sits in the popover's window.
    QRect inWindow(const QWidget *widget) const {
        return QRect(widget->mapTo(&window(), QPoint(0, 0)), widget->size());
    }

    std::unique_ptr<AppDelegate> delegate;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

}  // namespace

TEST_F(PopoverOnPanels, ClickOnTheIconWhileOpenClosesItAndTheReleaseDoesNotReopenIt) {
    // The press lands outside the popup (on the panel's icon) and closes it; the panel then
    // reports the same click as an activation.
    ASSERT_TRUE(window().trayAvailable());
    QTest::mousePress(&window(), Qt::LeftButton, {}, QPoint(-20, -10));
    ASSERT_FALSE(delegate->isPopoverShown());
    now += 150ms;
    delegate->statusClicked();
    EXPECT_FALSE(delegate->isPopoverShown()) << "the same click";

    // A later click is a new one.
    now += 1s;
    delegate->statusClicked();
    EXPECT_TRUE(delegate->isPopoverShown());
    // Closed another way (Escape), the next activation opens it at once.
    QTest::keyClick(&window(), Qt::Key_Escape);
    ASSERT_FALSE(delegate->isPopoverShown());
    delegate->statusClicked();
    EXPECT_TRUE(delegate->isPopoverShown());
}

TEST_F(PopoverOnPanels, NeverTallerThanTheAvailableAreaAndTheFooterStaysOnScreen) {
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_LT(available.height(), popoverHeight) << "this test needs a screen smaller than the popover";
    EXPECT_EQ(window().height(), available.height());
    EXPECT_TRUE(available.contains(window().geometry()));
    for (const char *name : {"aboutButton", "uninstallButton", "quitButton"}) {
        const QWidget *button = child<QPushButton>(name);
        EXPECT_TRUE(window().rect().contains(inWindow(button))) << name;
        EXPECT_TRUE(button->isVisible()) << name;
    }
    // The scrolling area gave up the difference: the longest tab scrolls to its end.
    delegate->popover()->setTab(WorkPopover::settingsTab);
    const auto *scroll = child<QScrollArea>("contentScroll");
    EXPECT_TRUE(processEventsUntil([&] { return scroll->viewport()->height() < scroll->widget()->height(); }));
    EXPECT_TRUE(window().grab().save(QStringLiteral(NOCTURO_SESSION_SCREENSHOT_DIR "/popover-small-screen.png")));
}

TEST_F(PopoverOnPanels, BackgroundRenewalKeepsTheFocusedControlAndTheUsersCommandWaitsForIt) {
    SessionModel &model = delegate->model();
    test::await(model.startSession(SessionMode::indefinite, 60));
    ASSERT_TRUE(model.isActive());
    // Where a keyboard user stands: the screen option's switch.
    auto *screenSwitch = child<OptionRow>("keepScreenActive")->switchButton();
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    screenSwitch->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(window().focusWidget(), screenSwitch);

    // The renewal every 20 seconds, held by hand.
    fakes.helper->hold();
    fakes.clock.advance(20s);
    startDetached([&model]() -> QCoro::Task<void> { co_await model.tick(); });
    ASSERT_TRUE(processEventsUntil([&] { return fakes.helper->pending() > 0; }));
    ASSERT_TRUE(model.isBusy());
    delegate->popover()->refresh();
    EXPECT_TRUE(screenSwitch->isEnabled());
    EXPECT_EQ(window().focusWidget(), screenSwitch) << "the focus stays where it was";
    EXPECT_TRUE(window().grab().save(QStringLiteral(NOCTURO_SESSION_SCREENSHOT_DIR "/popover-focus-during-renewal.png")));

    // Stop All from the menu now is not refused: it is made once the renewal is done.
    delegate->stopAll();
    EXPECT_EQ(model.message(), std::nullopt);
    fakes.helper->release();
    EXPECT_TRUE(processEventsUntil([&] { return !model.isActive() && !model.isBusy(); }));
    EXPECT_EQ(model.message(), std::nullopt);
}

namespace {

// Every interface below `root`, depth first, as a screen reader walks the tree.
void walk(QAccessibleInterface *root, std::vector<QAccessibleInterface *> &out) {
    if (!root) return;
    out.push_back(root);
    for (int i = 0; i < root->childCount(); ++i) walk(root->child(i), out);
}

}  // namespace

TEST_F(PopoverOnPanels, AScreenReaderReachesThePopoverAndReadsEachControlByNameAndRole) {
    QAccessibleInterface *application = QAccessible::queryAccessibleInterface(qApp);
    ASSERT_NE(application, nullptr);
    QAccessibleInterface *popup = QAccessible::queryAccessibleInterface(&window());
    ASSERT_GE(application->indexOfChild(popup), 0) << "the open popup is one of the application's windows";
    EXPECT_EQ(application->child(application->indexOfChild(popup)), popup);

    std::vector<QAccessibleInterface *> tree;
    walk(popup, tree);
    const auto find = [&](QObject *object) -> QAccessibleInterface * {
        for (QAccessibleInterface *node : tree)
            if (node->object() == object) return node;
        return nullptr;
    };

    // The tabs are tabs, named by their titles, the shown one selected.
    for (int i = 0; i < 3; ++i) {
        QAccessibleInterface *tab = find(child<QPushButton>(qPrintable(QStringLiteral("tab%1").arg(i))));
        ASSERT_NE(tab, nullptr) << i;
        EXPECT_EQ(tab->role(), QAccessible::PageTab) << i;
        EXPECT_EQ(tab->state().selected, i == 0) << i;
    }
    EXPECT_EQ(find(child<QPushButton>("tab1"))->text(QAccessible::Name), "Automatic");
    // The session type picker is labelled "Session type" (Qt names a picker by its value).
    QAccessibleInterface *picker = find(child<QComboBox>("modePicker"));
    ASSERT_NE(picker, nullptr);
    const auto labels = picker->relations(QAccessible::Label);
    ASSERT_EQ(labels.size(), 1);
    EXPECT_EQ(labels.front().first->text(QAccessible::Name), "Session type");
    // The scroll area is no tab stop; the status title is there to read.
    EXPECT_EQ(child<QScrollArea>("contentScroll")->focusPolicy(), Qt::NoFocus);
    QAccessibleInterface *title = find(child<QLabel>("statusTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(QAccessible::Name), delegate->model().title());
    // Every focusable control has a name.
    for (QAccessibleInterface *node : tree) {
        auto *widget = qobject_cast<QWidget *>(node->object());
        if (!widget || !widget->isVisible() || widget->focusPolicy() == Qt::NoFocus) continue;
        const bool named = !node->text(QAccessible::Name).isEmpty() || !node->relations(QAccessible::Label).isEmpty();
        EXPECT_TRUE(named) << widget->metaObject()->className() << " " << widget->objectName().toStdString();
    }
}

TEST(PopoverText, SizesFollowTheDesktopFont) {
    const QFont desktop = QApplication::font();
    ASSERT_EQ(desktop.pointSizeF(), 9.0) << "the sizes are the design's at the usual desktop font";
    EXPECT_EQ(popoverFont(12).pixelSize(), 12);
    QFont larger = desktop;
    larger.setPointSizeF(13.5);
    QApplication::setFont(larger);
    EXPECT_EQ(popoverFont(12).pixelSize(), 18);
    EXPECT_EQ(scaledTextSize(22), 33);
    QApplication::setFont(desktop);
}

// A light/dark change while the program runs: the texts in the secondary colour, the style sheets
// built from the palette and the background all take the new palette, and go back with it.
TEST_F(PopoverOnPanels, LightDarkChangeRecolours) {
    const QPalette light = QApplication::palette();
    QPalette dark = light;
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        dark.setColor(group, QPalette::Window, QColor(0x24, 0x24, 0x28));
        dark.setColor(group, QPalette::Base, QColor(0x2e, 0x2e, 0x33));
        dark.setColor(group, QPalette::Button, QColor(0x33, 0x33, 0x38));
        for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            dark.setColor(group, role, group == QPalette::Disabled ? QColor(0x80, 0x80, 0x86) : QColor(0xf2, 0xf2, 0xf2));
    }
    ASSERT_NE(light.color(QPalette::WindowText), dark.color(QPalette::WindowText));

    QLabel *tagline = nullptr;
    for (auto *label : window().findChildren<QLabel *>())
        if (label->text() == QStringLiteral("One more render. Then we sleep.")) tagline = label;
    ASSERT_NE(tagline, nullptr);
    auto *quit = child<QPushButton>("quitButton");
    auto *tabs = child<QFrame>("tabSwitch");
    const auto follows = [&](const QPalette &palette, const char *which) {
        SCOPED_TRACE(which);
        QColor secondary = palette.color(QPalette::Active, QPalette::WindowText);
        secondary.setAlphaF(0.55f);
        EXPECT_EQ(tagline->palette().color(QPalette::WindowText), secondary);
        EXPECT_TRUE(quit->styleSheet().contains(cssColor(secondary))) << quit->styleSheet().toStdString();
        EXPECT_TRUE(tabs->styleSheet().contains(cssColor(secondary, 0.22))) << tabs->styleSheet().toStdString();
        const QImage shown = window().grab().toImage();
        const QColor corner = shown.pixelColor(shown.width() - 3, shown.height() / 2);
        EXPECT_EQ(corner.lightness() < 128, palette.color(QPalette::Window).lightness() < 128)
            << corner.name().toStdString();
        EXPECT_TRUE(shown.save(QStringLiteral(NOCTURO_SESSION_SCREENSHOT_DIR "/popover-%1.png").arg(which)));
    };
    follows(light, "light");
    // The change reaches the widgets as posted events, as it does from the desktop's theme.
    QApplication::setPalette(dark);
    QCoreApplication::processEvents();
    follows(dark, "dark");
    QApplication::setPalette(light);
    QCoreApplication::processEvents();
    follows(light, "light-again");
}
