/*
 * Gives each test a private bus, a connection to it as the service, and a scripting object that
 * stays unexported until serve() is called. serve() fills the shared bridge with hooks that write
 * down what they were asked, so a test can compare the record with what a client sent. Clients run
 * through runProgram() with clientEnvironment(), which leads them to the same bus. The bridge is
 * shared by the whole process, so it is reset before and after each test.
 */
#pragma once

// The scripting object on a private session bus, with recording hooks on the shared bridge, and
// a way to run an outside client while this process keeps answering its calls.

#include "automation/automation_bridge.h"
#include "automation/dbus_scripting.h"
#include "harness/await.h"
#include "harness/private_bus.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <memory>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

// Readable texts in failure messages.
inline void PrintTo(const QString &text, std::ostream *out) {
    *out << '"' << text.toStdString() << '"';
}

namespace nocturo::test {

// An exit code of -1 stands for a program that did not start, ran out of time or crashed; after a
// crash the output is still filled in.
struct ProgramRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs a program to its end with the event loop going, so that the calls it makes to this process
// are answered meanwhile.
inline ProgramRun runProgram(const QString &program, const QStringList &arguments,
                             const QProcessEnvironment &environment) {
    QProcess process;
    process.setChildProcessModifier(dieWithTestProcess);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    bool finished = false;
    // Connected before the first wait, so that the end of a very short program is not missed.
    QObject::connect(&process, &QProcess::finished, [&] { finished = true; });
    if (!process.waitForStarted(10000)) return {};
    if (!processEventsUntil([&] { return finished; }, std::chrono::seconds(30))) {
        // The process is reaped here, before the QProcess goes out of scope, and its partial
        // output is dropped.
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

class ScriptingBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        AutomationBridge::shared().reset();
        // start() gives an error text, empty on success. A failure here skips the test body but
        // not TearDown, which therefore copes with a missing object or worker.
        ASSERT_EQ(bus.start(), "");
        address = QString::fromStdString(bus.address());
        connection.emplace(QDBusConnection::connectToBus(address, QStringLiteral("scripting-service")));
        ASSERT_TRUE(connection->isConnected());
        object = std::make_unique<DBusScriptingObject>();
    }

    void TearDown() override {
        AutomationBridge::shared().reset();
        // A QObject is destroyed in the thread it lives in. The blocking call is made just for
        // another thread, as it would deadlock on this one; it leaves the pointer null, so the
        // reset below does nothing then.
        if (object && object->thread() != QThread::currentThread()) {
            QMetaObject::invokeMethod(
                object.get(), [this] { object.reset(); }, Qt::BlockingQueuedConnection);
        }
        object.reset();
        // The worker's event loop had to run until the object was gone; a QThread must have
        // finished before it is destroyed.
        if (worker) {
            worker->quit();
            worker->wait();
        }
        connection.reset();
        // Qt keeps connections by name, so the name is freed for the next test, whose bus is a new
        // one.
        QDBusConnection::disconnectFromBus(QStringLiteral("scripting-service"));
    }

    // Exports the object, owns the name and installs recording hooks.
    void serve() {
        ASSERT_TRUE(object->exportOn(*connection));
        ASSERT_EQ(registerScriptingName(*connection).outcome, ScriptingNameRegistration::Outcome::owned);
        AutomationBridge &bridge = AutomationBridge::shared();
        bridge.startSession = [this](std::optional<double> minutes) {
            // The number is written in its short form: 30.0 is recorded as "start 30", 2.5 as
            // "start 2.5", no minutes as "start".
            record(minutes ? "start " + QString::number(*minutes).toStdString() : "start");
        };
        bridge.stopSession = [this] { record("stop"); };
        bridge.status = [this] {
            record("status");
            return QStringLiteral("state=idle");
        };
        bridge.setScreen = [this](bool on) { record(on ? "screen on" : "screen off"); };
        bridge.setDrives = [this](bool on) { record(on ? "drives on" : "drives off"); };
        bridge.setAutomatic = [this](bool on) { record(on ? "automatic on" : "automatic off"); };
        bridge.toggleSession = [this] { record("toggle session"); };
        bridge.toggleScreen = [this] { record("toggle screen"); };
        bridge.startProcessSession = [this](std::shared_ptr<ProcessHandle> process, QString name,
                                            std::optional<double> minutes) {
            processes.push_back(process);
            record("process " + name.toStdString() +
                   (minutes ? " " + QString::number(*minutes).toStdString() : std::string()));
        };
    }

    // Moves the object to a thread of its own, so that calls arrive there.
    void moveObjectToWorker() {
        worker = std::make_unique<QThread>();
        worker->start();
        object->moveToThread(worker.get());
    }

    // Both lists grow together: hookThreads[i] is the thread that calls[i] ran on.
    void record(const std::string &call) {
        calls.push_back(call);
        hookThreads.push_back(QThread::currentThread());
    }

    QProcessEnvironment clientEnvironment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        return environment;
    }

    PrivateBus bus{{.exportAddress = false}};
    QString address;
    std::optional<QDBusConnection> connection;
    std::unique_ptr<QThread> worker;
    std::unique_ptr<DBusScriptingObject> object;
    std::vector<std::string> calls;
    std::vector<QThread *> hookThreads;
    std::vector<std::shared_ptr<ProcessHandle>> processes;  // as handed to the process hook
};

}  // namespace nocturo::test
