// The small parts of the shell: where the popover opens, the countdown drawn into the tray icon,
// the bundled symbols, and quit signals delivered through the event loop.
#include "harness/await.h"
#include "harness/private_bus.h"
#include "ui/logind_wake.h"
#include "ui/popover_style.h"
#include "ui/popover_window.h"
#include "ui/quit_signals.h"
#include "ui/status_icon.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QTemporaryDir>

#include <QDBusConnection>
#include <QDialog>
#include <QScreen>
#include <QTest>
#include <QDBusMessage>
#include <QImage>

#include <csignal>

using namespace nocturo;
using namespace std::chrono_literals;

namespace {

// Checks the pure helpers by tables of inputs and expected results, and the classes tied to the
// desktop by driving them with real events. Placement is worked out on a fixed 1280 by 800 area;
// icon pictures are judged by their pixels, either through the shared ink helper or by their
// contrast with a panel colour. The plain window, the quit signals and the wake listener need the
// event loop, so those tests act first and then process events until the result shows. The wake
// test also brings its own private system bus with a mocked login service.
const QRect screen(0, 0, 1280, 800);
const QSize size(430, 640);

// One placement case. A null `tray` means the tray item's geometry is unknown, and only then does
// `pointer` count: the rows with a tray rectangle put the pointer at (1, 1) and expect it to have
// no influence.
struct Placement {
    const char *name;
    QRect tray;
    QPoint pointer;
    QPoint expected;
};

class PopoverPlacement : public testing::TestWithParam<Placement> {};

// Ink is any pixel that is not fully transparent, whatever its colour. QRect's bottom() and
// right() are inclusive, hence `<=`: QRect(0, 12, 22, 10) covers rows 12 to 21. The area must lie
// inside the image.
bool hasInk(const QImage &image, const QRect &area) {
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) return true;
    return false;
}

// The desktop list is split at colons and an entry must match as a whole, ignoring case:
// "ubuntu:GNOME" counts by its second entry, while "GNOME-Flashback" does not although it begins
// with GNOME. Both functions must agree on each row.
TEST(StatusIcon, OnlyAGnomeSessionGetsTheMenuEntryForThePopoverAndTheLabel) {
    const struct {
        const char *desktops;
        bool opensMenu;
    } rows[] = {{"GNOME", true},  {"ubuntu:GNOME", true}, {"GNOME-Classic:GNOME", true}, {"gnome", true},
                {"KDE", false},   {"XFCE", false},        {"", false},                   {"GNOME-Flashback", false}};
    for (const auto &row : rows) {
        EXPECT_EQ(trayHostOpensMenuOnClick(QString::fromLatin1(row.desktops)), row.opensMenu) << row.desktops;
        EXPECT_EQ(trayHostShowsLabel(QString::fromLatin1(row.desktops)), row.opensMenu) << row.desktops;
    }
}

}  // namespace

TEST_P(PopoverPlacement, StaysInsideTheAvailableArea) {
    const Placement &row = GetParam();
    const QPoint origin = popoverOrigin(row.tray, row.pointer, screen, size);
    EXPECT_EQ(origin, row.expected);
    // Checked apart from the expected point, so a new row whose expected value itself leaves the
    // screen fails too.
    EXPECT_TRUE(screen.contains(QRect(origin, size)));
}

// The popover is centred on the tray item, then pushed inside the area. For the tray at x 600,
// QRect's integer centre is 611, and 611 - 215 gives 396. At x 1250 the centre 1261 would give
// 1046, which is cut to 1280 - 430 = 850. The bottom panel leaves no room below, so the top is 776
// - 640 = 136.
INSTANTIATE_TEST_SUITE_P(
    Rows, PopoverPlacement,
    testing::Values(Placement{"below the tray item", QRect(600, 0, 24, 24), QPoint(1, 1), QPoint(396, 24)},
                    Placement{"tray item at the right edge", QRect(1250, 0, 24, 24), QPoint(1, 1), QPoint(850, 24)},
                    Placement{"panel at the bottom opens upwards", QRect(600, 776, 24, 24), QPoint(1, 1),
                              QPoint(396, 136)},
                    Placement{"no geometry: at the pointer", QRect(), QPoint(300, 10), QPoint(85, 10)},
                    Placement{"pointer near the bottom right", QRect(), QPoint(1279, 799), QPoint(850, 160)},
                    Placement{"pointer at the left edge", QRect(), QPoint(0, 0), QPoint(0, 0)}),
    [](const testing::TestParamInfo<Placement> &info) {
        std::string name = info.param.name;
        // GoogleTest accepts only letters, digits and underscores here, and the names must be
        // unique: "no geometry: at the pointer" becomes "no_geometry__at_the_pointer". The cast
        // matters because std::isalnum is undefined for negative char values.
        for (char &c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// The popover of a Wayland session: a plain window the compositor places, which goes away as a
// popup would when the focus goes elsewhere, but not for a dialog of its own.
TEST(PopoverWindow, PlainWindowClosesOnEscapeAndWhenAnotherWindowTakesTheFocus) {
    PopoverWindow window(new QWidget);
    const auto now = std::chrono::steady_clock::now();
    // The clock stands still for the whole test, so the later question whether the window was just
    // closed does not depend on how long the waits for focus take.
    window.setClock([now] { return now; });
    window.setPlainWindow(true);
    EXPECT_EQ(window.windowType(), Qt::Window);
    EXPECT_FALSE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowTitleHint);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Nocturo"));
    // The same after the tray comes and goes.
    window.setTrayAvailable(false);
    // In the other mode a change of tray availability decides the window type; the plain window
    // setting has to outlast it.
    window.setTrayAvailable(true);
    EXPECT_EQ(window.windowType(), Qt::Window);

    window.showAt(QRect(10, 10, 22, 22));
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const QRect available = window.screen()->availableGeometry();
    // Only the size is checked, not the position, since placing a plain window is the compositor's
    // business.
    EXPECT_LE(window.width(), available.width());
    EXPECT_LE(window.height(), available.height());

    // The popover is the dialog's parent, which is what marks it as a dialog of its own. The extra
    // processEvents below gives a hide that was merely queued the chance to happen before
    // visibility is checked.
    QDialog dialog(&window);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.isVisible());
    dialog.hide();

    // The popover must hold the focus again first, so that the loss which follows goes straight
    // from it to a window without a parent.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_TRUE(test::processEventsUntil([&] { return !window.isVisible(); }));
    // Had the focus gone to the panel, its activation now would be the click that closed it.
    EXPECT_TRUE(window.justClosedByPress());

    // A null rectangle stands for an unknown tray position; the window must still open. Escape is
    // then checked without processing further events, so it has to hide the window within the key
    // press itself.
    window.showAt(QRect());
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
}

TEST(StatusIcon, CountdownTextDrawnIntoTheIconToldInTheTooltipAndWrittenBesideIt) {
    struct Row {
        const char *countdown;
        const char *icon;
        const char *toolTip;
        const char *label;
    };
    // Units are cut off, not rounded: 59:59 is "59m". The icon has room for three characters, so
    // 99 hours stay "99h" but 168 hours become 168 / 24 = "7d". The label keeps seconds only below
    // one minute. The first row's leading space must be tolerated by all three functions.
    for (const Row &row : std::initializer_list<Row>{{" 0:42", "42s", "42 s left", "0:42"},
                                                     {"0:00", "0s", "0 s left", "0:00"},
                                                     {"1:00", "1m", "1 min left", "1m"},
                                                     {"59:59", "59m", "59 min left", "59m"},
                                                     {"1:00:00", "1h", "1 h 00 min left", "1h 00m"},
                                                     {"1:05:09", "1h", "1 h 05 min left", "1h 05m"},
                                                     {"99:59:59", "99h", "99 h 59 min left", "99h 59m"},
                                                     {"168:00:00", "7d", "168 h 00 min left", "168h 00m"}}) {
        EXPECT_EQ(iconCountdownText(row.countdown), row.icon) << row.countdown;
        EXPECT_LE(iconCountdownText(row.countdown).size(), 3) << row.countdown;
        EXPECT_EQ(toolTipCountdownText(row.countdown), row.toolTip) << row.countdown;
        EXPECT_EQ(labelCountdownText(row.countdown), row.label) << row.countdown;
    }
    // The guide text keeps the label's shape and turns each digit into 0.
    EXPECT_EQ(labelGuideText("1h 05m"), "0h 00m");
    EXPECT_EQ(labelGuideText("0:42"), "0:00");
    // 1 × 3600 + 5 × 60 + 9 = 3909. Text that is no countdown gives nullopt, not zero, which would
    // mean time has run out.
    EXPECT_EQ(countdownSeconds("1:05:09"), 3909);
    EXPECT_EQ(countdownSeconds("soon"), std::nullopt);

    const QImage plain = statusIconImage("pill", std::nullopt, 22);
    const QImage counting = statusIconImage("pill.fill", QStringLiteral("0:42"), 22);
    ASSERT_EQ(counting.size(), QSize(22, 22));
    // The time fills the lower half; without one that half of the plain pill is mostly the symbol.
    EXPECT_TRUE(hasInk(counting, QRect(0, 12, 22, 10)));
    EXPECT_NE(plain, counting);
    EXPECT_FALSE(hasInk(statusIconImage("pill", std::nullopt, 22), QRect(0, 0, 2, 2))) << "the corners stay clear";
}

TEST(StatusIcon, NamesItsSymbolicThemeIconOnlyWhereInstalledAndWithoutACountdown) {
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    const QByteArray oldHome = qgetenv("XDG_DATA_HOME");
    // Points the icon lookup at an empty folder. The checks for the uninstalled case must come
    // before the files are written below.
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    EXPECT_EQ(statusIcon("pill", std::nullopt).name(), "") << "not installed: the drawn picture alone";
    EXPECT_EQ(symbolicIconThemePath("local.plenor.Nocturo-symbolic"), "");

    QDir().mkpath(data.path() + "/icons/hicolor/symbolic/apps");
    for (const char *name : {"local.plenor.Nocturo-symbolic", "local.plenor.Nocturo-active-symbolic"}) {
        QFile svg(data.path() + "/icons/hicolor/symbolic/apps/" + name + ".svg");
        ASSERT_TRUE(svg.open(QIODevice::WriteOnly));
        // The file draws nothing, so when the pixels are compared further down, a picture taken
        // from the theme could not pass for the drawn one.
        svg.write("<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    }
    const QIcon idle = statusIcon("pill", std::nullopt);
    EXPECT_EQ(idle.name(), "local.plenor.Nocturo-symbolic");
    EXPECT_EQ(symbolicIconThemePath(idle.name()), data.path() + "/icons") << "the theme folder, for the panel";
    EXPECT_EQ(statusIcon("pill.fill", std::nullopt).name(), "local.plenor.Nocturo-active-symbolic");
    // QImage's comparison also looks at the pixel format, so both sides must be in the same one.
    EXPECT_EQ(idle.pixmap(22).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
              statusIconImage("pill", std::nullopt, 22))
        << "the pixels are still the drawn picture";
    EXPECT_EQ(statusIcon("pill.fill", QStringLiteral("0:42")).name(), "") << "a countdown exists only in the picture";
    // The environment belongs to the whole process, so the former value is put back for the tests
    // that follow.
    qputenv("XDG_DATA_HOME", oldHome);
}

TEST(StatusIcon, TheGlyphStandsOutFromLightAndDarkPanels) {
    // The drawn picture as an XEmbed tray shows it: over the panel's own colour. Measured as the
    // pixels whose lightness is far from the panel's, at the two sizes panels use most.
    struct Panel {
        const char *name;
        QColor colour;
    };
    for (const Panel &panel : {Panel{"light", QColor("#f2f2f2")}, Panel{"dark", QColor("#2b2b2b")}}) {
        for (const int size : {16, 22}) {
            for (const auto &[symbol, countdown] :
                 std::initializer_list<std::pair<QString, std::optional<QString>>>{
                     {"pill", std::nullopt}, {"pill.fill", std::nullopt}, {"pill.fill", QStringLiteral("59:00")}}) {
                QImage shown(size, size, QImage::Format_ARGB32_Premultiplied);
                shown.fill(panel.colour);
                QPainter painter(&shown);
                painter.drawImage(0, 0, statusIconImage(symbol, countdown, size));
                painter.end();
                int standing = 0;
                for (int y = 0; y < size; ++y)
                    for (int x = 0; x < size; ++x)
                        if (std::abs(QColor(shown.pixel(x, y)).lightnessF() - panel.colour.lightnessF()) > 0.35)
                            ++standing;
                // At least an eighth of the picture must stand out: 32 of 256 pixels at 16 px, 60
                // of 484 at 22 px. With the 0.35 threshold, a pixel on the light panel (lightness
                // about 0.95) counts below about 0.60, and on the dark one (about 0.17) above
                // about 0.52.
                EXPECT_GE(standing, size * size / 8)
                    << panel.name << " panel, " << size << " px, " << symbol.toStdString() << " "
                    << countdown.value_or("").toStdString();
                // Enlarged eight times for viewing, 22 px becoming 176; the assertions do not
                // depend on these files.
                shown.scaled(size * 8, size * 8).save(QStringLiteral(NOCTURO_UI_OUTPUT_DIR "/tray-icon-%1-%2-%3%4.png")
                                                          .arg(panel.name)
                                                          .arg(size)
                                                          .arg(symbol)
                                                          .arg(countdown ? QStringLiteral("-countdown") : QString()));
            }
        }
    }
}

TEST(StatusIcon, CachedCharactersNeverShowAnEarlierCountdown) {
    // The characters are drawn from a cache: each second's picture must still be its own.
    for (const int size : {16, 22, 64}) {
        const QImage first = statusIconImage("pill.fill", QStringLiteral("0:42"), size);
        const QImage next = statusIconImage("pill.fill", QStringLiteral("0:41"), size);
        EXPECT_NE(first, next) << size;
        // Drawn again after another countdown, the picture must be identical, so reused characters
        // leave no trace. "2:42" shares its last characters with "0:42" and must still look
        // different.
        EXPECT_EQ(statusIconImage("pill.fill", QStringLiteral("0:42"), size), first) << size;
        EXPECT_NE(statusIconImage("pill.fill", QStringLiteral("2:42"), size), first) << size;
    }
}

TEST(Symbols, EveryNamedSymbolIsBundled) {
    for (const char *name : {"pill", "pill.fill", "pills.fill", "exclamationmark.circle", "sun.max.fill", "moon.zzz",
                             "display", "externaldrive", "arrow.down.document"}) {
        EXPECT_TRUE(hasSymbol(name)) << name;
        const QPixmap pixmap = symbolPixmap(name, workPurple(), 16);
        ASSERT_FALSE(pixmap.isNull()) << name;
        EXPECT_TRUE(hasInk(pixmap.toImage(), QRect(0, 0, 16, 16))) << name;
    }
    // An unknown name gives a null pixmap, not a substitute picture.
    EXPECT_FALSE(hasSymbol("no.such.symbol"));
    EXPECT_TRUE(symbolPixmap("no.such.symbol", workPurple(), 16).isNull());
    EXPECT_EQ(workPurple(), QColor::fromRgbF(0.48f, 0.35f, 0.79f, 1.0f));
}

TEST(QuitSignals, EachSignalArrivesInTheEventLoop) {
    QuitSignals quitSignals;
    // This has to stop the test on failure: without handlers, the default action of the signals
    // raised below would end the test process.
    ASSERT_TRUE(quitSignals.isInstalled());
    std::vector<int> received;
    QObject::connect(&quitSignals, &QuitSignals::quitRequested, [&](int number) { received.push_back(number); });
    // All three are raised before the event loop runs again, so they queue up together; each must
    // arrive once and in the order raised.
    for (int number : {SIGTERM, SIGINT, SIGHUP}) ::raise(number);
    EXPECT_TRUE(nocturo::test::processEventsUntil([&] { return received.size() == 3; }));
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
}

TEST(LogindWake, OnlyTheEndOfSleepCountsAsWaking) {
    nocturo::test::PrivateBus system(
        nocturo::test::PrivateBusOptions{.kind = nocturo::test::BusKind::system, .exportAddress = false});
    ASSERT_EQ(system.start(), "");
    ASSERT_EQ(system.startMock({"--system", "--template", "logind"}, "org.freedesktop.login1"), "");
    const QDBusConnection bus =
        QDBusConnection::connectToBus(QString::fromStdString(system.address()), QStringLiteral("wake-test"));
    // The listener must be subscribed before anything is emitted, because D-Bus does not replay
    // signals to late subscribers.
    LogindWake wake(bus);
    ASSERT_TRUE(wake.isListening());
    int woke = 0;
    QObject::connect(&wake, &LogindWake::woke, [&] { ++woke; });
    // Asks the mock to send logind's signal. Its boolean is true just before sleep and false after
    // it. The blocking call returns true only for a proper reply, so a failed emission stops the
    // test instead of looking like silence.
    const auto emitPrepareForSleep = [&](bool starting) {
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                           "org.freedesktop.DBus.Mock", "EmitSignal");
        call << QStringLiteral("org.freedesktop.login1.Manager") << QStringLiteral("PrepareForSleep")
             << QStringLiteral("b") << QVariantList{starting};
        return bus.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
    };
    ASSERT_TRUE(emitPrepareForSleep(true));
    ASSERT_TRUE(emitPrepareForSleep(false));
    EXPECT_TRUE(nocturo::test::processEventsUntil([&] { return woke >= 1; }));
    // The wait above ends at the first wake-up; this extra time lets a wrongly counted second one
    // arrive before the exact count is checked.
    nocturo::test::processEventsFor(50ms);
    EXPECT_EQ(woke, 1) << "going to sleep is not waking";
}
