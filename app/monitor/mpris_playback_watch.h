#pragma once

#include "monitor/activity_watching.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QString>

namespace nocturo {

// Whether any media player on the session bus plays: an MPRIS player (a name under
// org.mpris.MediaPlayer2.) whose PlaybackStatus is "Playing". Driven by the bus's signals (players
// coming and going, PropertiesChanged); it never polls.
class MprisPlaybackWatch : public ActivityWatching {
    Q_OBJECT
public:
    explicit MprisPlaybackWatch(QDBusConnection bus = QDBusConnection::sessionBus(), QObject *parent = nullptr);
    ~MprisPlaybackWatch() override;

    void setWatching(bool on) override;
    std::optional<bool> state() const override { return m_state; }

private slots:
    void nameOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);
    void propertiesChanged(const QDBusMessage &message);

private:
    void ask(const QString &name);
    void forget(const QString &owner);
    void publish();

    QDBusConnection m_bus;
    bool m_watching = false;
    bool m_listed = false;           // the names on the bus were read once
    int m_generation = 0;            // answers asked for before a stop are dropped
    QHash<QString, QString> m_owners;  // player name -> its unique bus name
    QHash<QString, QString> m_status;  // unique bus name -> PlaybackStatus
    std::optional<bool> m_state;
};

}  // namespace nocturo
