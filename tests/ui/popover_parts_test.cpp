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

const QRect screen(0, 0, 1280, 800);
const QSize size(430, 640);

struct Placement {
    const char *name;
    QRect tray;
    QPoint pointer;
    QPoint expected;
};

class PopoverPlacement : public testing::TestWithParam<Placement> {};

bool hasInk(const QImage &image, const QRect &area) {
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) return true;
    return false;
}

}  // namespace

TEST_P(PopoverPlacement, StaysInsideTheAvailableArea) {
    const Placement &row = GetParam();
    const QPoint origin = popoverOrigin(row.tray, row.pointer, screen, size);
    EXPECT_EQ(origin, row.expected);
    EXPECT_TRUE(screen.contains(QRect(origin, size)));
}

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
        for (char &c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// The popover of a Wayland session: a plain window the compositor places, which goes away as a
// popup would when the focus goes elsewhere, but not for a dialog of its own.
TEST(PopoverWindow, PlainWindowClosesOnEscapeAndWhenAnotherWindowTakesTheFocus) {
    PopoverWindow window(new QWidget);
    const auto now = std::chrono::steady_clock::now();
    window.setClock([now] { return now; });
    window.setPlainWindow(true);
    EXPECT_EQ(window.windowType(), Qt::Window);
    EXPECT_FALSE(window.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(window.windowFlags() & Qt::WindowTitleHint);
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Nocturo"));
    // The same after the tray comes and goes.
    window.setTrayAvailable(false);
    window.setTrayAvailable(true);
    EXPECT_EQ(window.windowType(), Qt::Window);

    window.showAt(QRect(10, 10, 22, 22));
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const QRect available = window.screen()->availableGeometry();
    EXPECT_LE(window.width(), available.width());
    EXPECT_LE(window.height(), available.height());

    QDialog dialog(&window);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.isVisible());
    dialog.hide();

    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_TRUE(test::processEventsUntil([&] { return !window.isVisible(); }));
    // Had the focus gone to the panel, its activation now would be the click that closed it.
    EXPECT_TRUE(window.justClosedByPress());

    window.showAt(QRect());
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
}

TEST(StatusIcon, CountdownTextDrawnIntoTheIcon) {
    EXPECT_EQ(iconCountdownText(" 0:42"), "0:42");
    EXPECT_EQ(iconCountdownText("59:59"), "59:59");
    EXPECT_EQ(iconCountdownText("1:05:09"), "1h05");

    const QImage plain = statusIconImage("pill", std::nullopt, 22);
    const QImage counting = statusIconImage("pill.fill", QStringLiteral("0:42"), 22);
    ASSERT_EQ(counting.size(), QSize(22, 22));
    // The time fills the lower half; without one that half of the plain pill is mostly the symbol.
    EXPECT_TRUE(hasInk(counting, QRect(0, 12, 22, 10)));
    EXPECT_NE(plain, counting);
    EXPECT_FALSE(hasInk(statusIconImage("pill", std::nullopt, 22), QRect(0, 0, 2, 2))) << "the corners stay clear";
}

TEST(StatusIcon, CachedCharactersNeverShowAnEarlierCountdown) {
    // The characters are drawn from a cache: each second's picture must still be its own.
    for (const int size : {16, 22, 64}) {
        const QImage first = statusIconImage("pill.fill", QStringLiteral("0:42"), size);
        const QImage next = statusIconImage("pill.fill", QStringLiteral("0:41"), size);
        EXPECT_NE(first, next) << size;
        EXPECT_EQ(statusIconImage("pill.fill", QStringLiteral("0:42"), size), first) << size;
        EXPECT_NE(statusIconImage("pill.fill", QStringLiteral("1:42"), size), first) << size;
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
    EXPECT_FALSE(hasSymbol("no.such.symbol"));
    EXPECT_TRUE(symbolPixmap("no.such.symbol", workPurple(), 16).isNull());
    EXPECT_EQ(workPurple(), QColor::fromRgbF(0.48f, 0.35f, 0.79f, 1.0f));
}

TEST(QuitSignals, EachSignalArrivesInTheEventLoop) {
    QuitSignals quitSignals;
    ASSERT_TRUE(quitSignals.isInstalled());
    std::vector<int> received;
    QObject::connect(&quitSignals, &QuitSignals::quitRequested, [&](int number) { received.push_back(number); });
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
    LogindWake wake(bus);
    ASSERT_TRUE(wake.isListening());
    int woke = 0;
    QObject::connect(&wake, &LogindWake::woke, [&] { ++woke; });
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
    nocturo::test::processEventsFor(50ms);
    EXPECT_EQ(woke, 1) << "going to sleep is not waking";
}
