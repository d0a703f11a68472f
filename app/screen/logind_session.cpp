/*
 * Keeps an in-memory copy of three logind session properties and answers from it whether the
 * session is usable. A read is a chain of asynchronous calls: the session's Id, then its object
 * path, then all its properties, each reply handler asking the next question through ask(). A step
 * that fails ends in giveUp(), which clears the copy and marks the state settled. Afterwards
 * PropertiesChanged signals update the copy, and a change of the service's owner either starts the
 * chain again or clears the copy. A generation counter ties each reply to the read that asked for
 * it.
 */
#include "screen/logind_session.h"

#include "screen/screen_awake_controller.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QPointer>
#include <QThread>

namespace nocturo {

namespace {

const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString autoPath = QStringLiteral("/org/freedesktop/login1/session/auto");
const QString activeKey = QStringLiteral("Active");
const QString stateKey = QStringLiteral("State");
const QString lockedKey = QStringLiteral("LockedHint");

}  // namespace

LogindSessionState::LogindSessionState(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(std::move(bus)) {
    if (m_bus.isConnected()) {
        // A logind that starts late, or restarts, is read again; sessions outlive its restarts.
        m_serviceWatcher =
            new QDBusServiceWatcher(logind::service, m_bus, QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(m_serviceWatcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                &LogindSessionState::serviceOwnerChanged);
    }
    // Without a bus connection this gives up before the constructor returns, so changed() is
    // emitted before anyone can be connected to it; isSettled() tells a caller that came later.
    start();
}

LogindSessionState::~LogindSessionState() {
    unwatch();
}

LogindSessionState &LogindSessionState::shared() {
    // Parented to the application, so it goes with it; never touched from another thread.
    static QPointer<LogindSessionState> state;
    // The QPointer turns null when the application deletes the object, so a later call creates a
    // new one instead of returning a dangling reference.
    if (!state) state = new LogindSessionState(QDBusConnection::systemBus(), QCoreApplication::instance());
    Q_ASSERT(state->thread() == QThread::currentThread());
    return *state;
}

bool LogindSessionState::isActive() const {
    // On the console: the seat's foreground session.
    if (m_active.metaType() != QMetaType::fromType<bool>() || !m_active.toBool()) return false;
    // Login done: "opening" and "closing" sessions are not usable yet or any more.
    if (m_state.metaType() != QMetaType::fromType<QString>()) return false;
    if (m_state.toString() != QLatin1String("active") && m_state.toString() != QLatin1String("online")) return false;
    // A missing lock hint counts as unlocked, whereas a missing Active or State counts as not
    // usable. Active true and State "online" without LockedHint therefore gives true.
    if (m_locked.metaType() == QMetaType::fromType<bool>()) return !m_locked.toBool();
    return true;
}

void LogindSessionState::start() {
    // Replies still under way belong to the old number and are dropped. m_path is kept, so
    // listeners are not told again if the new read finds the same path.
    ++m_generation;
    m_settled = false;
    m_active = m_state = m_locked = QVariant();
    if (!m_bus.isConnected()) {
        giveUp();
        return;
    }
    m_readTime.start();
    ask(autoPath, propertiesInterface, QStringLiteral("Get"), {logind::sessionInterface, QStringLiteral("Id")},
        &LogindSessionState::idArrived);
}

void LogindSessionState::ask(const QString &path, const QString &interface, const QString &method,
                             const QList<QVariant> &arguments, Step next) {
    // The steps share one time limit: if the Id took 1200 ms, GetSession gets at most 1800 ms.
    // Stopping at zero also keeps a negative timeout away from asyncCall, where -1 means the
    // default one.
    const qint64 left = readLimitMs - m_readTime.elapsed();
    if (left <= 0) {
        giveUp();
        return;
    }
    QDBusMessage message = QDBusMessage::createMethodCall(logind::service, path, interface, method);
    message.setArguments(arguments);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(message, static_cast<int>(left)), this);
    const int generation = m_generation;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, generation, next] {
        // Done before the generation check, so watchers of dropped replies are freed too. The
        // watcher is still emitting here, hence no direct delete.
        watcher->deleteLater();
        if (generation != m_generation) return;
        const QDBusMessage reply = watcher->reply();
        // A timeout arrives as an error message and fails here as well. Get, GetSession and GetAll
        // each answer with exactly one argument.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
            giveUp();
            return;
        }
        (this->*next)(reply);
    });
}

void LogindSessionState::idArrived(const QDBusMessage &reply) {
    // Get wraps its value in a D-Bus variant. An argument of another type unwraps to an invalid
    // QVariant, which the next check rejects.
    const QVariant id = reply.arguments().constFirst().value<QDBusVariant>().variant();
    if (id.metaType() != QMetaType::fromType<QString>() || id.toString().isEmpty()) {
        giveUp();
        return;
    }
    ask(logind::managerPath, logind::managerInterface, QStringLiteral("GetSession"), {id.toString()},
        &LogindSessionState::pathArrived);
}

void LogindSessionState::pathArrived(const QDBusMessage &reply) {
    const QVariant path = reply.arguments().constFirst();
    if (path.metaType() != QMetaType::fromType<QDBusObjectPath>()) {
        giveUp();
        return;
    }
    const QString found = path.value<QDBusObjectPath>().path();
    // Watched before the properties are read, so no change between the two is missed.
    watch(found);
    if (m_path != found) {
        m_path = found;
        emit sessionPathFound(found);
    }
    ask(found, propertiesInterface, QStringLiteral("GetAll"), {logind::sessionInterface},
        &LogindSessionState::propertiesArrived);
}

void LogindSessionState::propertiesArrived(const QDBusMessage &reply) {
    // The a{sv} map arrives as a still marshalled QDBusArgument, so a plain toMap() would not
    // unpack it.
    apply(qdbus_cast<QVariantMap>(reply.arguments().constFirst()));
    m_settled = true;
    emit changed();
}

void LogindSessionState::apply(const QVariantMap &properties) {
    // Only keys that are present overwrite the copy, as a change signal carries just some of them.
    // With Active true and State "active" stored, {LockedHint: true} changes m_locked alone and
    // isActive() turns false.
    if (properties.contains(activeKey)) m_active = properties.value(activeKey);
    if (properties.contains(stateKey)) m_state = properties.value(stateKey);
    if (properties.contains(lockedKey)) m_locked = properties.value(lockedKey);
}

void LogindSessionState::giveUp() {
    // Unknown counts as not usable.
    ++m_generation;
    // The path and the match on it stay, so later change signals can still fill in the values.
    m_active = m_state = m_locked = QVariant();
    m_settled = true;
    emit changed();
}

void LogindSessionState::propertiesChanged(const QString &interface, const QVariantMap &changed,
                                           const QStringList &invalidated) {
    if (interface != logind::sessionInterface) return;
    apply(changed);
    // The parameter hides the signal of the same name, hence this->.
    emit this->changed();
    // A property announced without its value is read again, within a bound of its own.
    if (invalidated.contains(activeKey) || invalidated.contains(stateKey) || invalidated.contains(lockedKey)) {
        if (!m_path) return;
        // The clock restarts but the generation does not change, so a read already under way stays
        // valid and shares the new limit. Until the answer comes, the old value of the invalidated
        // property remains in use.
        m_readTime.start();
        ask(*m_path, propertiesInterface, QStringLiteral("GetAll"), {logind::sessionInterface},
            &LogindSessionState::propertiesArrived);
    }
}

void LogindSessionState::serviceOwnerChanged(const QString &, const QString &, const QString &newOwner) {
    // An empty new owner means that logind has left the bus.
    if (newOwner.isEmpty())
        giveUp();
    else
        start();
}

void LogindSessionState::watch(const QString &path) {
    // A repeated read that finds the same path keeps its match; a second one would deliver each
    // change twice. After a failed connect m_watchedPath stays empty, so the next read tries
    // again.
    if (m_watchedPath == path) return;
    unwatch();
    // The match names the service, so the bus passes on only signals of logind itself.
    if (m_bus.connect(logind::service, path, propertiesInterface, QStringLiteral("PropertiesChanged"),
                      QStringLiteral("sa{sv}as"), this, SLOT(propertiesChanged(QString, QVariantMap, QStringList))))
        m_watchedPath = path;
}

void LogindSessionState::unwatch() {
    if (!m_watchedPath) return;
    m_bus.disconnect(logind::service, *m_watchedPath, propertiesInterface, QStringLiteral("PropertiesChanged"),
                     QStringLiteral("sa{sv}as"), this, SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
    m_watchedPath.reset();
}

bool ScreenAwakeController::currentSessionIsActive() {
    return LogindSessionState::shared().isActive();
}

}  // namespace nocturo
