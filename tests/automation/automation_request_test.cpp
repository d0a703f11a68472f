// Parsing the untyped script values, routing a request through the bridge, and what a script
// command answers (reply text or error number and string).

#include "automation/automation_bridge.h"
#include "automation/automation_command_request.h"
#include "automation/automation_interface_error.h"
#include "automation/nocturo_script_command.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

namespace nocturo {
namespace {

// The reply is the same with and without a duration, so a test that cares about the minutes has to
// look at what the start hook recorded.
const QString startReply = QStringLiteral("Request accepted: start session. Use session status to check the result.");
const QString stopReply = QStringLiteral("Request accepted: stop session. Use session status to check the result.");
const QString minutesMessage = QStringLiteral("Session duration must be a number between 1 and 10,080 minutes.");
const QString booleanMessage = QStringLiteral("This command needs true or false.");
const QString unavailableMessage = QStringLiteral("Nocturo is still starting or shutting down. Try again shortly.");

// Wraps a value as a D-Bus variant. Applied twice it gives a variant inside a variant, which the
// parsers have to unwrap down to the plain value.
QVariant nested(const QVariant &value) {
    return QVariant::fromValue(QDBusVariant(value));
}

TEST(AutomationInterfaceErrorTest, MessagesAreTheFixedSentences) {
    // The number goes into the sentence with its sign, so a negative and a positive code are both
    // checked.
    EXPECT_EQ(AutomationInterfaceError::hotKey(-50).message(),
              "The keyboard shortcuts could not be registered (X11 error -50). Another app may already use them.");
    EXPECT_EQ(AutomationInterfaceError::hotKey(10).message(),
              "The keyboard shortcuts could not be registered (X11 error 10). Another app may already use them.");
    EXPECT_EQ(AutomationInterfaceError::unavailable().message(), unavailableMessage);
    EXPECT_EQ(AutomationInterfaceError::invalidMinutes().message(), minutesMessage);
    EXPECT_EQ(AutomationInterfaceError::invalidBoolean().message(), booleanMessage);
    // The error carries its sentence twice, as a QString and as a C string, and the two have to
    // agree.
    EXPECT_STREQ(AutomationInterfaceError::invalidBoolean().what(), "This command needs true or false.");
    EXPECT_EQ(AutomationInterfaceError::unknownArgument(QStringLiteral("minute")).message(),
              "There is no argument named \"minute\"; the only one is \"minutes\".");
}

// One input for minutes(). The flag is needed because an empty `expected` alone is a success: no
// argument was given, so there is no duration.
struct MinutesRow {
    const char *name;
    std::optional<QVariant> value;
    std::optional<double> expected;  // absent with `refused`: fails with invalidMinutes
    bool refused = false;
};

// Both bounds are inclusive: 1 and 10080 (7 * 24 * 60) pass, while 0.99 and 10080.01 are refused.
// A Boolean and the text "60" are refused as well, although QVariant could convert both to a
// number.
TEST(AutomationCommandRequestTest, MinutesAcceptsNumbersFromOneToSevenDays) {
    // NaN compares false with both bounds, so a check that merely asks whether the value is below
    // 1 or above 10080 would let it through. The row makes sure it is refused.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The integer rows go through the widths and signs a D-Bus number can have, since each arrives
    // as a different QVariant type. The largest 64-bit value must be refused as too big and not
    // wrap round into the range.
    const std::vector<MinutesRow> rows{
        {"absent", std::nullopt, std::nullopt},
        {"one", QVariant(1), 1.0},
        {"seven days", QVariant(10080), 10080.0},
        {"fraction kept", QVariant(90.5), 90.5},
        {"byte", QVariant::fromValue<uchar>(5), 5.0},
        {"int16", QVariant::fromValue<short>(60), 60.0},
        {"uint16", QVariant::fromValue<ushort>(60), 60.0},
        {"uint32", QVariant::fromValue<uint>(60), 60.0},
        {"int64", QVariant::fromValue<qlonglong>(60), 60.0},
        {"uint64", QVariant::fromValue<qulonglong>(60), 60.0},
        {"double one", QVariant(1.0), 1.0},
        {"variant in a variant", nested(nested(QVariant(45.0))), 45.0},
        {"zero", QVariant(0), std::nullopt, true},
        {"just below one", QVariant(0.99), std::nullopt, true},
        {"half", QVariant(0.5), std::nullopt, true},
        {"just above seven days", QVariant(10080.01), std::nullopt, true},
        {"negative", QVariant(-5), std::nullopt, true},
        {"huge unsigned", QVariant::fromValue<qulonglong>(std::numeric_limits<qulonglong>::max()), std::nullopt, true},
        {"not a number", QVariant(nan), std::nullopt, true},
        {"infinity", QVariant(infinity), std::nullopt, true},
        {"minus infinity", QVariant(-infinity), std::nullopt, true},
        {"Boolean true", QVariant(true), std::nullopt, true},
        {"Boolean in a variant", nested(QVariant(true)), std::nullopt, true},
        {"text 60", QVariant(QStringLiteral("60")), std::nullopt, true},
        {"list", QVariant(QVariantList{60}), std::nullopt, true},
        {"record", QVariant(QVariantMap{{QStringLiteral("minutes"), 60}}), std::nullopt, true},
        {"object path", QVariant::fromValue(QDBusObjectPath(QStringLiteral("/a"))), std::nullopt, true},
        {"invalid value", QVariant(), std::nullopt, true},
    };
    for (const MinutesRow &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.refused) {
            // The inner catch checks which error was thrown, and EXPECT_THROW checks that one was
            // thrown at all. That needs the rethrow: without it the macro would see nothing thrown
            // and fail the row.
            EXPECT_THROW(
                {
                    try {
                        AutomationCommandRequest::minutes(row.value);
                    } catch (const AutomationInterfaceError &error) {
                        EXPECT_EQ(error, AutomationInterfaceError::invalidMinutes());
                        throw;
                    }
                },
                AutomationInterfaceError);
        } else {
            // Compares two optionals, so the "absent" row expects an empty result, not zero. Exact
            // comparison of the doubles works because the accepted values, such as 90.5, have an
            // exact binary form.
            EXPECT_EQ(AutomationCommandRequest::minutes(row.value), row.expected);
        }
    }
}

// Needs no separate flag for refusal, unlike the minutes rows: a missing Boolean is itself an
// error, so an empty `expected` has one meaning.
struct BooleanRow {
    const char *name;
    std::optional<QVariant> value;
    std::optional<bool> expected;  // absent: fails with invalidBoolean
};

// QVariant would turn 1, 1.0 and "true" into a Boolean if asked. These rows hold the parser to the
// stored type, so that a number or text in a script is reported instead of read as a switch
// position.
TEST(AutomationCommandRequestTest, BooleanAcceptsOnlyTheBooleanObject) {
    const std::vector<BooleanRow> rows{
        {"true", QVariant(true), true},
        {"false", QVariant(false), false},
        {"variant in a variant", nested(QVariant(false)), false},
        {"absent", std::nullopt, std::nullopt},
        {"integer one", QVariant(1), std::nullopt},
        {"integer zero", QVariant(0), std::nullopt},
        {"double one", QVariant(1.0), std::nullopt},
        {"text true", QVariant(QStringLiteral("true")), std::nullopt},
        {"text false", QVariant(QStringLiteral("false")), std::nullopt},
        {"list of true", QVariant(QVariantList{true}), std::nullopt},
        {"invalid value", QVariant(), std::nullopt},
    };
    for (const BooleanRow &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.expected) {
            EXPECT_EQ(AutomationCommandRequest::boolean(row.value), *row.expected);
        } else {
            try {
                AutomationCommandRequest::boolean(row.value);
                // Reached when nothing was thrown. Without this line a wrongly accepted value
                // would skip the catch and the row would pass.
                ADD_FAILURE() << "accepted";
            } catch (const AutomationInterfaceError &error) {
                EXPECT_EQ(error, AutomationInterfaceError::invalidBoolean());
            }
        }
    }
}

// The unequal pairs vary one thing at a time: screen(true) and screen(false) share the case,
// screen(true) and drives(true) share the payload. An equality that ignored either part would fail
// here.
TEST(AutomationCommandRequestTest, EqualWhenCaseAndPayloadAreEqual) {
    EXPECT_EQ(AutomationCommandRequest::start(std::nullopt), AutomationCommandRequest::start(std::nullopt));
    EXPECT_EQ(AutomationCommandRequest::start(60.0), AutomationCommandRequest::start(60.0));
    EXPECT_NE(AutomationCommandRequest::start(60.0), AutomationCommandRequest::start(std::nullopt));
    EXPECT_NE(AutomationCommandRequest::screen(true), AutomationCommandRequest::screen(false));
    EXPECT_NE(AutomationCommandRequest::screen(true), AutomationCommandRequest::drives(true));
    EXPECT_NE(AutomationCommandRequest::stop(), AutomationCommandRequest::status());
}

// Installs recording hooks on the shared bridge and clears them afterwards.
class BridgeTest : public ::testing::Test {
protected:
    // The bridge is shared by the whole process, so a test must not start with hooks that another
    // one left behind.
    void SetUp() override { AutomationBridge::shared().reset(); }
    // The installed hooks capture the fixture by `this`, so they have to be gone before the
    // fixture is destroyed.
    void TearDown() override { AutomationBridge::shared().reset(); }

    // Gives each hook its own word, and the switches one word per position. A single entry in
    // `calls` then tells both which hook ran and which Boolean reached it.
    void installHooks() {
        AutomationBridge &bridge = AutomationBridge::shared();
        bridge.startSession = [this](std::optional<double> minutes) { record("start", minutes); };
        bridge.stopSession = [this] { record("stop"); };
        bridge.status = [this] {
            record("status");
            return QStringLiteral("state=idle\nmessage=");
        };
        bridge.setScreen = [this](bool on) { record(on ? "screen on" : "screen off"); };
        bridge.setDrives = [this](bool on) { record(on ? "drives on" : "drives off"); };
        bridge.setAutomatic = [this](bool on) { record(on ? "automatic on" : "automatic off"); };
    }

    // Overwrites `startMinutes` on each call, so it describes the latest hook alone: after a start
    // for 90.5, a plain start or a stop leaves it empty again.
    void record(const std::string &call, std::optional<double> minutes = std::nullopt) {
        calls.push_back(call);
        startMinutes = minutes;
        // Noted inside the hook, because the thread that runs the hook can differ from the one
        // that issued the command.
        hookThreads.push_back(QThread::currentThread());
    }

    std::vector<std::string> calls;
    std::optional<double> startMinutes;
    std::vector<QThread *> hookThreads;
};

struct RouteRow {
    const char *name;
    AutomationCommandRequest request;
    const char *hookCall;
    QString reply;
};

// Sends one request of each kind, and both positions of each switch, straight to the bridge
// without a script command. Status is the exception among the replies: its text comes from the
// hook, where the others are fixed acknowledgements.
TEST_F(BridgeTest, PerformCallsTheMatchingHookAndRepliesWithItsAcknowledgement) {
    installHooks();
    const QString check = QStringLiteral(". Use session status to check the result.");
    const std::vector<RouteRow> rows{
        {"start without duration", AutomationCommandRequest::start(std::nullopt), "start", startReply},
        {"start with duration", AutomationCommandRequest::start(90.5), "start", startReply},
        {"stop", AutomationCommandRequest::stop(), "stop", stopReply},
        {"status is the hook's text", AutomationCommandRequest::status(), "status",
         QStringLiteral("state=idle\nmessage=")},
        {"screen on", AutomationCommandRequest::screen(true), "screen on", "Request accepted: screen awake on" + check},
        {"screen off", AutomationCommandRequest::screen(false), "screen off",
         "Request accepted: screen awake off" + check},
        {"drives on", AutomationCommandRequest::drives(true), "drives on", "Request accepted: drives awake on" + check},
        {"drives off", AutomationCommandRequest::drives(false), "drives off",
         "Request accepted: drives awake off" + check},
        {"automatic on", AutomationCommandRequest::automatic(true), "automatic on",
         "Request accepted: automatic triggers on" + check},
        {"automatic off", AutomationCommandRequest::automatic(false), "automatic off",
         "Request accepted: automatic triggers off" + check},
    };
    for (const RouteRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Starting from an empty list, the comparison below proves that this request ran exactly
        // one hook, and the right one.
        calls.clear();
        EXPECT_EQ(AutomationBridge::shared().perform(row.request), row.reply);
        EXPECT_EQ(calls, std::vector<std::string>{row.hookCall});
        // Start is the request with a duration. For the row without one, both sides are empty and
        // still have to match.
        if (row.request.requestCase() == AutomationCommandRequest::Case::start) {
            EXPECT_EQ(startMinutes, row.request.minutes());
        }
    }
}

TEST_F(BridgeTest, AMissingHookIsUnavailableAndNoOtherHookRuns) {
    installHooks();
    // The other hooks stay in place, so a request routed to the wrong one would show up in
    // `calls`.
    AutomationBridge::shared().setDrives = nullptr;
    try {
        AutomationBridge::shared().perform(AutomationCommandRequest::drives(true));
        ADD_FAILURE() << "performed without a hook";
    } catch (const AutomationInterfaceError &error) {
        EXPECT_EQ(error, AutomationInterfaceError::unavailable());
    }
    EXPECT_TRUE(calls.empty());
}

// The hook removes itself from the bridge and then still uses its captured `this`. The closure
// therefore has to stay alive until the call returns, even though the stored function has been
// cleared, and the reply must still arrive.
TEST_F(BridgeTest, AHookMayClearTheHooksWhileItRuns) {
    AutomationBridge::shared().stopSession = [this] {
        AutomationBridge::shared().reset();
        calls.push_back("stop");
    };
    EXPECT_EQ(AutomationBridge::shared().perform(AutomationCommandRequest::stop()), stopReply);
    EXPECT_EQ(calls, std::vector<std::string>{"stop"});
}

// One script command with its expected outcome. The defaults describe no reply, no error and no
// hook call, so a refused row can leave out its hook list. `make` is a factory because a command
// keeps its error after running, and some tests run the same row twice.
struct CommandRow {
    const char *name;
    std::function<std::unique_ptr<NocturoScriptCommand>()> make;
    std::optional<QString> reply{};  // absent: refused with `errorNumber` and `errorString`
    int errorNumber = 0;
    QString errorString{};
    std::vector<std::string> hookCalls{};
};

// Returns a function that builds the command later, hiding its concrete type behind the base
// class. The arguments are captured by copy, so the function can outlive this call and be used
// repeatedly.
template <typename Command>
std::function<std::unique_ptr<NocturoScriptCommand>()> command(std::optional<QVariantMap> arguments = std::nullopt,
                                                               std::optional<QVariant> direct = std::nullopt) {
    return [=] { return std::make_unique<Command>(arguments, direct); };
}

QVariantMap minutesArgument(const QVariant &value) {
    return {{QStringLiteral("minutes"), value}};
}

// One valid command for each command class, plus a start with a duration. The expected outcome is
// left at its defaults: a caller either fills it in or compares two runs with each other.
std::vector<CommandRow> wellFormedCommands() {
    return {
        {"start", command<StartSessionScriptCommand>()},
        {"start for 60", command<StartSessionScriptCommand>(minutesArgument(60))},
        {"stop", command<StopSessionScriptCommand>()},
        {"status", command<SessionStatusScriptCommand>()},
        {"screen", command<ScreenAwakeScriptCommand>(std::nullopt, QVariant(true))},
        {"drives", command<DrivesAwakeScriptCommand>(std::nullopt, QVariant(false))},
        {"automatic", command<AutomaticTriggersScriptCommand>(std::nullopt, QVariant(true))},
    };
}

// `calls` is a reference to the fixture's list and is read after the command has run, so it
// includes what the hooks have just recorded. The caller must clear it beforehand, or entries from
// an earlier row would count too.
void expectOutcome(const CommandRow &row, const std::vector<std::string> &calls) {
    SCOPED_TRACE(row.name);
    const std::unique_ptr<NocturoScriptCommand> script = row.make();
    // Comes before the error checks, because the number and string describe the outcome of this
    // run.
    const std::optional<QString> reply = script->performDefaultImplementation();
    EXPECT_EQ(reply, row.reply);
    EXPECT_EQ(script->scriptErrorNumber(), row.errorNumber);
    EXPECT_EQ(script->scriptErrorString(), row.errorString);
    EXPECT_EQ(calls, row.hookCalls);
}

// Runs commands from untyped arguments to the final answer. A refused argument gives -1700 with
// its sentence and must leave the hook list empty: "start for 0" may not begin a session before it
// is rejected.
TEST_F(BridgeTest, ScriptCommandsParseTheirArgumentsAndReportErrorNumbers) {
    installHooks();
    const std::vector<CommandRow> rows{
        {"start without arguments", command<StartSessionScriptCommand>(), startReply, 0, {}, {"start"}},
        // A misspelt or unknown name would otherwise start a session without an end.
        {"start with a misspelt name",
         command<StartSessionScriptCommand>(QVariantMap{{QStringLiteral("Minutes"), 5}}),
         std::nullopt,
         -1700,
         QStringLiteral("There is no argument named \"Minutes\"; the only one is \"minutes\".")},
        {"start with another name beside minutes",
         command<StartSessionScriptCommand>(QVariantMap{{QStringLiteral("minutes"), 5}, {QStringLiteral("hours"), 2}}),
         std::nullopt,
         -1700,
         QStringLiteral("There is no argument named \"hours\"; the only one is \"minutes\".")},
        {"start for exactly 1", command<StartSessionScriptCommand>(minutesArgument(1)), startReply, 0, {}, {"start"}},
        {"start for exactly 10080",
         command<StartSessionScriptCommand>(minutesArgument(10080.0)),
         startReply,
         0,
         {},
         {"start"}},
        {"start for 0", command<StartSessionScriptCommand>(minutesArgument(0)), std::nullopt, -1700, minutesMessage},
        {"start for 0.99", command<StartSessionScriptCommand>(minutesArgument(0.99)), std::nullopt, -1700,
         minutesMessage},
        {"start for 10080.01", command<StartSessionScriptCommand>(minutesArgument(10080.01)), std::nullopt, -1700,
         minutesMessage},
        {"start for true", command<StartSessionScriptCommand>(minutesArgument(true)), std::nullopt, -1700,
         minutesMessage},
        {"start for text 60", command<StartSessionScriptCommand>(minutesArgument(QStringLiteral("60"))), std::nullopt,
         -1700, minutesMessage},
        {"stop", command<StopSessionScriptCommand>(), stopReply, 0, {}, {"stop"}},
        {"status", command<SessionStatusScriptCommand>(), QStringLiteral("state=idle\nmessage="), 0, {}, {"status"}},
        {"screen with 1", command<ScreenAwakeScriptCommand>(std::nullopt, QVariant(1)), std::nullopt, -1700,
         booleanMessage},
        {"screen without parameter", command<ScreenAwakeScriptCommand>(), std::nullopt, -1700, booleanMessage},
        {"screen true",
         command<ScreenAwakeScriptCommand>(std::nullopt, QVariant(true)),
         QStringLiteral("Request accepted: screen awake on. Use session status to check the result."),
         0,
         {},
         {"screen on"}},
        {"drives false",
         command<DrivesAwakeScriptCommand>(std::nullopt, QVariant(false)),
         QStringLiteral("Request accepted: drives awake off. Use session status to check the result."),
         0,
         {},
         {"drives off"}},
        {"drives with text", command<DrivesAwakeScriptCommand>(std::nullopt, QVariant(QStringLiteral("false"))),
         std::nullopt, -1700, booleanMessage},
        {"automatic true",
         command<AutomaticTriggersScriptCommand>(std::nullopt, QVariant(true)),
         QStringLiteral("Request accepted: automatic triggers on. Use session status to check the result."),
         0,
         {},
         {"automatic on"}},
        {"automatic with 0", command<AutomaticTriggersScriptCommand>(std::nullopt, QVariant(0)), std::nullopt, -1700,
         booleanMessage},
    };
    for (const CommandRow &row : rows) {
        // The list belongs to the fixture and grows across rows, so it is emptied before each
        // command.
        calls.clear();
        expectOutcome(row, calls);
    }
}

TEST_F(BridgeTest, StartPassesTheDurationUnrounded) {
    installHooks();
    StartSessionScriptCommand start(minutesArgument(90.5));
    EXPECT_EQ(start.performDefaultImplementation(), startReply);
    EXPECT_EQ(startMinutes, 90.5);
    // A start without arguments must pass an empty duration. Run after the 90.5 one, it also shows
    // that nothing is carried over from the earlier command.
    StartSessionScriptCommand plain;
    EXPECT_EQ(plain.performDefaultImplementation(), startReply);
    EXPECT_EQ(startMinutes, std::nullopt);
}

// Covers both states without hooks: the first pass relies on the reset in SetUp, the second
// installs the hooks and removes them again. In both, a valid command has to answer -10000 and
// call nothing.
TEST_F(BridgeTest, WellFormedCommandsAreUnavailableBeforeHooksAndAfterReset) {
    for (const bool afterReset : {false, true}) {
        if (afterReset) {
            installHooks();
            AutomationBridge::shared().reset();
        }
        // Taken by value, because the expected error is written into the row before it is checked.
        for (CommandRow row : wellFormedCommands()) {
            row.errorNumber = -10000;
            row.errorString = unavailableMessage;
            calls.clear();
            expectOutcome(row, calls);
        }
    }
    // Argument errors still come first.
    ScreenAwakeScriptCommand malformed(std::nullopt, QVariant(1));
    // The hooks are still cleared here, so -1700 instead of -10000 shows that the argument is
    // parsed before the bridge is asked.
    EXPECT_EQ(malformed.performDefaultImplementation(), std::nullopt);
    EXPECT_EQ(malformed.scriptErrorNumber(), -1700);
}

// Runs `body` on a plain thread while the GUI thread keeps its event loop going.
void runOnWorkerThread(const std::function<void()> &body) {
    // Written by the worker and polled by this thread, hence atomic.
    std::atomic<bool> done = false;
    std::thread worker([&] {
        body();
        done = true;
    });
    // The worker's call waits for its hook to run on this thread, so this thread has to handle
    // events instead of going straight to the join. Events are handled in turns of at most 10 ms,
    // with `done` checked between them.
    QElapsedTimer waited;
    waited.start();
    while (!done && waited.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The caller's variables are captured by reference in `body`. Joining first means they outlive
    // the worker, and that the values it wrote can be read without a lock.
    worker.join();
}

// Runs each valid command once on the GUI thread for a reference reply and once on a worker. The
// replies have to match, and the worker's hook must still have run on the GUI thread.
TEST_F(BridgeTest, ACommandFromAWorkerThreadRunsItsHookOnTheGuiThread) {
    installHooks();
    for (const CommandRow &row : wellFormedCommands()) {
        SCOPED_TRACE(row.name);
        std::optional<QString> onGuiThread = row.make()->performDefaultImplementation();
        std::optional<QString> onWorker;
        // Drops the entry from the GUI run, so the single thread expected below can come from the
        // worker's command alone.
        hookThreads.clear();
        runOnWorkerThread([&] { onWorker = row.make()->performDefaultImplementation(); });
        // Two empty replies would also be equal, so the comparison below means nothing unless the
        // worker's command succeeded.
        EXPECT_TRUE(onWorker.has_value());
        EXPECT_EQ(onWorker, onGuiThread);
        EXPECT_EQ(hookThreads, std::vector<QThread *>{QCoreApplication::instance()->thread()});
    }
}

// No hooks are installed, so the bridge refuses the status request. The refusal has to come back
// to the worker as an ordinary script error, not be lost on the GUI thread.
TEST_F(BridgeTest, AFailureOnTheGuiThreadReachesTheWorkerThreadCommand) {
    std::optional<QString> reply;
    int errorNumber = 0;
    runOnWorkerThread([&] {
        SessionStatusScriptCommand status;
        reply = status.performDefaultImplementation();
        // Copied out here because the command is destroyed when the worker's function ends.
        errorNumber = status.scriptErrorNumber();
    });
    EXPECT_EQ(reply, std::nullopt);
    EXPECT_EQ(errorNumber, -10000);
}

}  // namespace
}  // namespace nocturo
