#pragma once

#include "monitor/sleep_inhibitor.h"

#include <QDBusConnection>

#include <sys/types.h>
#include <unistd.h>

namespace nocturo {

// Who else keeps the computer awake, from logind (ListInhibitors on the system bus: its sleep,
// idle and lid locks) and, where the desktop keeps a listing of its own, GNOME's session manager
// (GetInhibitors) and KDE's power management policy agent (ListInhibitions) on the session bus.
// This application's own locks are left out: those of its own process (the drive option's), and
// the root-held "Nocturo" lock the helper's tool takes for the sleep setting.
class DBusInhibitorListing : public InhibitorListing {
public:
    DBusInhibitorListing(QDBusConnection systemBus = QDBusConnection::systemBus(),
                         QDBusConnection sessionBus = QDBusConnection::sessionBus(), pid_t ownPid = ::getpid());
    void list(std::function<void(QList<SleepInhibitor>)> done) override;

private:
    QDBusConnection m_system;
    QDBusConnection m_session;
    pid_t m_ownPid;
};

// What the desktop's own listings leave for the list: false for this application's own entries.
bool isOtherProgram(const SleepInhibitor &inhibitor, pid_t ownPid);

}  // namespace nocturo
