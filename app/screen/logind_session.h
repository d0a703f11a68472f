#pragma once

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

class QDBusMessage;
class QDBusServiceWatcher;

namespace nocturo::logind {

inline const QString service = QStringLiteral("org.freedesktop.login1");
inline const QString managerPath = QStringLiteral("/org/freedesktop/login1");
inline const QString managerInterface = QStringLiteral("org.freedesktop.login1.Manager");
inline const QString sessionInterface = QStringLiteral("org.freedesktop.login1.Session");

}  // namespace nocturo::logind

namespace nocturo {

// This login session as logind sees it (on the console, logged in, unlocked), kept in memory so
// that asking never waits on the bus: the GUI thread asks before every switch-on, and a hung
// logind must not freeze the tray. One asynchronous read when it starts (and again when logind
// comes back), bounded as a whole; after that logind's PropertiesChanged signals keep it current.
// GUI thread only.
class LogindSessionState : public QObject {
    Q_OBJECT

public:
    // The whole read (finding the session, then its properties) gets this long.
    static constexpr int readLimitMs = 3000;

    explicit LogindSessionState(QDBusConnection bus, QObject *parent = nullptr);
    ~LogindSessionState() override;

    // The process's one, on the system bus, created (and its read started) on first use.
    static LogindSessionState &shared();

    // Whether the session is usable: false until the read has answered, and while logind is gone.
    bool isActive() const;
    // The read has answered or given up.
    bool isSettled() const { return m_settled; }
    // This session's real object path, once known. logind resolves ".../session/auto" to the
    // caller's session but never sends signals on that path, so the real one is looked up.
    const std::optional<QString> &sessionPath() const { return m_path; }

signals:
    void sessionPathFound(const QString &path);
    // After every update of the state, and when the read gives up.
    void changed();

private slots:
    void propertiesChanged(const QString &interface, const QVariantMap &changed, const QStringList &invalidated);
    void serviceOwnerChanged(const QString &name, const QString &oldOwner, const QString &newOwner);

private:
    using Step = void (LogindSessionState::*)(const QDBusMessage &reply);

    void start();
    void ask(const QString &path, const QString &interface, const QString &method, const QList<QVariant> &arguments,
             Step next);
    void idArrived(const QDBusMessage &reply);
    void pathArrived(const QDBusMessage &reply);
    void propertiesArrived(const QDBusMessage &reply);
    void apply(const QVariantMap &properties);
    void giveUp();
    void watch(const QString &path);
    void unwatch();

    QDBusConnection m_bus;
    QDBusServiceWatcher *m_serviceWatcher = nullptr;
    int m_generation = 0;  // replies of a read that was started over are dropped
    QElapsedTimer m_readTime;
    bool m_settled = false;
    std::optional<QString> m_path;
    std::optional<QString> m_watchedPath;
    QVariant m_active;
    QVariant m_state;
    QVariant m_locked;
};

}  // namespace nocturo
