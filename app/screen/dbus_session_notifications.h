#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <vector>

namespace nocturo {

// The moments the session stops being usable, from logind (locked, switched away, going to sleep)
// and the screen saver (it came on), told as one signal. Every match goes with the object.
class DBusSessionNotifications : public QObject {
    Q_OBJECT

public:
    explicit DBusSessionNotifications(QObject *parent = nullptr);
    ~DBusSessionNotifications() override;

    // The session's own signals are watched (its object was found).
    bool watchesSession() const { return !sessionSubscriptions.empty(); }

signals:
    void sessionBecameInactive();

private slots:
    void watchSession(const QString &path);
    void sessionLocked();
    void sessionPropertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);
    void prepareForSleep(bool starting);
    void screenSaverActiveChanged(bool active);

private:
    struct Subscription {
        bool systemBus;
        QString service;
        QString path;
        QString interface;
        QString name;
        QString signature;
        const char *slot;
    };

    void subscribe(Subscription subscription);
    void subscribe(Subscription subscription, std::vector<Subscription> &into);
    void unsubscribe(const Subscription &subscription);

    std::vector<Subscription> subscriptions;
    std::vector<Subscription> sessionSubscriptions;  // on the session's object, once it is known
};

}  // namespace nocturo
