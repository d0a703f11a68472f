/*
 * Runs private session and system buses, fake services, a virtual X server and a bus monitor as
 * child processes of one test process. ScreenTestBuses::start has to come first, because it brings
 * the buses up before Qt's shared connections are first opened. The methods that start a fake
 * service meet in startNamed, which launches it and runs the event loop until its bus name is
 * owned. MatchRuleMonitor turns dbus-monitor's text output into lists of added and removed rules,
 * and sends a probe rule of its own to learn how far that output has got. A start method returns
 * an empty string on success and a message otherwise.
 */
#include "screen_test_buses.h"

#include "harness/await.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace nocturo::test {

namespace {

// Each wait gets this limit afresh, so a call that waits several times can take longer in total.
constexpr auto startLimit = std::chrono::milliseconds(10000);

// These are Qt's shared connections, so the probes and calls made here have the same sender name
// as other code in this process that uses them. MatchRuleMonitor::read relies on that to pick out
// our own calls.
QDBusConnection bus(bool systemBus) {
    return systemBus ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
}

void kill(QProcess &process) {
    if (process.state() == QProcess::NotRunning) return;
    process.kill();
    // Lets Qt reap the child before its QProcess is destroyed, but gives up after five seconds
    // rather than hang the test.
    process.waitForFinished(5000);
}

std::vector<std::string> toStd(const QStringList &list) {
    std::vector<std::string> result;
    for (const QString &item : list) result.push_back(item.toStdString());
    return result;
}

}  // namespace

ScreenTestBuses::~ScreenTestBuses() {
    if (xServer) kill(*xServer);
}

QString ScreenTestBuses::start() {
    // Qt keeps its first session and system bus connections for the life of the process.
    static bool started = false;
    if (started) return QStringLiteral("each test case needs a process of its own (ctest runs them so)");
    // Set before anything can fail, so a failed start cannot be tried again in this process
    // either.
    started = true;
    for (PrivateBus *privateBus : {&privateSession, &privateSystem})
        if (const std::string failure = privateBus->start(); !failure.empty()) return QString::fromStdString(failure);
    // No X server unless a test starts one: the X11 fallback must be asked for explicitly.
    qunsetenv("DISPLAY");
    // This is where Qt opens its two default connections, so it must stay below the loop that
    // starts the buses.
    if (!QDBusConnection::sessionBus().isConnected() || !QDBusConnection::systemBus().isConnected())
        return QStringLiteral("cannot connect to the private buses");
    return {};
}

QString ScreenTestBuses::startMock(const QStringList &arguments, const QString &name, bool onSystemBus) {
    // The same flag picks the bus the mock joins and the bus startNamed watches; they must agree
    // or the name would not be seen. Capturing by reference works because startNamed runs the
    // lambda before it returns.
    return startNamed(name, onSystemBus, [&](const NameWait &wait) {
        return (onSystemBus ? privateSystem : privateSession).startMock(toStd(arguments), name.toStdString(), wait);
    });
}

QString ScreenTestBuses::startPortal(const QStringList &options, const QString &logFile) {
    QStringList argv{QStringLiteral("/usr/bin/python3"), QStringLiteral(NOCTURO_SOURCE_DIR "/tests/fakes/fake_desktop_portal.py"),
                     QStringLiteral("--log"), logFile};
    argv += options;
    const QString name = QStringLiteral("org.freedesktop.portal.Desktop");
    // This fake is a script with a full command line of its own, so it goes through startService
    // instead of startMock.
    return startNamed(name, false, [&](const NameWait &wait) {
        return privateSession.startService(toStd(argv), name.toStdString(), wait);
    });
}

QString ScreenTestBuses::startNamed(const QString &name, bool onSystemBus,
                                    const std::function<std::string(const NameWait &)> &launch) {
    QDBusConnection connection = bus(onSystemBus);
    bool registered = false;
    // Created before the launch, so that a name taken at any later moment reaches the flag through
    // the signal or the one question below.
    QDBusServiceWatcher watcher(name, connection, QDBusServiceWatcher::WatchForRegistration);
    QObject::connect(&watcher, &QDBusServiceWatcher::serviceRegistered, [&] { registered = true; });
    // The watcher may have missed a registration that came before its match rule: ask the bus
    // once, then wait for its signal while the event loop runs.
    bool asked = false;
    // Can be polled often: at most one check makes a blocking call to the bus, and the later ones
    // just read the flag that the signal sets.
    const auto seen = [&] {
        if (!registered && !asked) {
            asked = true;
            registered = connection.interface()->isServiceRegistered(name).value();
        }
        return registered;
    };
    const auto runEventsUntil = [](const std::function<bool()> &done, std::chrono::milliseconds limit) {
        return processEventsUntil(done, limit);
    };
    const NameWait wait{.limit = startLimit, .ready = seen, .until = runEventsUntil};
    const std::string failure = launch(wait);
    if (failure.empty()) return {};
    return QStringLiteral("the mock for %1 did not start: %2").arg(name, QString::fromStdString(failure));
}

QString ScreenTestBuses::startXServer() {
    xServer = std::make_unique<QProcess>();
    xServer->setChildProcessModifier(dieWithTestProcess);
    xServer->setProgram(QStringLiteral("/usr/bin/Xvfb"));
    // -displayfd picks a free display and prints its number once the server accepts clients.
    xServer->setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                           QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                           QStringLiteral("320x240x24")});
    xServer->setStandardErrorFile(QProcess::nullDevice());
    xServer->start();
    // The number may arrive in pieces, so wait for a whole line. The wait also fails when Xvfb
    // exits early or cannot be run, not just on a timeout.
    while (!xServer->canReadLine())
        if (!xServer->waitForReadyRead(startLimit.count())) return QStringLiteral("Xvfb did not start");
    const QString number = QString::fromUtf8(xServer->readLine()).trimmed();
    // If Xvfb prints "99" and a newline, trimming leaves 99 and DISPLAY becomes ":99".
    qputenv("DISPLAY", (QStringLiteral(":") + number).toUtf8());
    return {};
}

QString ScreenTestBuses::startLogind(const QString &parametersJson, const QString &logFile) {
    QStringList arguments{QStringLiteral("--template"),
                          QStringLiteral(NOCTURO_SOURCE_DIR "/tests/fakes/fake_screen_logind.py"), QStringLiteral("-p"),
                          parametersJson};
    if (!logFile.isEmpty()) arguments << QStringLiteral("-l") << logFile;
    return startMock(arguments, QStringLiteral("org.freedesktop.login1"), true);
}

QString ScreenTestBuses::startScreenSaver(const QString &parametersJson) {
    return startMock({QStringLiteral("--template"),
                      QStringLiteral(NOCTURO_SOURCE_DIR "/tests/fakes/fake_screen_saver.py"),
                      QStringLiteral("-p"), parametersJson},
                     QStringLiteral("org.freedesktop.ScreenSaver"), false);
}

QDBusMessage ScreenTestBuses::call(bool systemBus, const QString &service, const QString &path,
                                   const QString &interface, const QString &method, const QList<QVariant> &arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    // A timeout or a D-Bus error comes back as an error message, so callers have to look at the
    // reply's type as mockCalls does.
    return bus(systemBus).call(message, QDBus::Block, 5000);
}

QList<QList<QVariant>> ScreenTestBuses::mockCalls(bool systemBus, const QString &service, const QString &path,
                                                  const QString &method) {
    const QDBusMessage reply = call(systemBus, service, path, mockInterface, QStringLiteral("GetMethodCalls"), {method});
    QList<QList<QVariant>> result;
    // A failed call gives the same empty list as a mock that recorded no such call.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return result;
    // a(tav): (timestamp, arguments)
    const QDBusArgument calls = reply.arguments().constFirst().value<QDBusArgument>();
    // The reads must follow the signature step by step. atEnd() refers to the innermost open
    // container, so each begin needs its matching end before the outer loop can test for more
    // calls.
    calls.beginArray();
    while (!calls.atEnd()) {
        qulonglong stamp = 0;
        QList<QVariant> arguments;
        calls.beginStructure();
        calls >> stamp;
        calls.beginArray();
        while (!calls.atEnd()) {
            QDBusVariant value;
            calls >> value;
            arguments.append(value.variant());
        }
        calls.endArray();
        calls.endStructure();
        result.append(arguments);
    }
    calls.endArray();
    return result;
}

MatchRuleMonitor::~MatchRuleMonitor() {
    if (process) kill(*process);
}

QString MatchRuleMonitor::start(bool onSystemBus) {
    systemBus = onSystemBus;
    // dbus-monitor is a separate process and needs the address itself, so the private buses must
    // already be running.
    const QByteArray address = qgetenv(systemBus ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS");
    process = std::make_unique<QProcess>();
    process->setChildProcessModifier(dieWithTestProcess);
    process->setProgram(QStringLiteral("/usr/bin/dbus-monitor"));
    process->setArguments({QStringLiteral("--address"), QString::fromUtf8(address),
                           QStringLiteral("type='method_call',interface='org.freedesktop.DBus',member='AddMatch'"),
                           QStringLiteral("type='method_call',interface='org.freedesktop.DBus',member='RemoveMatch'")});
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    if (!process->waitForStarted(startLimit.count())) return QStringLiteral("dbus-monitor did not start");
    // A started process is not yet a working monitor; seeing a probe come through proves that it
    // is.
    if (!catchUp()) return QStringLiteral("dbus-monitor does not see the bus");
    // Drops whatever was seen during startup, so the first take in a test begins from here.
    takeAdded();
    takeRemoved();
    return {};
}

// A "method call" line sets lastMember, and the next string line holds the rule. Output can break
// off anywhere, so an unfinished line stays in pending and lastMember survives from one read to
// the next.
void MatchRuleMonitor::read() {
    pending += process->readAllStandardOutput();
    const QString self = bus(systemBus).baseService();
    qsizetype end = 0;
    while ((end = pending.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(pending.left(end));
        pending.remove(0, end + 1);
        if (line.startsWith(QLatin1String("method call"))) {
            // Only calls from this process's own connection count.
            const bool ours = line.contains(QStringLiteral("sender=") + self + QLatin1Char(' '));
            // A call from another sender clears the member, so its string line is skipped. What is
            // not AddMatch must be RemoveMatch, since the monitor was started with filters for
            // just these two.
            lastMember = !ours                                         ? QString()
                         : line.contains(QLatin1String("member=AddMatch")) ? QStringLiteral("AddMatch")
                                                                            : QStringLiteral("RemoveMatch");
        } else if (!lastMember.isEmpty() && line.trimmed().startsWith(QLatin1String("string \""))) {
            // For string "type='signal'" the first eight characters are the word, the space and
            // the opening quote; chop then takes off the closing quote.
            QString rule = line.trimmed().mid(8);
            rule.chop(1);
            (lastMember == QLatin1String("AddMatch") ? added : removed).append(rule);
            lastMember.clear();
        }
    }
}

bool MatchRuleMonitor::catchUp() {
    // A rule of our own, added and removed again: once the monitor shows its removal, it has
    // shown everything sent before it.
    const QString member = QStringLiteral("ScreenTestProbe%1").arg(++probes);
    QDBusConnection connection = bus(systemBus);
    QObject receiver;
    auto attempt = [&] {
        connection.connect({}, QStringLiteral("/probe"), QStringLiteral("local.test.Probe"), member, &receiver,
                           SLOT(deleteLater()));
        // Nothing else uses this rule, so disconnecting makes Qt send its RemoveMatch at once.
        connection.disconnect({}, QStringLiteral("/probe"), QStringLiteral("local.test.Probe"), member, &receiver,
                              SLOT(deleteLater()));
    };
    // Looks for the removal because it is sent last. Probe numbers only rise, so a leftover
    // ScreenTestProbe1 cannot pass for ScreenTestProbe2.
    const auto seen = [&] {
        for (const QString &rule : std::as_const(removed))
            if (rule.contains(member)) return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    // The monitor only sees what is sent after it became one, so repeat until one probe shows.
    while (std::chrono::steady_clock::now() < deadline) {
        attempt();
        // Up to 20 waits of 10 ms, so a probe that stays unseen is sent again after about 200 ms.
        for (int i = 0; i < 20 && !seen(); ++i) {
            process->waitForReadyRead(10);
            read();
        }
        if (seen()) {
            // Repeated attempts may have left several copies of the probe; they are removed from
            // both lists so that tests do not get them.
            added.erase(std::remove_if(added.begin(), added.end(), [&](const QString &r) { return r.contains(member); }),
                        added.end());
            removed.erase(
                std::remove_if(removed.begin(), removed.end(), [&](const QString &r) { return r.contains(member); }),
                removed.end());
            return true;
        }
    }
    return false;
}

// Hands over the list and leaves it empty. Call catchUp() first, or rules already sent but not yet
// read will turn up in a later take.
QStringList MatchRuleMonitor::takeAdded() { return std::exchange(added, {}); }
QStringList MatchRuleMonitor::takeRemoved() { return std::exchange(removed, {}); }

}  // namespace nocturo::test
