// nocturoctl, the real program, against the scripting object on a private session bus.

#include "scripting_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <signal.h>

#include <algorithm>

namespace nocturo {
namespace {

using test::ScriptingBusTest;

// Runs the staged nocturoctl binary as a child process and compares its exit code, both output
// streams and the hooks it reaches with what is expected. serve() puts the application side on the
// private bus, and the hooks in AutomationBridge::shared() add to `calls`, which expectRows
// compares in order. Tests call serve() first, then replace hooks where they need other behaviour,
// then run commands; the one test without serve() covers an absent application. The exit codes are
// 0 for done, 1 for a refused or failed command, 64 for a usage error and 69 for no connection,
// while `run` passes on the status of its command.
const QString accepted = QStringLiteral(". Use session status to check the result.\n");

// One command line and all it must produce. Rows are filled by position, so the order of the
// fields matters. A row that leaves out `hookCalls` demands that no hook ran at all, which is how
// usage errors are shown to stop before the application acts.
struct CtlRow {
    const char *name;
    QStringList arguments;
    int exitCode;
    QString out;  // exact
    QString err;  // exact, or the beginning when `errStartsOnly`
    std::vector<std::string> hookCalls{};
    // For messages followed by more text that a row does not spell out; `err` then has to match
    // only from its first character.
    bool errStartsOnly = false;
};

class NocturoctlTest : public ScriptingBusTest {
protected:
    // An environment passed in replaces the client's whole environment, with nothing merged into
    // it. A test that wants one variable changed therefore starts from a copy of
    // clientEnvironment().
    test::ProgramRun ctl(const QStringList &arguments, std::optional<QProcessEnvironment> environment = std::nullopt) {
        return test::runProgram(QStringLiteral(NOCTURO_STAGE_DIR "/bin/nocturoctl"), arguments,
                                environment ? *environment : clientEnvironment());
    }

    // `calls` is emptied before each run, so a row sees only its own hooks, but anything else a
    // hook changes carries over to the next row. The checks are EXPECTs, so a row that differs
    // does not keep the later ones from running.
    void expectRows(const std::vector<CtlRow> &rows) {
        for (const CtlRow &row : rows) {
            // Puts the row's name into each failure message, since every row fails on the same
            // source lines.
            SCOPED_TRACE(row.name);
            calls.clear();
            const test::ProgramRun run = ctl(row.arguments);
            EXPECT_EQ(run.exitCode, row.exitCode);
            EXPECT_EQ(run.out, row.out);
            if (row.errStartsOnly) {
                EXPECT_TRUE(run.err.startsWith(row.err)) << run.err.toStdString();
            } else {
                EXPECT_EQ(run.err, row.err);
            }
            // Compares the order and the number of calls too: one extra look at the status fails
            // the row.
            EXPECT_EQ(calls, row.hookCalls);
        }
    }
};

// Splits at every single blank and knows no quotes: two blanks in a row would give an empty
// argument. Rows that need quotes, or blanks within one argument, build their list by hand
// instead.
QStringList words(const char *text) {
    return QString::fromLatin1(text).split(QLatin1Char(' '));
}

// A command that changes something looks at the status before and after it.
TEST_F(NocturoctlTest, EachCommandFormReachesItsHookAndPrintsTheReply) {
    // The rows cover both ways to pass a command, as separate arguments and as one string, and
    // both must reach the same hook. `session status` only reads, so its hook runs once, where a
    // change has a look on either side: "status", "start 90.5", "status".
    serve();
    const QString start = "Request accepted: start session" + accepted;
    expectRows({
        {"start session", words("start session"), 0, start, {}, {"status", "start", "status"}},
        {"start for 90.5 minutes", words("start session for minutes 90.5"), 0, start, {}, {"status", "start 90.5", "status"}},
        {"as one argument", {QStringLiteral("start session for minutes 60")}, 0, start, {}, {"status", "start 60", "status"}},
        {"words in any case, extra blanks",
         {QStringLiteral("  Start   SESSION "), QStringLiteral("for minutes"), QStringLiteral("10080")},
         0,
         start,
         {},
         {"status", "start 10080", "status"}},
        {"stop session", words("stop session"), 0, "Request accepted: stop session" + accepted, {}, {"status", "stop", "status"}},
        {"session status", words("session status"), 0, QStringLiteral("state=idle\n"), {}, {"status"}},
        {"set screen awake true",
         words("set screen awake true"),
         0,
         "Request accepted: screen awake on" + accepted,
         {},
         {"status", "screen on", "status"}},
        {"set drives awake false",
         words("set drives awake false"),
         0,
         "Request accepted: drives awake off" + accepted,
         {},
         {"status", "drives off", "status"}},
        {"set automatic triggers true",
         {QStringLiteral("set automatic triggers true")},
         0,
         "Request accepted: automatic triggers on" + accepted,
         {},
         {"status", "automatic on", "status"}},
    });
}

// These values are well formed for the client, so it sends them and the application refuses them
// with -1700. The lone "status" in each row is the look before the command: the hook that would
// make the change is not reached, and no look follows a refusal.
TEST_F(NocturoctlTest, TypedValuesAreCheckedByTheApplication) {
    serve();
    // Zero and values of the wrong type get this same message, so a script cannot tell them apart
    // by the error number or the text.
    const QString minutes =
        QStringLiteral("nocturoctl: Session duration must be a number between 1 and 10,080 minutes. (error -1700)\n");
    // Shared by all three switches. A switch without a value also ends here with exit 1, whereas
    // `start session for minutes` without one is a usage error with exit 64.
    const QString boolean = QStringLiteral("nocturoctl: This command needs true or false. (error -1700)\n");
    expectRows({
        {"text \"60\"",
         {QStringLiteral("start"), QStringLiteral("session"), QStringLiteral("for"), QStringLiteral("minutes"),
          QStringLiteral("\"60\"")},
         1,
         {},
         minutes, {"status"}},
        {"a list", words("start session for minutes [1]"), 1, {}, minutes, {"status"}},
        {"a Boolean for minutes", words("start session for minutes true"), 1, {}, minutes, {"status"}},
        {"zero minutes", words("start session for minutes 0"), 1, {}, minutes, {"status"}},
        {"an integer for a switch", words("set screen awake 1"), 1, {}, boolean, {"status"}},
        {"the text true", {QStringLiteral("set drives awake \"true\"")}, 1, {}, boolean, {"status"}},
        {"a list of true", words("set automatic triggers [true]"), 1, {}, boolean, {"status"}},
        {"no value for a switch", words("set screen awake"), 1, {}, boolean, {"status"}},
    });
}

// Here the client itself rejects the line: exit 64, and an empty hook list because not even the
// status is read. `null` and an object are valid JSON but still not values a command takes, and
// `true false` is judged as one text, which is why the message quotes both words.
TEST_F(NocturoctlTest, UnknownWordsAndBadValuesAreUsageErrors) {
    serve();
    expectRows({
        {"nothing", {}, 64, {}, QStringLiteral("nocturoctl: no command given\n"), {}, true},
        {"unknown words",
         words("start the session"),
         64,
         {},
         QStringLiteral("nocturoctl: unknown command: start the session\n"),
         {},
         true},
        {"words after a complete command",
         words("stop session now"),
         64,
         {},
         QStringLiteral("nocturoctl: unknown command: stop session now\n"),
         {},
         true},
        {"minutes without a value",
         words("start session for minutes"),
         64,
         {},
         QStringLiteral("nocturoctl: \"start session for minutes\" needs a value\n"),
         {},
         true},
        {"not JSON",
         words("start session for minutes sixty"),
         64,
         {},
         QStringLiteral("nocturoctl: not a value: sixty"),
         {},
         true},
        {"two values",
         words("set screen awake true false"),
         64,
         {},
         QStringLiteral("nocturoctl: not a value: true false"),
         {},
         true},
        {"null", words("set screen awake null"), 64, {}, QStringLiteral("nocturoctl: not a value: null"), {}, true},
        {"an object",
         {QStringLiteral("set screen awake {\"on\": true}")},
         64,
         {},
         QStringLiteral("nocturoctl: not a value: {\"on\": true}"),
         {},
         true},
    });
    // Asking for help is a success, so the text goes to standard output and the exit code is 0,
    // unlike running with no command, which exits 64 and writes to standard error.
    const test::ProgramRun help = ctl({QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.startsWith(QStringLiteral("Usage: nocturoctl COMMAND\n")));
    EXPECT_TRUE(help.out.contains(QStringLiteral("set automatic triggers VALUE")));
    EXPECT_EQ(help.err, QString());
    // Still empty from the last row above, which expected no calls, so this shows that --help
    // reached no hook either.
    EXPECT_TRUE(calls.empty());
}

TEST_F(NocturoctlTest, ARefusedCommandExitsOneWithTheErrorNumber) {
    serve();
    // With the bridge reset, the object still answers on the bus but has no hook to act with. That
    // gives exit 1 with error -10000, and not the 69 of an application that cannot be reached.
    AutomationBridge::shared().reset();
    expectRows({
        {"status while starting",
         words("session status"),
         1,
         {},
         QStringLiteral("nocturoctl: Nocturo is still starting or shutting down. Try again shortly. (error -10000)\n")},
    });
}

// A status as the engine writes it, which the hooks below change as the engine would.
struct ScriptedStatus {
    // The order of these fields is relied on below, where statuses are built by position as state,
    // error and count.
    QString state = QStringLiteral("idle");
    QString error = QStringLiteral("none");
    int updatingFor = 0;       // status calls still answered as updating
    QString errorWhenDone{};   // the message once the change is done
    // Each call counts as one look and moves the script on. The look that brings the count to 0
    // already reads idle: with updatingFor = 3, two looks read "updating" and the third reads
    // "idle" together with errorWhenDone. With the count at 0 the state stays as it was set.
    QString text() {
        if (updatingFor > 0 && --updatingFor == 0) {
            state = QStringLiteral("idle");
            if (!errorWhenDone.isEmpty()) error = errorWhenDone;
        }
        // `error` comes last, so a message with blanks and punctuation runs to the end of the
        // text.
        return state + QStringLiteral("; session=none; triggers=; batteryCutoff=false; screen=false; drives=false; "
                                      "error=") +
               error;
    }
};

// The hook below puts this text into the status as its error. The client has to recognise it there
// as a reason to send the command again, not as a failure to report.
const QString busyRefusal =
    QStringLiteral("A change is already in progress. Wait for it to finish, then retry the command.");

// The loop `start session for minutes 5; stop session` once exited 0 while every stop was refused.
TEST_F(NocturoctlTest, ItWaitsForTheChangeAndReportsWhatFailedOrWasRefused) {
    // The hooks in this test hold references to its local variables, so they may run only while
    // the test body does. Assigning a new ScriptedStatus to `status` therefore changes what the
    // installed status hook answers, with no need to install it again.
    serve();
    ScriptedStatus status;
    AutomationBridge &bridge = AutomationBridge::shared();
    bridge.status = [&] {
        record("status");
        return status.text();
    };
    // A start that runs for three more looks at the status, then fails.
    bridge.startSession = [&](std::optional<double>) {
        // Traced: the look before the command reads idle, start sets updatingFor to 3, then the
        // looks read updating, updating, and idle with the message. That makes four "status"
        // entries around one "start". The acceptance line is still printed, and the failure goes
        // to standard error with exit 1.
        record("start");
        status.state = QStringLiteral("updating");
        status.error = QStringLiteral("none");
        status.updatingFor = 3;
        status.errorWhenDone = QStringLiteral("Choose between 1 minute and 7 days.");
    };
    expectRows({{"a start that fails",
                 words("start session for minutes 5"),
                 1,
                 "Request accepted: start session" + accepted,
                 QStringLiteral("nocturoctl: Choose between 1 minute and 7 days.\n"),
                 {"status", "start", "status", "status", "status"}}});

    // Busy when the command is to go out: it waits first.
    status = ScriptedStatus{QStringLiteral("updating"), QStringLiteral("none"), 2};
    // Traced: with a count of 2 the first look reads updating and the second idle, so the first
    // stop goes out. The look after it finds the refusal, one more look finds the state idle, the
    // second stop clears the error and the last look confirms it. The acceptance line appears once
    // although two stops were sent.
    int stops = 0;
    bridge.stopSession = [&] {
        record("stop");
        // Refused the first time, because a change began between the look and the command.
        status.error = ++stops == 1 ? busyRefusal : QStringLiteral("none");
    };
    expectRows({{"a stop that is refused once, then done",
                 words("stop session"),
                 0,
                 "Request accepted: stop session" + accepted,
                 {},
                 {"status", "status", "stop", "status", "status", "stop", "status"}}});

    // A switch does not clear the message: one left from before is not its failure, a new one is.
    status = ScriptedStatus{QStringLiteral("idle"), QStringLiteral("Could not restore sleep: gone.")};
    // Leaves the error as it was, so the text is the same before and after the command, and the
    // client must take that as success.
    bridge.setScreen = [&](bool) { record("screen"); };
    bridge.setDrives = [&](bool) {
        record("drives");
        status.error = QStringLiteral("The system could not keep disks awake (error 5).");
    };
    // The second row begins with the old message still in the status. Its hook replaces it, and
    // this difference between the two looks is what makes the client exit 1.
    expectRows({
        {"a switch after an old message",
         words("set screen awake true"),
         0,
         "Request accepted: screen awake on" + accepted,
         {},
         {"status", "screen", "status"}},
        {"a switch that fails",
         words("set drives awake true"),
         1,
         "Request accepted: drives awake on" + accepted,
         QStringLiteral("nocturoctl: The system could not keep disks awake (error 5).\n"),
         {"status", "drives", "status"}},
    });
}

TEST_F(NocturoctlTest, ValuesNestedDeeperThanSixteenListsAreUsageErrors) {
    serve();
    // Builds the command as one argument: nested(2) gives `set screen awake [[true]]`.
    const auto nested = [](int levels) {
        return QStringLiteral("set screen awake ") + QString(levels, QLatin1Char('[')) + QStringLiteral("true") +
               QString(levels, QLatin1Char(']'));
    };
    // What the application says to a list where it wants true or false. At 16 levels this message
    // proves that the value passed the client's limit and was sent, while at 17 the client stops
    // with 64 before any look at the status.
    const QString boolean = QStringLiteral("nocturoctl: This command needs true or false. (error -1700)\n");
    expectRows({
        {"16 levels reach the application", {nested(16)}, 1, {}, boolean, {"status"}},
        {"17 levels", {nested(17)}, 64, {}, QStringLiteral("nocturoctl: a value may hold lists at most 16 levels deep"),
         {}, true},
        {"22 levels, which once hung", {nested(22)}, 64, {},
         QStringLiteral("nocturoctl: a value may hold lists at most 16 levels deep"), {}, true},
    });
}

TEST_F(NocturoctlTest, ABusThatDropsTheConnectionEndsTheCommandWithAClearLine) {
    serve();
    // The daemon goes away while the start call is being handled, so its reply can no longer reach
    // the client.
    AutomationBridge::shared().startSession = [this](std::optional<double>) { bus.stopDaemon(); };
    const test::ProgramRun run = ctl(words("start session"));
    EXPECT_EQ(run.exitCode, 69);
    // Without a reply the client cannot claim that the request was accepted, so nothing may appear
    // on standard output.
    EXPECT_EQ(run.out, QString());
    EXPECT_EQ(run.err, QStringLiteral("nocturoctl: the session bus dropped the connection before Nocturo answered.\n"));
}

TEST_F(NocturoctlTest, WithoutTheApplicationItNamesWhatIsMissing) {
    // The bus runs, but nobody owns the name and nothing can be started for it.
    const test::ProgramRun noApplication = ctl(words("session status"));
    // 69 sets "nobody to talk to" apart from a refusal, which exits 1. The three cases below share
    // this code and differ in the reason given.
    EXPECT_EQ(noApplication.exitCode, 69);
    EXPECT_EQ(noApplication.out, QString());
    EXPECT_TRUE(noApplication.err.startsWith(QStringLiteral("nocturoctl: Nocturo is not running")));
    EXPECT_TRUE(noApplication.err.contains(QStringLiteral("local.plenor.Nocturo")));
    // One line break means a single line of error, with no usage text or library warning added.
    EXPECT_EQ(noApplication.err.count(QLatin1Char('\n')), 1);

    QProcessEnvironment noBus = clientEnvironment();
    // An address is set but nothing listens there, so connecting fails, whereas above the bus
    // works and only the name has no owner.
    noBus.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/nocturo-bus"));
    const test::ProgramRun nowhere = ctl(words("session status"), noBus);
    EXPECT_EQ(nowhere.exitCode, 69);
    EXPECT_TRUE(nowhere.err.startsWith(QStringLiteral("nocturoctl: Nocturo is not running")));
    EXPECT_TRUE(nowhere.err.contains(QStringLiteral("session bus")));
    EXPECT_EQ(nowhere.err.count(QLatin1Char('\n')), 1);

    // No address at all: it says so instead of launching a bus of its own.
    QProcessEnvironment unset = clientEnvironment();
    // The runtime directory goes too, because a D-Bus library may look for the bus socket there
    // when no address is set. DISPLAY is set since launching a bus automatically depends on an X
    // display: without it, the client would have no occasion to launch one and the check would
    // show nothing.
    unset.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    unset.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    unset.insert(QStringLiteral("DISPLAY"), QStringLiteral(":999"));
    const test::ProgramRun unsetBus = ctl(words("session status"), unset);
    EXPECT_EQ(unsetBus.exitCode, 69);
    EXPECT_EQ(unsetBus.err, QStringLiteral("nocturoctl: Nocturo is not running and could not be started (no D-Bus "
                                           "session bus: DBUS_SESSION_BUS_ADDRESS is not set).\n"));
}


TEST_F(NocturoctlTest, TogglesAndAProcessSessionForARunningPid) {
    serve();
    // The test's own process serves as the running one: it is sure to exist for as long as the
    // client runs.
    const QString pid = QString::number(QCoreApplication::applicationPid());
    // The process name is expected cut to 15 characters, the length Linux keeps for a process
    // name, so a longer test binary name still matches. `1.5` is a number but no process ID and
    // gets a message of its own, apart from `make`, which is not a value at all.
    expectRows({
        {"toggle session", words("toggle session"), 0, "Request accepted: toggle session" + accepted, {},
         {"status", "toggle session", "status"}},
        {"toggle screen", words("Toggle Screen"), 0, "Request accepted: toggle screen awake" + accepted, {},
         {"status", "toggle screen", "status"}},
        {"while pid", words("start session while pid") << pid, 0, "Request accepted: start session" + accepted, {},
         {"status", "process " + QFileInfo(QCoreApplication::applicationFilePath()).fileName().left(15).toStdString(),
          "status"}},
        {"while pid without one", words("start session while pid"), 64, {},
         QStringLiteral("nocturoctl: \"start session while pid\" needs a value"), {}, true},
        {"while pid, not a number", words("start session while pid make"), 64, {},
         QStringLiteral("nocturoctl: not a value: make"), {}, true},
        {"while pid, a fraction", words("start session while pid 1.5"), 64, {},
         QStringLiteral("nocturoctl: not a process ID: 1.5"), {}, true},
    });

    // The listing is answered later, by the application: the table as it comes, or nothing.
    QString table = QStringLiteral("backup.sh\tsleep\tCopying photos\tblock\t1000\t4242\n");
    // Refers to `table` itself, so clearing it below changes the next answer. The timer takes
    // copies, since the hook has long returned when it fires 50 ms later; the client must wait for
    // that late reply.
    AutomationBridge::shared().inhibitors = [&](std::function<void(QString)> reply) {
        record("inhibitors");
        QTimer::singleShot(50, [reply, table] { reply(table); });
    };
    // A listing changes nothing, so there is no look at the status on either side. The table is
    // passed through unchanged, and an empty one prints nothing and still exits 0.
    expectRows({{"inhibitors", words("inhibitors"), 0, table, {}, {"inhibitors"}}});
    table.clear();
    expectRows({{"nobody else", words("inhibitors"), 0, {}, {}, {"inhibitors"}}});
    // A missing hook is reported as an error, which keeps "still starting" apart from an empty
    // listing.
    AutomationBridge::shared().inhibitors = nullptr;
    expectRows({{"still starting", words("inhibitors"), 1, {},
                 QStringLiteral("nocturoctl: Nocturo is still starting or shutting down. Try again shortly. (error "
                                "-10000)\n")}});
}

// run: the command's own exit status, its name and limit for the session, and no output of the
// client's own on success.
TEST_F(NocturoctlTest, RunStartsTheCommandAsksForItsSessionAndExitsWithItsStatus) {
    serve();
    // Each command waits (boundedly) for its session to be asked for, so the call always finds it
    // running.
    QTemporaryDir folder;
    // The signal between the two sides: the hook creates this file and the shell command waits for
    // it to exist.
    const QString asked = folder.filePath(QStringLiteral("asked"));
    // Keeps the fixture's hook so that the replacement can call it first and then create the file.
    // Within this test the name hides the fixture's record() function.
    auto record = AutomationBridge::shared().startProcessSession;
    AutomationBridge::shared().startProcessSession = [&](std::shared_ptr<ProcessHandle> process, QString name,
                                                         std::optional<double> minutes) {
        record(std::move(process), std::move(name), minutes);
        // Opening for writing is enough to create the file; the temporary object closes it at
        // once.
        QFile(asked).open(QIODevice::WriteOnly);
    };
    // At most 400 rounds of 0.05 seconds, about 20 seconds, so a session that is never asked for
    // ends in a failed row and not in a hang.
    const QString waitAsked = QStringLiteral("i=0; while [ ! -e %1 ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; ")
                                  .arg(asked);
    // Gives the whole argument list for `run -- sh -c`. Dropping its first two entries with mid(2)
    // leaves the bare command, which the row with a limit uses to show that `--` may be left out.
    auto shell = [&](const QString &then) {
        QFile::remove(asked);
        return QStringList{"run", "--", "sh", "-c", waitAsked + then};
    };
    // A command killed by a signal is reported as the shell does it: 128 + 9 = 137 for signal 9.
    // The rows with exit 127 or 64 list no hooks, because no session is asked for when nothing was
    // started.
    const std::vector<CtlRow> rows{
        {"exit status", shell("exit 3"), 3, {}, {}, {"process sh"}},
        {"a limit, no --", QStringList{"run", "--for", "5"} + shell("true").mid(2), 0, {}, {}, {"process sh 5"}},
        {"killed by a signal", shell("kill -9 $$"), 137, {}, {}, {"process sh"}},
        {"the command's output is its own", shell("echo --help"), 0, "--help\n", {}, {"process sh"}},
        {"no such program", {"run", "--", "/nonexistent/make", "-j8"}, 127, {},
         "nocturoctl: cannot run /nonexistent/make: No such file or directory\n"},
        {"no command", {"run", "--for", "5"}, 64, {}, "nocturoctl: \"run\" needs a command", {}, true},
        {"a limit out of range", {"run", "--for", "0", "--", "true"}, 64, {},
         "nocturoctl: not a number of minutes from 1 to 10080: 0", {}, true},
    };
    for (const CtlRow &row : rows) {
        // The file left by the row before would let the next command go on before its own session
        // was asked for. That is also why the rows are run one at a time; the removal inside
        // shell() happened while the table was being built.
        QFile::remove(asked);
        expectRows({row});
    }
    EXPECT_TRUE(std::all_of(processes.begin(), processes.end(), [](const auto &p) { return p->hasEnded(); }));

    // A command that ends before its session is asked for needs none: either way nothing is said.
    AutomationBridge::shared().startProcessSession = record;
    const test::ProgramRun quick = ctl({"run", "--", "true"});
    EXPECT_EQ(quick.exitCode, 0);
    EXPECT_EQ(quick.err, QString());

    // Nocturo cannot act on it: the command still runs, and the reason is said once.
    AutomationBridge::shared().startProcessSession = nullptr;
    QFile::remove(asked);
    QProcess client;
    client.setChildProcessModifier(test::dieWithTestProcess);
    client.setProcessEnvironment(clientEnvironment());
    client.start(QStringLiteral(NOCTURO_STAGE_DIR "/bin/nocturoctl"), shell("echo ran"));
    ASSERT_TRUE(client.waitForStarted(10000));
    QString err;
    // The command cannot finish before the file exists, so a message seen at this point was
    // written while the command was still running.
    ASSERT_TRUE(test::processEventsUntil([&] {
        err += QString::fromUtf8(client.readAllStandardError());
        return err.endsWith(QLatin1Char('\n'));
    }));
    // Releases the waiting shell, which then prints "ran" and ends.
    QFile(asked).open(QIODevice::WriteOnly);
    ASSERT_TRUE(test::processEventsUntil([&] { return client.state() == QProcess::NotRunning; }));
    EXPECT_EQ(client.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(client.readAllStandardOutput()), QStringLiteral("ran\n"));
    EXPECT_EQ(err, QStringLiteral("nocturoctl: sh runs, but the computer is not kept awake for it: Nocturo is still "
                                  "starting or shutting down. Try again shortly.\n"));
}

TEST_F(NocturoctlTest, RunPassesSignalsSentToItOnToTheCommand) {
    serve();
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        calls.clear();
        // The condition below waits for exactly one process, so the handle from the signal before
        // must be gone.
        processes.clear();
        QProcess client;
        client.setChildProcessModifier(test::dieWithTestProcess);
        client.setProcessEnvironment(clientEnvironment());
        // The shell is the command: it reports the signal it got, then ends of it.
        const QString script = QStringLiteral("trap 'echo got %1; trap - %1; kill -%1 $$' %1; echo ready; sleep 30 & wait")
                                   .arg(number == SIGTERM ? "TERM" : number == SIGINT ? "INT" : "HUP");
        client.start(QStringLiteral(NOCTURO_STAGE_DIR "/bin/nocturoctl"),
                     {QStringLiteral("run"), QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"), script});
        ASSERT_TRUE(client.waitForStarted(10000));
        QString out;
        // Its trap is set once it says so.
        ASSERT_TRUE(test::processEventsUntil(
            [&] {
                out += QString::fromUtf8(client.readAllStandardOutput());
                return processes.size() == 1 && out.contains(QStringLiteral("ready\n"));
            },
            std::chrono::seconds(20)));
        ::kill(static_cast<pid_t>(client.processId()), number);
        ASSERT_TRUE(test::processEventsUntil([&] { return client.state() == QProcess::NotRunning; },
                                             std::chrono::seconds(20)));
        EXPECT_EQ(client.exitStatus(), QProcess::NormalExit) << "the client itself is not ended by the signal";
        // The command died of the signal, so the client exits with 128 plus its number: 143 for
        // SIGTERM, 130 for SIGINT and 129 for SIGHUP.
        EXPECT_EQ(client.exitCode(), 128 + number);
        out += QString::fromUtf8(client.readAllStandardOutput());
        EXPECT_EQ(out.count(QStringLiteral("got ")), 1)
            << "delivered once";
        EXPECT_TRUE(processes.front()->hasEnded());
    }
}

}  // namespace
}  // namespace nocturo
