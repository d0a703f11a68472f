#pragma once

#include <QDBusConnection>
#include <QObject>

namespace nocturo {

// The machine woke from sleep: logind's PrepareForSleep(false) on the system bus. Without a
// system bus (or without logind) it simply never fires.
class LogindWake : public QObject {
    Q_OBJECT

public:
    explicit LogindWake(QDBusConnection bus = QDBusConnection::systemBus(), QObject *parent = nullptr);
    ~LogindWake() override;

    bool isListening() const { return m_listening; }

signals:
    void woke();

private slots:
    void prepareForSleep(bool start);

private:
    QDBusConnection m_bus;
    bool m_listening = false;
};

}  // namespace nocturo
