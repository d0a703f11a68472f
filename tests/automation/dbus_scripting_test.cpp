// The scripting object on a private session bus, called by an outside D-Bus client
// (dbus-python) with typed values.

#include "scripting_fixture.h"

#include <QDBusMessage>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nocturo {
namespace {

using test::ScriptingBusTest;

// The closing half of each acknowledgement: a row joins it to its own opening, as in "Request
// accepted: stop session" + accepted. Replies and messages are compared as whole strings, so a
// change of wording, or even of a full stop, in the application has to be repeated here.
const QString accepted = QStringLiteral(". Use session status to check the result.");
const QString minutesMessage = QStringLiteral("Session duration must be a number between 1 and 10,080 minutes.");
const QString booleanMessage = QStringLiteral("This command needs true or false.");
// Two error names keep two causes apart: this one answers an argument or process that is refused,
// the next one a well-formed command that has nothing to carry it out.
const QString cannotCoerce = QStringLiteral("local.plenor.Nocturo.Error.CannotCoerce");
const QString failed = QStringLiteral("local.plenor.Nocturo.Error.Failed");

// One call and what should come back. The trailing fields have defaults, so a row that expects a
// reply can stop after it, while a row that expects an error puts {} in the reply's place.
struct CallRow {
    // Also the key under which the outcome is found again, so names must differ within one list:
    // of two rows with the same name, the later outcome would replace the earlier.
    QString name;
    QString method;     // interface.method
    QString signature;  // of the arguments as sent
    QString arguments;  // a Python expression over the dbus module
    QString reply{};    // expected reply, when errorName is empty
    QString errorName{};
    QString errorMessage{};
    std::vector<std::string> hookCalls{};
};

// Ends with a dot so that a method name can be appended directly.
const QString scripting = QStringLiteral("local.plenor.Nocturo.Scripting.");

// What the client reported for one row. A field missing from its JSON becomes an empty string, so
// an empty errorName stands for a call that succeeded.
struct Outcome {
    QString reply;
    QString errorName;
    QString errorMessage;
};

// Adds a table-driven client to the bus fixture: a test serves the object, hands its rows to
// expectRows, then compares the recorded hook calls. The replies show what a caller sees and the
// hook calls show what the commands were really asked to do, so most tables need both checks.
class DBusScriptingTest : public ScriptingBusTest {
protected:
    // Sends every row's call from one client process; returns the outcomes by row name.
    std::map<QString, Outcome> callFromOutside(const std::vector<CallRow> &rows) {
        // The client receives four strings per row, by position. The expected results stay on this
        // side and are compared in expectRows.
        QJsonArray list;
        for (const CallRow &row : rows) list.append(QJsonArray{row.name, row.method, row.signature, row.arguments});
        // The rows travel as one compact JSON argument, next to the address of the private bus, so
        // the client needs no input file and does not have to find the bus itself.
        const test::ProgramRun run =
            test::runProgram(QStringLiteral("/usr/bin/python3"),
                             {QStringLiteral(NOCTURO_SOURCE_DIR "/tests/automation/scripting_client.py"), address,
                              QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact))},
                             clientEnvironment());
        // EXPECT, because gtest's ASSERT macros need a function returning void. After a failed
        // client the parsing still goes on, and the first row without an outcome then stops
        // expectRows.
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        std::map<QString, Outcome> outcomes;
        // The client prints one JSON object per line. SkipEmptyParts drops the empty piece after
        // the last newline.
        for (const QString &line : run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            // A line that is not JSON gives an empty object and lands under the empty name, so the
            // row it belonged to is later reported as missing.
            const QJsonObject result = QJsonDocument::fromJson(line.toUtf8()).object();
            outcomes[result.value(QStringLiteral("name")).toString()] = {
                result.value(QStringLiteral("reply")).toString(), result.value(QStringLiteral("error")).toString(),
                result.value(QStringLiteral("message")).toString()};
        }
        return outcomes;
    }

    // Must run after the object is served. It checks replies and errors only; which hooks ran is
    // left to the test.
    void expectRows(const std::vector<CallRow> &rows) {
        const std::map<QString, Outcome> outcomes = callFromOutside(rows);
        for (const CallRow &row : rows) {
            SCOPED_TRACE(row.name.toStdString());
            const auto found = outcomes.find(row.name);
            // Guards the dereferences below. It leaves expectRows at once, so later rows go
            // unchecked, but the calling test carries on.
            ASSERT_NE(found, outcomes.end());
            // Compared for successful rows too: there the expected name is empty, so an unexpected
            // error shows up with its name and not just as a wrong reply.
            EXPECT_EQ(found->second.errorName, row.errorName);
            if (row.errorName.isEmpty()) {
                EXPECT_EQ(found->second.reply, row.reply);
            }
            // An empty expected message means that the text is not checked, as for the bare
            // Boolean, where the bus library words the error and only its name matters.
            if (!row.errorMessage.isEmpty()) {
                EXPECT_EQ(found->second.errorMessage, row.errorMessage);
            }
        }
    }
};

// Sends the same commands with many D-Bus types. Numbers of different widths are accepted as
// minutes, but a Boolean, a string or a container is not turned into a number, and for the
// switches a number or a string is not turned into a Boolean.
TEST_F(DBusScriptingTest, TypedValuesGiveTheRepliesAndErrorsOfTheCommands) {
    serve();
    // The reply is the same whatever the duration, so it cannot show which minutes arrived. The
    // list of calls at the end shows that.
    const QString start = "Request accepted: start session" + accepted;
    // The order of the rows matters, because the calls at the end are compared in order. The
    // limits are tried from both sides: 10080 passes and 10080.01 is refused, so the value is not
    // rounded before the check. A dictionary value is already one variant, so variant_level=2
    // wraps the number a second time, and it must still be unwrapped to 45.
    const std::vector<CallRow> rows{
        {"start, a double", scripting + "StartSession", "a{sv}", "[{'minutes': dbus.Double(90.5)}]", start},
        {"start, an int", scripting + "StartSession", "a{sv}", "[{'minutes': dbus.Int32(60)}]", start},
        {"start, a byte", scripting + "StartSession", "a{sv}", "[{'minutes': dbus.Byte(30)}]", start},
        {"start, uint64", scripting + "StartSession", "a{sv}", "[{'minutes': dbus.UInt64(10080)}]", start},
        {"start, a variant in a variant", scripting + "StartSession", "a{sv}",
         "[{'minutes': dbus.Int16(45, variant_level=2)}]", start},
        {"start, empty dictionary", scripting + "StartSession", "a{sv}", "[dbus.Dictionary({}, signature='sv')]",
         start},
        {"start, no argument", scripting + "StartSession", "", "[]", start},
        {"start, Boolean",
         scripting + "StartSession",
         "a{sv}",
         "[{'minutes': dbus.Boolean(True)}]",
         {},
         cannotCoerce,
         minutesMessage},
        {"start, the string 60",
         scripting + "StartSession",
         "a{sv}",
         "[{'minutes': dbus.String('60')}]",
         {},
         cannotCoerce,
         minutesMessage},
        {"start, an array",
         scripting + "StartSession",
         "a{sv}",
         "[{'minutes': dbus.Array([dbus.Int32(60)], signature='i')}]",
         {},
         cannotCoerce,
         minutesMessage},
        {"start, a struct",
         scripting + "StartSession",
         "a{sv}",
         "[{'minutes': dbus.Struct((dbus.Int32(60),), signature='i')}]",
         {},
         cannotCoerce,
         minutesMessage},
        {"start, zero",
         scripting + "StartSession",
         "a{sv}",
         "[{'minutes': dbus.Int32(0)}]",
         {},
         cannotCoerce,
         minutesMessage},
        {"start, 10080.01",
         scripting + "StartSession",
         "a{sv}",
         "[{'minutes': dbus.Double(10080.01)}]",
         {},
         cannotCoerce,
         minutesMessage},
        {"stop", scripting + "StopSession", "", "[]", "Request accepted: stop session" + accepted},
        {"status", scripting + "SessionStatus", "", "[]", "state=idle"},
        {"screen, a Boolean", scripting + "SetScreenAwake", "v", "[dbus.Boolean(True)]",
         "Request accepted: screen awake on" + accepted},
        {"screen, an int", scripting + "SetScreenAwake", "v", "[dbus.Int32(1)]", {}, cannotCoerce, booleanMessage},
        {"screen, the string true",
         scripting + "SetScreenAwake",
         "v",
         "[dbus.String('true')]",
         {},
         cannotCoerce,
         booleanMessage},
        {"screen, no argument", scripting + "SetScreenAwake", "", "[]", {}, cannotCoerce, booleanMessage},
        {"drives, false", scripting + "SetDrivesAwake", "v", "[dbus.Boolean(False)]",
         "Request accepted: drives awake off" + accepted},
        {"drives, an array",
         scripting + "SetDrivesAwake",
         "v",
         "[dbus.Array([dbus.Boolean(True)], signature='b')]",
         {},
         cannotCoerce,
         booleanMessage},
        {"drives, a dictionary",
         scripting + "SetDrivesAwake",
         "v",
         "[dbus.Dictionary({'on': dbus.Boolean(True)}, signature='sv')]",
         {},
         cannotCoerce,
         booleanMessage},
        {"automatic, a Boolean in a variant", scripting + "SetAutomaticTriggers", "v",
         "[dbus.Boolean(True, variant_level=2)]", "Request accepted: automatic triggers on" + accepted},
        {"automatic, a double",
         scripting + "SetAutomaticTriggers",
         "v",
         "[dbus.Double(1.0)]",
         {},
         cannotCoerce,
         booleanMessage},
        // Not the variant the interface declares: D-Bus itself refuses it.
        {"screen, a bare Boolean",
         scripting + "SetScreenAwake",
         "b",
         "[dbus.Boolean(True)]",
         {},
         "org.freedesktop.DBus.Error.UnknownMethod"},
    };
    // One client sends all the rows, so the hooks run in the order of the table.
    expectRows(rows);
    // Twelve entries for the twelve accepted rows; a refused row must leave none. Double(90.5)
    // arrives as "start 90.5" and Int32(60) as "start 60". The empty dictionary and the missing
    // argument both arrive as a plain "start", without a duration.
    EXPECT_EQ(calls, (std::vector<std::string>{"start 90.5", "start 60", "start 30", "start 10080", "start 45", "start",
                                               "start", "stop", "status", "screen on", "drives off", "automatic on"}));
}

// With no hooks installed, valid commands get the Failed error, status included. The last row
// shows the order of the checks: Int32(0) is no Boolean, so it is refused as CannotCoerce before
// the missing hooks are noticed.
TEST_F(DBusScriptingTest, WithoutHooksEveryWellFormedCommandFailsAsStillStarting) {
    serve();
    // Comes after serve(), so the object still answers on the bus while its commands have nothing
    // to run.
    AutomationBridge::shared().reset();
    const QString unavailable = QStringLiteral("Nocturo is still starting or shutting down. Try again shortly.");
    expectRows({
        {"start", scripting + "StartSession", "a{sv}", "[{'minutes': dbus.Int32(60)}]", {}, failed, unavailable},
        {"stop", scripting + "StopSession", "", "[]", {}, failed, unavailable},
        {"status", scripting + "SessionStatus", "", "[]", {}, failed, unavailable},
        {"screen", scripting + "SetScreenAwake", "v", "[dbus.Boolean(True)]", {}, failed, unavailable},
        {"drives", scripting + "SetDrivesAwake", "v", "[dbus.Boolean(True)]", {}, failed, unavailable},
        {"automatic", scripting + "SetAutomaticTriggers", "v", "[dbus.Boolean(False)]", {}, failed, unavailable},
        {"malformed still comes first",
         scripting + "SetAutomaticTriggers",
         "v",
         "[dbus.Int32(0)]",
         {},
         cannotCoerce,
         booleanMessage},
    });
}

// Qt delivers a D-Bus call in the thread the object lives in, here a worker. The hooks must still
// run on the application's thread, and the reply must carry their result back to the caller.
TEST_F(DBusScriptingTest, CallsArrivingOnAnotherThreadRunTheirHooksOnTheGuiThread) {
    // Moved before it is served, so that no call can arrive while the object changes threads.
    moveObjectToWorker();
    serve();
    expectRows({
        {"status", scripting + "SessionStatus", "", "[]", "state=idle"},
        {"drives", scripting + "SetDrivesAwake", "v", "[dbus.Boolean(True)]",
         "Request accepted: drives awake on" + accepted},
        {"refused", scripting + "SetDrivesAwake", "v", "[dbus.Int32(1)]", {}, cannotCoerce, booleanMessage},
    });
    EXPECT_EQ(calls, (std::vector<std::string>{"status", "drives on"}));
    // Compares the number of entries as well as the threads: two hooks ran, both on the
    // application's thread, and the refused Int32(1) reached none.
    EXPECT_EQ(hookThreads, std::vector<QThread *>(2, QCoreApplication::instance()->thread()));
}

// Plays a second launch that hands over to the running instance: the launch's startup ID has to
// travel through Activate's platform data and come out of the signal.
TEST_F(DBusScriptingTest, ActivateIsServedOnTheSameObject) {
    moveObjectToWorker();
    serve();
    std::vector<QVariantMap> activated;
    // The application object is the receiver, so a signal emitted on the worker is queued to this
    // thread, and the vector is touched here alone.
    QObject::connect(object.get(), &DBusScriptingObject::activateRequested, QCoreApplication::instance(),
                     [&](const QVariantMap &platformData) { activated.push_back(platformData); });
    // Set before the call, because activateRunningInstance sends the value along as
    // "desktop-startup-id".
    qputenv("DESKTOP_STARTUP_ID", "test-startup-id");
    // A connection of its own, so the call crosses the bus as one from another process would.
    QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("second-launch"));
    EXPECT_TRUE(activateRunningInstance(client));
    // The environment belongs to the whole process, so the value is taken out again before other
    // tests or child programs can see it.
    qunsetenv("DESKTOP_STARTUP_ID");
    // The queued signal is delivered only while events are processed, so a direct check here could
    // come too early.
    ASSERT_TRUE(test::processEventsUntil([&] { return activated.size() == 1; }));
    EXPECT_EQ(activated.at(0).value(QStringLiteral("desktop-startup-id")).toString(),
              QStringLiteral("test-startup-id"));
    // Qt keeps a named connection until it is disconnected by name; going out of scope is not
    // enough.
    QDBusConnection::disconnectFromBus(QStringLiteral("second-launch"));
}

// What a launcher or the desktop's keyboard settings send for the desktop entry's actions: GLib's
// own client (gapplication action APP ACTION) calls org.freedesktop.Application.ActivateAction.
TEST_F(DBusScriptingTest, TheEntrysActionsAreServedAndAnUnknownOneIsRefused) {
    moveObjectToWorker();
    serve();
    std::vector<QString> requested;
    QObject::connect(object.get(), &DBusScriptingObject::actionRequested, QCoreApplication::instance(),
                     [&](const QString &name) { requested.push_back(name); });
    // Each program is run to its end before the next one starts, so the requests arrive in the
    // order of this list.
    for (const char *action : {"toggle-session", "toggle-screen", "stop-session"}) {
        const test::ProgramRun run = test::runProgram(
            QStringLiteral("/usr/bin/gapplication"),
            {QStringLiteral("action"), QString::fromLatin1(scriptingServiceName), QLatin1String(action)},
            clientEnvironment());
        EXPECT_EQ(run.exitCode, 0) << action << ": " << run.err.toStdString();
    }
    // The requests are queued from the worker to this thread, so events must run until all three
    // are in. ASSERT, since the comparison below needs the full list.
    ASSERT_TRUE(test::processEventsUntil([&] { return requested.size() == 3; }));
    EXPECT_EQ(requested, (std::vector<QString>{QStringLiteral("toggle-session"), QStringLiteral("toggle-screen"),
                                               QStringLiteral("stop-session")}));

    // A name outside the three must come back as a D-Bus error, which gapplication turns into a
    // failing exit code and a message on its error output.
    const test::ProgramRun unknown = test::runProgram(
        QStringLiteral("/usr/bin/gapplication"),
        {QStringLiteral("action"), QString::fromLatin1(scriptingServiceName), QStringLiteral("reboot")},
        clientEnvironment());
    EXPECT_NE(unknown.exitCode, 0);
    // contains, not equality, because gapplication adds text of its own around the message.
    EXPECT_TRUE(unknown.err.contains(QStringLiteral("Nocturo has no action named \"reboot\"."))) << unknown.err.toStdString();
    EXPECT_EQ(requested.size(), 3u);
    // Nothing else reached the commands.
    EXPECT_TRUE(calls.empty());
}

TEST_F(DBusScriptingTest, IntrospectionListsEachCommandOnceAndTheApplicationInterface) {
    moveObjectToWorker();
    serve();
    QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("introspecting"));
    // QDBus::Block waits up to 5000 ms without running this thread's event loop. The object lives
    // on the worker, so it does not depend on the thread that is blocked here.
    const QDBusMessage reply =
        client.call(QDBusMessage::createMethodCall(
                        QString::fromLatin1(scriptingServiceName), QString::fromLatin1(scriptingObjectPath),
                        QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect")),
                    QDBus::Block, 5000);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    // value(0) gives an empty value when there are no arguments, so a reply without XML fails the
    // checks below and does not crash.
    const QString xml = reply.arguments().value(0).toString();
    for (const char *method : {"StartSession", "StopSession", "SessionStatus", "SetScreenAwake", "SetDrivesAwake",
                               "SetAutomaticTriggers", "ToggleSession", "ToggleScreen",
                               "StartProcessSession", "Activate", "Open", "ActivateAction"}) {
        SCOPED_TRACE(method);
        // Counting finds a missing method (0) as well as one listed twice (2). The closing quote
        // belongs to the pattern, so "Activate" does not also match "ActivateAction".
        EXPECT_EQ(xml.count(QStringLiteral("<method name=\"%1\">").arg(QLatin1String(method))), 1);
    }
    EXPECT_TRUE(xml.contains(QStringLiteral("<interface name=\"local.plenor.Nocturo.Scripting\">")));
    EXPECT_TRUE(xml.contains(QStringLiteral("<interface name=\"org.freedesktop.Application\">")));
    EXPECT_TRUE(xml.contains(QStringLiteral("type=\"a{sv}\"")));
    QDBusConnection::disconnectFromBus(QStringLiteral("introspecting"));
}

TEST_F(DBusScriptingTest, TheNameIsOwnedOnceAndASecondInstanceIsToldSo) {
    // ASSERT, because the next check means nothing unless this connection really owns the name.
    ASSERT_EQ(registerScriptingName(*connection).outcome, ScriptingNameRegistration::Outcome::owned);
    // The bus tells clients apart by connection, so a second connection in the same process counts
    // as another instance.
    QDBusConnection second = QDBusConnection::connectToBus(address, QStringLiteral("second-instance"));
    EXPECT_EQ(registerScriptingName(second).outcome, ScriptingNameRegistration::Outcome::anotherInstance);
    QDBusConnection::disconnectFromBus(QStringLiteral("second-instance"));

    // No bus listens at this address. That must be told apart from a name already taken, and must
    // come with a text that says what went wrong.
    const ScriptingNameRegistration nowhere = registerScriptingName(
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/socket"), QStringLiteral("nowhere")));
    EXPECT_EQ(nowhere.outcome, ScriptingNameRegistration::Outcome::failed);
    EXPECT_FALSE(nowhere.detail.isEmpty());
    QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));
}

}  // namespace
}  // namespace nocturo

namespace nocturo {
namespace {

// `sleep 60` as a child of the test, as `user` when given (the test runs as root then).
pid_t startSleeper(std::optional<uid_t> user = std::nullopt) {
    // The child only changes its user and runs the program. The group goes first, because after
    // setuid the process may no longer have the right to change it. _exit skips the exit handlers
    // and buffered output copied from the test.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (user && (::setgid(65534) != 0 || ::setuid(*user) != 0)) ::_exit(1);
        ::execl("/bin/sleep", "sleep", "60", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // Reached by the parent alone: the child's ID, or -1 when fork failed, which the test checks
    // before using it.
    return pid;
}

// Waiting after the kill matters: until it is reaped, a dead child keeps its process ID and its
// entry in /proc. Meant for children of the test only, as waitpid cannot wait for others.
void endChild(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST_F(DBusScriptingTest, TogglesAndProcessSessionsForTheCallersOwnProcessesOnly) {
    serve();
    const pid_t own = startSleeper();
    // Another user's process: nobody's when this test may switch users, else init's.
    const pid_t foreign = ::getuid() == 0 ? startSleeper(65534) : 1;
    // Also protects the clean-up: kill with -1 would signal every process the test is allowed to
    // signal.
    ASSERT_GT(own, 0);
    ASSERT_GT(foreign, 0);
    // exec has happened once the kernel names the child after its program.
    ASSERT_TRUE(test::processEventsUntil([&] {
        // Until exec, the child still carries the test program's name, and the row with an empty
        // name, which expects "process sleep", would see that one.
        QFile comm(QStringLiteral("/proc/%1/comm").arg(own));
        return comm.open(QIODevice::ReadOnly) && comm.readAll() == "sleep\n";
    }));
    const QString start = "Request accepted: start session" + accepted;
    const QString pid = QString::number(own);
    const QString process = scripting + "StartProcessSession";
    // The arguments are process ID, display name and options. An empty name falls back to the
    // program's own, and 'a\nb  c' is folded into one line, "a b c". 4294967295 is the largest
    // UInt32 and would be -1 as a signed ID, so the message shows that the number is kept as sent.
    expectRows({
        {"toggle session", scripting + "ToggleSession", "", "[]", "Request accepted: toggle session" + accepted},
        {"toggle screen", scripting + "ToggleScreen", "", "[]", "Request accepted: toggle screen awake" + accepted},
        {"own process, named", process, "usa{sv}", "[dbus.UInt32(" + pid + "), 'make', {}]", start},
        {"own process, for 5 minutes", process, "usa{sv}",
         "[dbus.UInt32(" + pid + "), 'make', {'minutes': dbus.Int32(5)}]", start},
        {"own process, its own name", process, "usa{sv}", "[dbus.UInt32(" + pid + "), '', {}]", start},
        {"a name of many lines", process, "usa{sv}", "[dbus.UInt32(" + pid + "), 'a\\nb  c', {}]", start},
        {"another user's process", process, "usa{sv}",
         "[dbus.UInt32(" + QString::number(foreign) + "), 'make', {}]", {}, cannotCoerce,
         QStringLiteral("The process with the ID %1 belongs to another user.").arg(foreign)},
        {"no such process", process, "usa{sv}", "[dbus.UInt32(4294967295), 'make', {}]", {}, cannotCoerce,
         QStringLiteral("No process with the ID 4294967295 is running.")},
        {"pid 0", process, "usa{sv}", "[dbus.UInt32(0), 'make', {}]", {}, cannotCoerce,
         QStringLiteral("No process with the ID 0 is running.")},
        {"minutes out of range", process, "usa{sv}",
         "[dbus.UInt32(" + pid + "), 'make', {'minutes': dbus.Int32(0)}]", {}, cannotCoerce, minutesMessage},
    });
    EXPECT_EQ(calls, (std::vector<std::string>{"toggle session", "toggle screen", "process make", "process make 5",
                                               "process sleep", "process a b c"}));
    // One entry for each accepted process row. The four refused rows must not leave a process
    // behind.
    ASSERT_EQ(processes.size(), 4u);
    EXPECT_EQ(processes.front()->pid(), own);
    // Ended on purpose before the last check, which asks whether the stored process notices.
    endChild(own);
    // Process 1 is not a child of the test and must be left alone.
    if (foreign != 1) endChild(foreign);
    // Needs no waiting loop, since endChild has already reaped the process.
    EXPECT_TRUE(processes.front()->hasEnded());
}

}  // namespace
}  // namespace nocturo
