// The tray item's signals per minute during a timed session, as the panel receives them: every
// NewIcon, NewToolTip, XAyatanaNewLabel (and any other signal of the item or its menu) makes the
// panel read the item again and redraw it. The built application runs as `nobody` under Xvfb
// with a private session bus, the stand-in watcher and the real helper, once as in a GNOME session
// (the countdown is the label beside the icon) and once elsewhere (the countdown is in the icon
// and the tooltip), a 30-minute session started with nocturoctl.
//
//   tray_signals_bench              two 60-second windows per desktop
//   tray_signals_bench --window 20  shorter windows
//   tray_signals_bench --smoke      one 3-second window: proves the counting works (CTest)
//
// Run as root (the helper runs in a private mount namespace). Goal: at most 2 a minute.

#include "harness/as_user.h"
#include "harness/await.h"
#include "harness/desktop_session.h"
#include "harness/live_helper.h"
#include "harness/status_notifier_view.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace nocturo::test;
using namespace std::chrono_literals;

class Counter : public QObject {
    Q_OBJECT
public:
    std::map<QString, int> counts;
    int total = 0;
public slots:
    void received(const QDBusMessage &message) {
        ++counts[message.member()];
        ++total;
    }
};

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

struct Figures {
    double perMinute = 0;
    std::string detail;
};

// One desktop's run; an empty detail and a message on failure.
std::optional<Figures> measure(const char *desktops, std::chrono::milliseconds window, int windows,
                               std::string &failure) {
    LiveHelper helper(nobodyUid());
    if (!helper.start()) return failure = "the helper did not start: " + helper.standardError(), std::nullopt;
    DesktopSession desktop;
    if (const std::string why = desktop.start(); !why.empty()) return failure = why, std::nullopt;
    auto app = desktop.launch({}, {std::string("XDG_CURRENT_DESKTOP=") + desktops});
    if (!app) return failure = "nocturo did not start", std::nullopt;
    StatusNotifierView tray = StatusNotifierView::onBus(desktop.bus().address());
    if (!tray.waitForItem() || !tray.waitForEnabledEntry(QStringLiteral("Stay Awake for 1 Hour")))
        return failure = "no tray item: " + app->output(), std::nullopt;
    const std::string control = std::string(NOCTURO_STAGE_DIR) + "/bin/nocturoctl";
    if (desktop.runAsUser({control, "start session for minutes 30"}).exitStatus != 0 ||
        !waitFor([] { return LiveHelper::sleepDisabled() == true; }))
        return failure = "the timed session did not start: " + app->output(), std::nullopt;
    // The session's start itself is news: counted from a settled item on.
    processEventsFor(2s);

    Counter counter;
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(desktop.bus().address()),
                                                        QStringLiteral("tray-signals-%1").arg(QLatin1String(desktops)));
    for (const auto &[path, interface] : {std::pair{tray.path(), QStringLiteral("org.kde.StatusNotifierItem")},
                                          std::pair{QStringLiteral("/MenuBar"), QStringLiteral("com.canonical.dbusmenu")}})
        bus.connect(tray.service(), path, interface, QString(), &counter, SLOT(received(QDBusMessage)));
    std::vector<double> perWindow;
    for (int i = 0; i < windows; ++i) {
        const int before = counter.total;
        processEventsFor(window);
        perWindow.push_back((counter.total - before) * 60000.0 / double(window.count()));
    }
    std::sort(perWindow.begin(), perWindow.end());
    Figures figures{perWindow[perWindow.size() / 2], {}};
    for (const auto &[name, count] : counter.counts) figures.detail += name.toStdString() + " " + std::to_string(count) + "; ";
    desktop.runAsUser({control, "stop", "session"});
    app->signal(SIGTERM);
    app->waitForExit(20s);
    return figures;
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    std::chrono::milliseconds window = 60s;
    int windows = 2;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            window = 3s;
            windows = 1;
        } else if (std::strcmp(argv[i], "--window") == 0 && i + 1 < argc) {
            window = std::chrono::seconds(std::atoi(argv[++i]));
        }
    }
    if (geteuid() != 0) return std::fputs("tray_signals_bench: run as root\n", stderr), 1;
    if (const std::string why = LiveHelper::prepareInstallation(); !why.empty())
        return std::fprintf(stderr, "tray_signals_bench: %s\n", why.c_str()), 1;
    std::printf("tray signals per minute during a 30-minute session (median of %d windows of %lld s)\n", windows,
                static_cast<long long>(window.count() / 1000));
    bool met = true;
    for (const char *desktops : {"GNOME", "KDE"}) {
        std::string failure;
        const std::optional<Figures> figures = measure(desktops, window, windows, failure);
        if (!figures) return std::fprintf(stderr, "tray_signals_bench: %s: %s\n", desktops, failure.c_str()), 1;
        met = met && figures->perMinute <= 2.0;
        std::printf("  %-6s %5.1f a minute (goal <= 2): %s  %s\n", desktops, figures->perMinute,
                    figures->perMinute <= 2.0 ? "met" : "MISSED", figures->detail.c_str());
    }
    // A 3-second window cannot tell a rate; the smoke run proves only that the counting works.
    return met || windows == 1 ? 0 : 2;
}

#include "tray_signals_bench.moc"
