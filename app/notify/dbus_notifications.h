#pragma once

#include "notify/notifying.h"

#include <QDBusConnection>

namespace nocturo {

// org.freedesktop.Notifications on the session bus (/org/freedesktop/Notifications). Each call is
// sent without waiting for the reply, so a slow or missing notification service never holds up
// the GUI thread; a failure is logged once per kind of error.
class DBusNotifications final : public Notifying {
public:
    explicit DBusNotifications(QDBusConnection bus = QDBusConnection::sessionBus());
    void notify(const Notification &notification) override;

private:
    QDBusConnection m_bus;
};

}  // namespace nocturo
