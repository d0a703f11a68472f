// nocturoctl: sends one script command to Nocturo on the session bus and prints its reply.
//
// The names below are the application's fixed scripting interface; this tool shares no code
// with the application, so that it stays a plain D-Bus client.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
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
#include <QVariant>

#include <chrono>
#include <cstdio>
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

// A command that starts Nocturo waits this long at most for it to be ready, asking this often.
constexpr std::chrono::seconds startupLimit{15};
constexpr std::chrono::milliseconds startupPause{100};

// The application's answers while it starts, stated here because this tool links none of its
// code. Before its script hooks are installed every command fails with this message
// (AutomationInterfaceError::unavailable, app/automation/automation_interface_error.cpp). While it
// reads the first state its status begins with this word (SessionModel::scriptStatus,
// app/session/session_model.cpp), and a command sent then is acknowledged but refused ("A change
// is already in progress. Wait for it to finish, then retry the command.", AppDelegate's busy
// refusal, app/ui/app_delegate.cpp), which only a later status shows.
const QString stillStarting = QStringLiteral("Nocturo is still starting or shutting down. Try again shortly.");
const QString busyState = QStringLiteral("updating");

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
    "\n"
    "The command may also be one argument: nocturoctl \"start session for minutes 60\".\n"
    "VALUE is read as JSON: 60 and 90.5 are numbers, true and false Booleans, '\"60\"' a text\n"
    "and [1] a list. Nocturo checks it; a set command without VALUE sends none.\n"
    "Commands acknowledge the request; check session status for the result.\n"
    "When Nocturo is not running, the command starts it and waits for it to be ready\n"
    "(15 seconds at most).\n"
    "\n"
    "The commands are the methods of the D-Bus interface local.plenor.Nocturo.Scripting at\n"
    "/local/plenor/Nocturo on the session bus (name local.plenor.Nocturo); see nocturoctl(1).\n"
    "\n"
    "Exit status: 0 the reply was printed, 1 Nocturo refused the command, 64 usage error,\n"
    "69 Nocturo is not running and could not be started.\n";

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
        {{"start", "session"}, QStringLiteral("StartSession"), ValueRule::none},
        {{"stop", "session"}, QStringLiteral("StopSession"), ValueRule::none},
        {{"session", "status"}, QStringLiteral("SessionStatus"), ValueRule::none},
        {{"set", "screen", "awake"}, QStringLiteral("SetScreenAwake"), ValueRule::optional},
        {{"set", "drives", "awake"}, QStringLiteral("SetDrivesAwake"), ValueRule::optional},
        {{"set", "automatic", "triggers"}, QStringLiteral("SetAutomaticTriggers"), ValueRule::optional},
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
        if (!text.endsWith(QLatin1Char('\n'))) text += QLatin1Char('\n');
        printTo(stdout, text);
        return 0;
    }
    const QString name = reply.errorName();
    if (name == cannotCoerce) return refused(reply.errorMessage(), -1700);
    if (name == failed) return refused(reply.errorMessage(), -10000);
    // Nobody owns the name and the bus could not start anybody for it, or the bus went away.
    const QDBusError::ErrorType type = QDBusError(reply).type();
    if (type == QDBusError::ServiceUnknown || type == QDBusError::NoServer || type == QDBusError::Disconnected ||
        type == QDBusError::NoReply || type == QDBusError::Timeout || type == QDBusError::TimedOut ||
        name.startsWith(QStringLiteral("org.freedesktop.DBus.Error.Spawn.")) ||
        name == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return unavailable(
            QStringLiteral("no answer from %1 on the session bus: %2").arg(service, reply.errorMessage()));
    printTo(stderr, QStringLiteral("nocturoctl: %1: %2\n").arg(name, reply.errorMessage()));
    return exitRefused;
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

// Nobody owned the name: this status call has the bus start Nocturo through its activation file,
// and is repeated until Nocturo answers as ready (or the limit passes). Gives the last answer.
QDBusMessage startAndWait(QDBusConnection &bus) {
    const QDeadlineTimer deadline(startupLimit);
    for (;;) {
        QDBusMessage status = bus.call(methodCall(QStringLiteral("SessionStatus")), QDBus::Block);
        if (!starting(status) || deadline.hasExpired()) return status;
        QThread::msleep(static_cast<unsigned long>(startupPause.count()));
    }
}

int send(QDBusConnection bus, const Command &command, const std::optional<QVariant> &value) {
    if (!bus.isConnected()) return unavailable(QStringLiteral("no D-Bus session bus: ") + bus.lastError().message());
    // A running Nocturo answers at once, whatever it is doing: a command refused then is the
    // user's to see. Only a start this command causes is waited for, since the command would
    // otherwise always reach an application that cannot act on it yet. If the bus cannot say,
    // the command goes out as it is.
    const QDBusReply<bool> running = bus.interface()->isServiceRegistered(service);
    if (running.isValid() && !running.value()) {
        const QDBusMessage status = startAndWait(bus);
        if (command.method == QStringLiteral("SessionStatus")) return answer(status);
        // Nothing could be started: that is the answer. Still not ready at the limit: the command
        // goes out anyway, and its own answer is reported.
        if (status.type() != QDBusMessage::ReplyMessage && !starting(status)) return answer(status);
    }
    QDBusMessage call = methodCall(command.method);
    if (command.method == QStringLiteral("StartSession")) {
        QVariantMap evaluated;
        if (value) evaluated.insert(QStringLiteral("minutes"), *value);
        call << evaluated;
    } else if (value) {
        call << QVariant::fromValue(QDBusVariant(*value));
    }
    // Auto-start stays on: the bus may start Nocturo through its activation file.
    return answer(bus.call(call, QDBus::Block));
}

}  // namespace

int main(int argc, char **argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    QCoreApplication app(argc, argv);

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

    // With no address at all libdbus would launch a bus of its own, which stays behind afterwards
    // and has no Nocturo on it anyway.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") &&
        (runtime.isEmpty() || !QFileInfo(runtime + QStringLiteral("/bus")).exists()))
        return unavailable(QStringLiteral("no D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set"));
    const int status = send(QDBusConnection::sessionBus(), *matched, value);
    // Qt's D-Bus thread is still running during the teardown of the global objects, and at times
    // prints warnings into our standard error then; scripts read that stream. Nothing is left to
    // clean up once the answer is written.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
