/*
 * Tracks the playback status of MPRIS players on a D-Bus connection and reduces it to one optional
 * flag. Switching on subscribes to the bus signals and lists the names; each player name found
 * then goes through ask(), whose answer fills the two maps. Signals keep the maps current
 * afterwards, and publish() recomputes the flag from them. Calls are asynchronous, so each answer
 * carries the generation it was asked in and is ignored once that has passed.
 */
#include "monitor/mpris_playback_watch.h"

#include <QDBusConnectionInterface>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>

namespace nocturo {

namespace {

// The trailing dot matters: it limits the match to names below this prefix.
const QString playerPrefix = QStringLiteral("org.mpris.MediaPlayer2.");
const QString playerPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString playerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString playbackStatus = QStringLiteral("PlaybackStatus");
const QString busService = QStringLiteral("org.freedesktop.DBus");
const QString busPath = QStringLiteral("/org/freedesktop/DBus");

}  // namespace

MprisPlaybackWatch::MprisPlaybackWatch(QDBusConnection bus, QObject *parent)
    : ActivityWatching(parent), m_bus(std::move(bus)) {}

MprisPlaybackWatch::~MprisPlaybackWatch() {
    // Does nothing if watching is already off.
    setWatching(false);
}

void MprisPlaybackWatch::setWatching(bool on) {
    if (on == m_watching) return;
    m_watching = on;
    // Checking m_watching alone would not do for late answers: after a quick stop and start it is
    // true again. A question from generation 1 finds generation 3 by then and is dropped.
    ++m_generation;
    m_owners.clear();
    m_status.clear();
    m_listed = false;
    if (!on) {
        m_bus.disconnect(busService, busPath, busService, QStringLiteral("NameOwnerChanged"), this,
                         SLOT(nameOwnerChanged(QString, QString, QString)));
        m_bus.disconnect(QString(), playerPath, propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                         SLOT(propertiesChanged(QDBusMessage)));
        // With m_watching false this resets the state to absent, and signals the change if there
        // was a state before.
        publish();
        return;
    }
    // Without a bus m_listed stays false, so the state remains absent rather than false.
    if (!m_bus.isConnected()) return publish();
    // Subscribed before the names are listed, so a player that appears in between is still
    // noticed.
    m_bus.connect(busService, busPath, busService, QStringLiteral("NameOwnerChanged"), this,
                  SLOT(nameOwnerChanged(QString, QString, QString)));
    // From any sender: only those that own a player name count.
    m_bus.connect(QString(), playerPath, propertiesInterface, QStringLiteral("PropertiesChanged"), this,
                  SLOT(propertiesChanged(QDBusMessage)));

    const QDBusMessage list = QDBusMessage::createMethodCall(busService, busPath, busService, QStringLiteral("ListNames"));
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(list), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, generation = m_generation](QDBusPendingCallWatcher *call) {
        call->deleteLater();
        if (generation != m_generation) return;
        const QDBusPendingReply<QStringList> names = *call;
        // Set even when the call failed, so from here on the state is true or false, no longer
        // absent. The statuses asked for below arrive later, and each publishes again.
        m_listed = true;
        if (names.isValid())
            for (const QString &name : names.value())
                if (name.startsWith(playerPrefix)) ask(name);
        publish();
    });
}

// The player's status, and through the answer's sender the unique name that speaks for it.
void MprisPlaybackWatch::ask(const QString &name) {
    QDBusMessage get = QDBusMessage::createMethodCall(name, playerPath, propertiesInterface, QStringLiteral("Get"));
    get << playerInterface << playbackStatus;
    // A player that went away must not be started again by asking it.
    get.setAutoStartService(false);
    auto *watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(get), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, name, generation = m_generation](QDBusPendingCallWatcher *call) {
                call->deleteLater();
                if (generation != m_generation) return;
                const QDBusMessage reply = call->reply();
                // An error or a reply without a sender leaves both maps as they were.
                if (reply.type() != QDBusMessage::ReplyMessage || reply.service().isEmpty()) return;
                // Signals carry the sender's unique name, such as :1.42, not the player name, so
                // the status is stored under the unique name and this map links the two.
                m_owners.insert(name, reply.service());
                m_status.insert(reply.service(), reply.arguments().value(0).value<QDBusVariant>().variant().toString());
                publish();
            });
}

void MprisPlaybackWatch::forget(const QString &owner) {
    // One connection may own several player names, so the loop goes through the whole map; erase()
    // returns the next valid iterator.
    for (auto it = m_owners.begin(); it != m_owners.end();) {
        if (it.value() == owner)
            it = m_owners.erase(it);
        else
            ++it;
    }
    m_status.remove(owner);
}

void MprisPlaybackWatch::nameOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner) {
    if (!m_watching) return;
    if (!name.startsWith(playerPrefix)) {
        // A unique name that leaves the bus takes every player name it had with it.
        if (name.startsWith(QLatin1Char(':')) && newOwner.isEmpty() && m_status.contains(name)) {
            forget(name);
            publish();
        }
        return;
    }
    // The status goes only with the owner's last player name. If :1.7 holds two and releases one,
    // its status stays for the other. On a handover both this step and the question to the new
    // owner run.
    if (!oldOwner.isEmpty()) {
        m_owners.remove(name);
        if (std::find(m_owners.cbegin(), m_owners.cend(), oldOwner) == m_owners.cend()) m_status.remove(oldOwner);
    }
    if (!newOwner.isEmpty()) ask(name);
    publish();
}

void MprisPlaybackWatch::propertiesChanged(const QDBusMessage &message) {
    // The subscription takes this signal from any sender; a known status marks the sender as a
    // player.
    if (!m_watching || !m_status.contains(message.service())) return;
    const QList<QVariant> arguments = message.arguments();
    if (arguments.value(0).toString() != playerInterface) return;
    const QVariantMap changed = qdbus_cast<QVariantMap>(arguments.value(1));
    if (const auto found = changed.constFind(playbackStatus); found != changed.constEnd()) {
        m_status.insert(message.service(), found->toString());
        publish();
    } else if (qdbus_cast<QStringList>(arguments.value(2)).contains(playbackStatus)) {
        // The property was named as invalidated, without its new value, so it has to be asked for.
        // ask() changes m_owners only once the answer arrives, not during this loop.
        for (auto it = m_owners.cbegin(); it != m_owners.cend(); ++it)
            if (it.value() == message.service()) ask(it.key());
    }
}

// Absent while off or before the names are listed, otherwise true if at least one player is
// playing: Paused and Playing together give true. The signal goes out only when the result
// differs, so callers may call this after any change.
void MprisPlaybackWatch::publish() {
    std::optional<bool> next;
    if (m_watching && m_listed)
        next = std::find(m_status.cbegin(), m_status.cend(), QStringLiteral("Playing")) != m_status.cend();
    if (next == m_state) return;
    m_state = next;
    emit changed();
}

}  // namespace nocturo
