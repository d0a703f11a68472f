// nocturoctl: sends one script command to Nocturo on the session bus and prints its reply.
//
// The names below are the application's fixed scripting interface; this tool shares no code
// with the application, so that it stays a plain D-Bus client.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QVariant>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

namespace {

// sysexits.h
constexpr int exitRefused = 1;
constexpr int exitUsage = 64;
constexpr int exitUnavailable = 69;

const QString service = QStringLiteral("local.plenor.Nocturo");
const QString objectPath = QStringLiteral("/local/plenor/Nocturo");
const QString interfaceName = QStringLiteral("local.plenor.Nocturo.Scripting");
const QString cannotCoerce = QStringLiteral("local.plenor.Nocturo.Error.CannotCoerce");
const QString failed = QStringLiteral("local.plenor.Nocturo.Error.Failed");

// A command waits this long at most for Nocturo to be ready (started, or done with a change in
// progress) before it goes out, asking this often.
constexpr std::chrono::seconds startupLimit{15};
constexpr std::chrono::milliseconds startupPause{100};
// Once accepted, a change is waited for this long at most: a first start includes setting up the
// helper, with an administrator's approval.
constexpr std::chrono::minutes changeLimit{10};
// Every call has a limit of its own, so that a bus that drops the connection or an application
// that stops answering never leaves a script waiting for ever.
constexpr int callLimitMs = 25'000;
// D-Bus nests at most 32 containers, and every level of a list takes two (the array and the
// variants in it); a message nested deeper makes the bus drop the connection.
constexpr int deepestValue = 16;

// The application's answers while it starts, stated here because this tool links none of its
// code. Before its script hooks are installed every command fails with this message
// (AutomationInterfaceError::unavailable, app/automation/automation_interface_error.cpp). While it
// reads the first state its status begins with this word (SessionModel::scriptStatus,
// app/session/session_model.cpp), and a command sent then is acknowledged but refused ("A change
// is already in progress. Wait for it to finish, then retry the command.", AppDelegate's busy
// refusal, app/ui/app_delegate.cpp), which only a later status shows.
const QString stillStarting = QStringLiteral("Nocturo is still starting or shutting down. Try again shortly.");
const QString busyState = QStringLiteral("updating");
const QString busyRefusal =
    QStringLiteral("A change is already in progress. Wait for it to finish, then retry the command.");
const QString errorPart = QStringLiteral("; error=");

const char usageText[] =
    "Usage: nocturoctl COMMAND\n"
    "       nocturoctl --help | --version\n"
    "Sends one script command to Nocturo and prints its reply.\n"
    "\n"
    "Commands:\n"
    "  start session\n"
    "  start session for minutes VALUE\n"
    "  stop session\n"
    "  session status\n"
    "  set screen awake VALUE\n"
    "  set drives awake VALUE\n"
    "  set automatic triggers VALUE\n"
    "  toggle session\n"
    "  toggle screen\n"
    "  start session while pid PID\n"
    "  run [--for MINUTES] -- COMMAND [ARGUMENTS...]\n"
    "  inhibitors\n"
    "\n"
    "toggle session and toggle screen do what the first two keyboard shortcuts do, so a\n"
    "desktop's keyboard settings can bind them. start session while pid keeps the computer\n"
    "awake while that process of yours runs. run starts COMMAND, keeps the computer awake while\n"
    "it runs (at most MINUTES when given), and exits with its exit status (128 + the signal's\n"
    "number when a signal ended it); Ctrl+C and SIGTERM reach COMMAND. inhibitors lists the\n"
    "other programs keeping the computer awake, one a line, tab-separated: who, what, why,\n"
    "mode, uid, pid.\n"
    "\n"
    "The command may also be one argument: nocturoctl \"start session for minutes 60\".\n"
    "VALUE is read as JSON: 60 and 90.5 are numbers, true and false Booleans, '\"60\"' a text\n"
    "and [1] a list, nested 16 levels deep at most. Nocturo checks it; a set command without\n"
    "VALUE sends none.\n"
    "A command waits while Nocturo is busy with another change (15 seconds at most), then\n"
    "waits until its own change has finished, prints Nocturo's reply and, when the change\n"
    "failed or was refused, says why on standard error. When Nocturo is not running, the\n"
    "command starts it and waits for it to be ready (15 seconds at most).\n"
    "\n"
    "The commands are the methods of the D-Bus interface local.plenor.Nocturo.Scripting at\n"
    "/local/plenor/Nocturo on the session bus (name local.plenor.Nocturo); see nocturoctl(1).\n"
    "\n"
    "Exit status: 0 done, 1 Nocturo refused the command or the change failed, 64 usage\n"
    "error, 69 Nocturo is not running and could not be started, or stopped answering.\n";

enum class ValueRule { none, required, optional };

struct Command {
    QStringList words;
    QString method;
    ValueRule value;
};

// Longer phrases first, so that "start session for minutes" wins over "start session".
const std::vector<Command> &commands() {
    static const std::vector<Command> table{
        {{"start", "session", "for", "minutes"}, QStringLiteral("StartSession"), ValueRule::required},
        {{"start", "session", "while", "pid"}, QStringLiteral("StartProcessSession"), ValueRule::required},
        {{"start", "session"}, QStringLiteral("StartSession"), ValueRule::none},
        {{"stop", "session"}, QStringLiteral("StopSession"), ValueRule::none},
        {{"session", "status"}, QStringLiteral("SessionStatus"), ValueRule::none},
        {{"set", "screen", "awake"}, QStringLiteral("SetScreenAwake"), ValueRule::optional},
        {{"set", "drives", "awake"}, QStringLiteral("SetDrivesAwake"), ValueRule::optional},
        {{"set", "automatic", "triggers"}, QStringLiteral("SetAutomaticTriggers"), ValueRule::optional},
        {{"toggle", "session"}, QStringLiteral("ToggleSession"), ValueRule::none},
        {{"toggle", "screen"}, QStringLiteral("ToggleScreen"), ValueRule::none},
        {{"inhibitors"}, QStringLiteral("Inhibitors"), ValueRule::none},
    };
    return table;
}

void printTo(std::FILE *stream, const QString &text) {
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

int usageError(const QString &why) {
    printTo(stderr, QStringLiteral("nocturoctl: ") + why + QStringLiteral("\n\n") + QString::fromLatin1(usageText));
    return exitUsage;
}

// A JSON value as the D-Bus value a script means: an integer stays an integer, a list becomes an
// array of variants. Null has no D-Bus value.
std::optional<QVariant> dbusValue(const QJsonValue &value) {
    switch (value.type()) {
        case QJsonValue::Bool:
            return QVariant(value.toBool());
        case QJsonValue::Double: {
            const QVariant number = value.toVariant();
            if (number.metaType().id() == QMetaType::LongLong) {
                const qlonglong integer = number.toLongLong();
                if (integer >= std::numeric_limits<int>::min() && integer <= std::numeric_limits<int>::max())
                    return QVariant(static_cast<int>(integer));
                return QVariant(integer);
            }
            return QVariant(value.toDouble());
        }
        case QJsonValue::String:
            return QVariant(value.toString());
        case QJsonValue::Array: {
            QVariantList list;
            for (const QJsonValue &element : value.toArray()) {
                std::optional<QVariant> converted = dbusValue(element);
                if (!converted) return std::nullopt;
                list.append(QVariant::fromValue(QDBusVariant(*converted)));
            }
            return QVariant(list);
        }
        case QJsonValue::Object: {
            QVariantMap map;
            const QJsonObject object = value.toObject();
            for (auto it = object.begin(); it != object.end(); ++it) {
                std::optional<QVariant> converted = dbusValue(it.value());
                if (!converted) return std::nullopt;
                map.insert(it.key(), *converted);
            }
            return QVariant(map);
        }
        case QJsonValue::Null:
        case QJsonValue::Undefined:
            break;
    }
    return std::nullopt;
}

// How many lists are nested in `value`: 0 for a number, 1 for [1], 2 for [[1]].
int depth(const QJsonValue &value) {
    int deepest = 0;
    if (value.isArray()) {
        for (const QJsonValue &element : value.toArray()) deepest = std::max(deepest, depth(element));
        return deepest + 1;
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) deepest = std::max(deepest, depth(it.value()));
        return deepest + 1;
    }
    return 0;
}

// Scalars and arrays only at the top: a script names a number, a Boolean, a text or a list.
std::optional<QVariant> parseValue(const QString &text, QString &why) {
    QJsonParseError error{};
    const QJsonDocument document =
        QJsonDocument::fromJson((QStringLiteral("[") + text + QStringLiteral("]")).toUtf8(), &error);
    const QJsonArray array = document.array();
    if (error.error != QJsonParseError::NoError || !document.isArray() || array.size() != 1 || array.at(0).isObject() ||
        array.at(0).isNull()) {
        why = QStringLiteral("not a value: ") + text +
              QStringLiteral(" (write a number, true, false, a text in double quotes or a [list])");
        return std::nullopt;
    }
    if (depth(array.at(0)) > deepestValue) {
        why = QStringLiteral("a value may hold lists at most %1 levels deep: ").arg(deepestValue) + text;
        return std::nullopt;
    }
    std::optional<QVariant> value = dbusValue(array.at(0));
    if (!value) why = QStringLiteral("a list cannot hold null: ") + text;
    return value;
}

int refused(const QString &message, int number) {
    printTo(stderr, QStringLiteral("nocturoctl: %1 (error %2)\n").arg(message).arg(number));
    return exitRefused;
}

int unavailable(const QString &why) {
    printTo(stderr, QStringLiteral("nocturoctl: Nocturo is not running and could not be started (%1).\n").arg(why));
    return exitUnavailable;
}

int answer(const QDBusMessage &reply) {
    if (reply.type() == QDBusMessage::ReplyMessage) {
        QString text = reply.arguments().value(0).toString();
        // An empty answer (nobody else keeps the computer awake) prints nothing at all.
        if (!text.isEmpty() && !text.endsWith(QLatin1Char('\n'))) text += QLatin1Char('\n');
        printTo(stdout, text);
        return 0;
    }
    const QString name = reply.errorName();
    if (name == cannotCoerce) return refused(reply.errorMessage(), -1700);
    if (name == failed) return refused(reply.errorMessage(), -10000);
    const QDBusError::ErrorType type = QDBusError(reply).type();
    if (type == QDBusError::Disconnected) {
        printTo(stderr, QStringLiteral("nocturoctl: the session bus dropped the connection before Nocturo answered.\n"));
        return exitUnavailable;
    }
    if (type == QDBusError::NoReply || type == QDBusError::Timeout || type == QDBusError::TimedOut) {
        printTo(stderr, QStringLiteral("nocturoctl: Nocturo did not answer within %1 seconds.\n").arg(callLimitMs / 1000));
        return exitUnavailable;
    }
    // Nobody owns the name and the bus could not start anybody for it, or the bus went away.
    if (type == QDBusError::ServiceUnknown || type == QDBusError::NoServer ||
        name.startsWith(QStringLiteral("org.freedesktop.DBus.Error.Spawn.")) ||
        name == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return unavailable(
            QStringLiteral("no answer from %1 on the session bus: %2").arg(service, reply.errorMessage()));
    printTo(stderr, QStringLiteral("nocturoctl: %1: %2\n").arg(name, reply.errorMessage()));
    return exitRefused;
}

// One call with its limit. Qt's blocking call never returns when the bus drops the connection
// while it waits (its own time limit included), so the call is waited for here, with an eye on
// the connection.
QDBusMessage callWithin(QDBusConnection &bus, const QDBusMessage &message) {
    QDBusPendingCall pending = bus.asyncCall(message, callLimitMs);
    if (!pending.isFinished()) {
        QDBusPendingCallWatcher watcher(pending);
        QEventLoop loop;
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
        QTimer connection;
        QObject::connect(&connection, &QTimer::timeout, &loop, [&] {
            if (!bus.isConnected()) loop.quit();
        });
        connection.start(100);
        QTimer::singleShot(callLimitMs + 1000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (pending.isFinished()) return pending.reply();
    if (!bus.isConnected())
        return QDBusMessage::createError(QDBusError::Disconnected, QStringLiteral("The connection was lost."));
    return QDBusMessage::createError(QDBusError::NoReply, QStringLiteral("No reply in time."));
}

QDBusMessage methodCall(const QString &method) {
    return QDBusMessage::createMethodCall(service, objectPath, interfaceName, method);
}

// True for the answers of an application that is still starting.
bool starting(const QDBusMessage &reply) {
    if (reply.type() == QDBusMessage::ErrorMessage)
        return reply.errorName() == failed && reply.errorMessage() == stillStarting;
    return reply.type() == QDBusMessage::ReplyMessage &&
           reply.arguments().value(0).toString().section(QStringLiteral("; "), 0, 0) == busyState;
}

// Asks for the status until Nocturo answers as ready: started, and not in the middle of a change
// (or the deadline passes). When nobody owns the name, the first call has the bus start Nocturo
// through its activation file. Gives the last answer.
QDBusMessage waitUntilReady(QDBusConnection &bus, const QDeadlineTimer &deadline) {
    for (;;) {
        QDBusMessage status = callWithin(bus, methodCall(QStringLiteral("SessionStatus")));
        if (!starting(status) || deadline.hasExpired()) return status;
        QThread::msleep(static_cast<unsigned long>(startupPause.count()));
    }
}

QDBusMessage startAndWait(QDBusConnection &bus) {
    return waitUntilReady(bus, QDeadlineTimer(startupLimit));
}

// The engine's message in a status ("" for none). It is the last part and copied as it is, so it
// may hold "; " itself.
QString errorOf(const QDBusMessage &status) {
    const QString text = status.arguments().value(0).toString();
    const qsizetype at = text.indexOf(errorPart);
    if (at < 0) return {};
    const QString error = text.mid(at + errorPart.size());
    return error == QStringLiteral("none") ? QString() : error;
}

bool stillUpdating(const QDBusMessage &status) {
    return status.type() == QDBusMessage::ReplyMessage &&
           status.arguments().value(0).toString().section(QStringLiteral("; "), 0, 0) == busyState;
}

// Sends `call` and gives Nocturo's answer (or the bus's error), for session status and run. A
// start this call causes is waited for, since the call would otherwise always reach an
// application that cannot act on it yet. If the bus cannot say, the call goes out as it is.
QDBusMessage deliver(QDBusConnection &bus, const QDBusMessage &call) {
    QDBusMessage hasOwner = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    hasOwner << service;
    const QDBusMessage running = callWithin(bus, hasOwner);
    if (running.type() == QDBusMessage::ReplyMessage && !running.arguments().value(0).toBool()) {
        const QDBusMessage status = startAndWait(bus);
        if (call.member() == QStringLiteral("SessionStatus")) return status;
        // Nothing could be started: that is the answer. Still not ready at the limit: the command
        // goes out anyway, and its own answer is reported.
        if (status.type() != QDBusMessage::ReplyMessage && !starting(status)) return status;
    }
    // Auto-start stays on: the bus may start Nocturo through its activation file.
    return callWithin(bus, call);
}

// A pid as a script writes it: a whole number the kernel could hand out.
std::optional<uint> processID(const QVariant &value) {
    bool ok = false;
    const qlonglong pid = value.toLongLong(&ok);
    const int type = value.metaType().id();
    if (!ok || (type != QMetaType::Int && type != QMetaType::LongLong) || pid <= 0 ||
        pid > std::numeric_limits<uint>::max())
        return std::nullopt;
    return static_cast<uint>(pid);
}

QDBusMessage processSessionCall(uint pid, const QString &name, std::optional<double> minutes) {
    QDBusMessage call = methodCall(QStringLiteral("StartProcessSession"));
    QVariantMap options;
    if (minutes) options.insert(QStringLiteral("minutes"), *minutes);
    call << pid << name << options;
    return call;
}

// A command that changes something: sent once Nocturo is ready, then followed until the change
// has finished, so that a script's next line finds it done. The reply is printed as Nocturo gave
// it; a change that failed or was refused is also said on standard error, with status 1.
int change(QDBusConnection &bus, const QDBusMessage &call) {
    // These commands clear the engine's message when they act, so any message afterwards is theirs;
    // after the others only a message that was not there before is.
    static const QStringList clearing{QStringLiteral("StartSession"), QStringLiteral("StopSession"),
                                      QStringLiteral("ToggleSession"), QStringLiteral("StartProcessSession")};
    const bool clears = clearing.contains(call.member());
    const QDeadlineTimer sendBy(startupLimit);
    QDBusMessage reply;
    QDBusMessage after;
    QString before;
    for (;;) {
        // Sent while Nocturo is updating, the command would only be refused.
        const QDBusMessage ready = waitUntilReady(bus, sendBy);
        // Nothing could be started, or the bus failed: that is the answer.
        if (ready.type() != QDBusMessage::ReplyMessage && !starting(ready)) return answer(ready);
        before = ready.type() == QDBusMessage::ReplyMessage ? errorOf(ready) : QString();
        reply = callWithin(bus, call);
        if (reply.type() != QDBusMessage::ReplyMessage) return answer(reply);
        after = waitUntilReady(bus, QDeadlineTimer(changeLimit));
        if (after.type() != QDBusMessage::ReplyMessage) {
            answer(reply);
            return answer(after);
        }
        // A change (the loop's own, at times) began between the look and the command: once more,
        // while the time allows.
        const bool refusedAsBusy = errorOf(after) == busyRefusal && (clears || before != busyRefusal);
        if (!refusedAsBusy || sendBy.hasExpired()) break;
    }
    answer(reply);
    if (stillUpdating(after)) {
        printTo(stderr, QStringLiteral("nocturoctl: Nocturo was still updating after %1 minutes; check session status.\n")
                            .arg(changeLimit.count()));
        return exitRefused;
    }
    const QString error = errorOf(after);
    if (!error.isEmpty() && (clears || error != before)) {
        printTo(stderr, QStringLiteral("nocturoctl: ") + error + QLatin1Char('\n'));
        return exitRefused;
    }
    return 0;
}

int send(QDBusConnection bus, const Command &command, const std::optional<QVariant> &value) {
    if (!bus.isConnected()) return unavailable(QStringLiteral("no D-Bus session bus: ") + bus.lastError().message());
    QDBusMessage call = methodCall(command.method);
    if (command.method == QStringLiteral("StartSession")) {
        QVariantMap evaluated;
        if (value) evaluated.insert(QStringLiteral("minutes"), *value);
        call << evaluated;
    } else if (command.method == QStringLiteral("StartProcessSession")) {
        const std::optional<uint> pid = processID(*value);
        if (!pid) return usageError(QStringLiteral("not a process ID: ") + value->toString());
        call = processSessionCall(*pid, QString(), std::nullopt);
    } else if (value) {
        call << QVariant::fromValue(QDBusVariant(*value));
    }
    // Questions change nothing: there is no change to wait for.
    if (command.method == QStringLiteral("SessionStatus") || command.method == QStringLiteral("Inhibitors"))
        return answer(deliver(bus, call));
    return change(bus, call);
}

// --- run: a command that keeps the computer awake while it runs ---

// The child, for the signal handler: 0 until it was started.
volatile sig_atomic_t runningChild = 0;

// Signals sent to this client are passed on to the command. Those the terminal sends (Ctrl+C,
// Ctrl+\\, a hang-up) reach the whole foreground group, the command included, so passing them on
// would deliver them twice.
void forwardSignal(int number, siginfo_t *info, void *) {
    if (runningChild > 0 && (info == nullptr || info->si_code != SI_KERNEL)) ::kill(runningChild, number);
}

constexpr std::array<int, 4> forwardedSignals{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

bool haveSessionBus();

// A started command, or the exit status a shell gives one that could not be started (126, 127).
struct Started {
    pid_t child = 0;
    int failure = 0;
};

// Starts argv[0] with the rest as its arguments (searched on PATH); says why when it cannot.
Started startCommand(const std::vector<std::string> &command) {
    std::vector<char *> argv;
    for (const std::string &word : command) argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful one closes it unread.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        printTo(stderr, QStringLiteral("nocturoctl: cannot run %1: %2\n")
                            .arg(QString::fromStdString(command[0]), QString::fromLocal8Bit(std::strerror(errno))));
        return {0, 126};
    }
    struct sigaction forward {};
    forward.sa_sigaction = forwardSignal;
    forward.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&forward.sa_mask);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int number : forwardedSignals) {
        sigaddset(&blocked, number);
        ::sigaction(number, &forward, nullptr);
    }
    // No signal may fall between the start and the moment the handler knows the child.
    ::sigprocmask(SIG_BLOCK, &blocked, &previous);
    const pid_t child = ::fork();
    if (child == 0) {
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (int number : forwardedSignals) ::sigaction(number, &standard, nullptr);
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::close(report[0]);
        ::execvp(argv[0], argv.data());
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    const int forkError = errno;
    if (child > 0) runningChild = child;
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ::close(report[1]);
    if (child < 0) {
        ::close(report[0]);
        printTo(stderr, QStringLiteral("nocturoctl: cannot run %1: %2\n")
                            .arg(QString::fromStdString(command[0]), QString::fromLocal8Bit(std::strerror(forkError))));
        return {0, 126};
    }
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got <= 0) return {child, 0};
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    runningChild = 0;
    printTo(stderr, QStringLiteral("nocturoctl: cannot run %1: %2\n")
                        .arg(QString::fromStdString(command[0]), QString::fromLocal8Bit(std::strerror(error))));
    return {0, error == ENOENT ? 127 : 126};
}

// Whether the command has ended already, leaving it to be waited for.
bool hasEnded(pid_t child) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
}

int waitForCommand(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return 127;
    }
    runningChild = 0;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

int run(const QStringList &arguments) {
    std::optional<double> minutes;
    qsizetype next = 0;
    while (next < arguments.size()) {
        const QString &argument = arguments[next];
        if (argument == QStringLiteral("--")) {
            ++next;
            break;
        }
        if (argument == QStringLiteral("--for") || argument.startsWith(QStringLiteral("--for="))) {
            QString text = argument.mid(6);
            if (argument == QStringLiteral("--for")) {
                if (next + 1 >= arguments.size()) return usageError(QStringLiteral("\"--for\" needs a number of minutes"));
                text = arguments[++next];
            }
            bool ok = false;
            const double value = text.toDouble(&ok);
            if (!ok || !std::isfinite(value) || value < 1 || value > 10080)
                return usageError(QStringLiteral("not a number of minutes from 1 to 10080: ") + text);
            minutes = value;
            ++next;
            continue;
        }
        if (argument.startsWith(QStringLiteral("-")))
            return usageError(QStringLiteral("unknown option of run: ") + argument);
        break;
    }
    if (next >= arguments.size()) return usageError(QStringLiteral("\"run\" needs a command"));
    std::vector<std::string> command;
    for (qsizetype i = next; i < arguments.size(); ++i) command.push_back(arguments[i].toLocal8Bit().toStdString());

    const Started started = startCommand(command);
    if (started.child <= 0) return started.failure;
    const pid_t child = started.child;

    // The command runs whatever Nocturo answers: it is the user's work, and the session is only
    // there to serve it. A refusal is said once, on standard error.
    const QString name = QFileInfo(QString::fromStdString(command[0])).fileName();
    QString problem;
    if (!haveSessionBus()) {
        problem = QStringLiteral("DBUS_SESSION_BUS_ADDRESS is not set");
    } else if (QDBusConnection bus = QDBusConnection::sessionBus(); !bus.isConnected()) {
        problem = QStringLiteral("no D-Bus session bus: ") + bus.lastError().message();
    } else {
        const QDBusMessage reply = deliver(bus, processSessionCall(static_cast<uint>(child), name, minutes));
        if (reply.type() != QDBusMessage::ReplyMessage) problem = reply.errorMessage();
    }
    if (!problem.isEmpty() && !hasEnded(child))
        printTo(stderr, QStringLiteral("nocturoctl: %1 runs, but the computer is not kept awake for it: %2\n")
                            .arg(name, problem));
    return waitForCommand(child);
}

// With no address at all libdbus would launch a bus of its own, which stays behind afterwards
// and has no Nocturo on it anyway.
bool haveSessionBus() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") ||
           (!runtime.isEmpty() && QFileInfo(runtime + QStringLiteral("/bus")).exists());
}

// Qt's D-Bus thread is still running during the teardown of the global objects, and at times
// prints warnings into our standard error then; scripts read that stream. Nothing is left to
// clean up once the answer is written.
[[noreturn]] void leave(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace

namespace {

int launch(int argc, char **argv);

}  // namespace

int main(int argc, char **argv) {
    // A script reads a line and a status, never an abort.
    try {
        leave(launch(argc, argv));
    } catch (const std::exception &failure) {
        printTo(stderr, QStringLiteral("nocturoctl: stopped by an unexpected error: %1\n")
                            .arg(QString::fromLocal8Bit(failure.what())));
    } catch (...) {
        printTo(stderr, QStringLiteral("nocturoctl: stopped by an unexpected error.\n"));
    }
    leave(70);  // EX_SOFTWARE
}

namespace {

int launch(int argc, char **argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    QCoreApplication app(argc, argv);

    // run's own arguments are the command's: they are neither joined nor looked at for --help.
    if (!arguments.isEmpty() && arguments.front() == QStringLiteral("run")) leave(run(arguments.mid(1)));

    if (arguments.contains(QStringLiteral("--help")) || arguments.contains(QStringLiteral("-h"))) {
        printTo(stdout, QString::fromLatin1(usageText));
        return 0;
    }
    if (arguments == QStringList{QStringLiteral("--version")}) {
        printTo(stdout, QStringLiteral("nocturoctl " NOCTURO_VERSION "\n"));
        return 0;
    }
    if (arguments.isEmpty()) return usageError(QStringLiteral("no command given"));

    // The words may come one per argument or all in one; the value is everything after them.
    const QString text = arguments.join(QLatin1Char(' ')).trimmed();
    static const QRegularExpression word(QStringLiteral("\\S+"));
    const Command *matched = nullptr;
    QString rest;
    for (const Command &command : commands()) {
        QRegularExpressionMatchIterator words = word.globalMatch(text);
        qsizetype end = 0;
        bool same = true;
        for (const QString &expected : command.words) {
            if (!words.hasNext()) {
                same = false;
                break;
            }
            const QRegularExpressionMatch next = words.next();
            if (next.captured().compare(expected, Qt::CaseInsensitive) != 0) {
                same = false;
                break;
            }
            end = next.capturedEnd();
        }
        if (!same) continue;
        rest = text.mid(end).trimmed();
        if (command.value == ValueRule::none && !rest.isEmpty()) continue;
        matched = &command;
        break;
    }
    if (matched == nullptr) return usageError(QStringLiteral("unknown command: ") + text);
    if (matched->value == ValueRule::required && rest.isEmpty())
        return usageError(QStringLiteral("\"") + matched->words.join(QLatin1Char(' ')) +
                          QStringLiteral("\" needs a value"));

    std::optional<QVariant> value;
    if (!rest.isEmpty()) {
        QString why;
        value = parseValue(rest, why);
        if (!value) return usageError(why);
    }

    if (!haveSessionBus())
        return unavailable(QStringLiteral("no D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set"));
    leave(send(QDBusConnection::sessionBus(), *matched, value));
}

}  // namespace
