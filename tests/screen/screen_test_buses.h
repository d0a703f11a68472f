#pragma once

// Private session and system buses for one test process (harness/private_bus.h), with fake
// services on them and Qt's connections pointed at them. Everything started here is ended when the
// object goes (and by the kernel if the test process dies first).

#include "harness/private_bus.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <functional>
#include <memory>
#include <string>

namespace nocturo::test {

inline const QString mockInterface = QStringLiteral("org.freedesktop.DBus.Mock");

// Watches, through dbus-monitor, the match rules one connection adds to and removes from its bus.
class MatchRuleMonitor {
public:
    MatchRuleMonitor() = default;
    ~MatchRuleMonitor();
    MatchRuleMonitor(const MatchRuleMonitor &) = delete;
    MatchRuleMonitor &operator=(const MatchRuleMonitor &) = delete;

    // Starts watching; returns "" or what went wrong.
    QString start(bool systemBus);
    // Waits until everything this process's connection sent so far has been seen.
    bool catchUp();
    // Rules added and removed by this process's connection since the last call.
    QStringList takeAdded();
    QStringList takeRemoved();

private:
    void read();

    bool systemBus = false;
    std::unique_ptr<QProcess> process;
    QByteArray pending;
    QString lastMember;
    QStringList added;
    QStringList removed;
    int probes = 0;
};

class ScreenTestBuses {
public:
    ScreenTestBuses() = default;
    ~ScreenTestBuses();
    ScreenTestBuses(const ScreenTestBuses &) = delete;
    ScreenTestBuses &operator=(const ScreenTestBuses &) = delete;

    // Starts both buses and points this process at them. Call before anything connects to a bus;
    // returns "" or what went wrong.
    QString start();

    // Starts python3-dbusmock with these arguments and waits until it owns `name`; returns "" or
    // what went wrong.
    QString startMock(const QStringList &arguments, const QString &name, bool onSystemBus);
    // A mock of logind with one session "c2" that is active, online and unlocked; ".../session/auto"
    // resolves to it. Parameters as tests/fakes/fake_screen_logind.py takes them; with a log file,
    // the mock writes there every call it gets, property reads included.
    QString startLogind(const QString &parametersJson = QStringLiteral("{}"), const QString &logFile = {});
    // The fake freedesktop screen saver (tests/fakes/fake_screen_saver.py) with these parameters.
    QString startScreenSaver(const QString &parametersJson);
    // The stand-in XDG desktop portal (tests/fakes/fake_desktop_portal.py) with these options; it
    // writes every call it gets to `logFile` as a JSON line.
    QString startPortal(const QStringList &options, const QString &logFile);
    // A virtual X server; DISPLAY points at it afterwards. Returns "" or what went wrong.
    QString startXServer();

    // The session bus's folder of activation files (*.service), empty at the start.
    QString activationFolder() const { return activationFiles.path(); }

    static QDBusMessage call(bool systemBus, const QString &service, const QString &path, const QString &interface,
                             const QString &method, const QList<QVariant> &arguments = {});
    // The arguments of every call of `method` the mock recorded, oldest first.
    static QList<QList<QVariant>> mockCalls(bool systemBus, const QString &service, const QString &path,
                                            const QString &method);

    static inline const QString sessionPath = QStringLiteral("/org/freedesktop/login1/session/c2");

private:
    // Runs `launch` and waits, with the event loop going, until `name` is owned.
    QString startNamed(const QString &name, bool onSystemBus,
                       const std::function<std::string(const NameWait &)> &launch);

    // Where a test may put activation files for the session bus (activationFolder()).
    QTemporaryDir activationFiles;
    // A mock that fails to load says why on the test's standard error.
    PrivateBus privateSession{{.kind = BusKind::session,
                               .forwardServiceErrors = true,
                               .serviceFolder = activationFiles.path().toStdString()}};
    PrivateBus privateSystem{{.kind = BusKind::system, .forwardServiceErrors = true}};
    std::unique_ptr<QProcess> xServer;
};

}  // namespace nocturo::test
