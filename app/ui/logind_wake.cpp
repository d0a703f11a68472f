/*
 * Turns logind's sleep signal, sent with true before a sleep and false after it, into woke() by
 * passing on only the false.
 */
#include "ui/logind_wake.h"

#include "screen/logind_session.h"

namespace nocturo {

namespace {

const QString signal = QStringLiteral("PrepareForSleep");

}  // namespace

LogindWake::LogindWake(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(std::move(bus)) {
    // Without a connection m_listening stays false, and the destructor then has no subscription to
    // drop.
    if (m_bus.isConnected())
        m_listening = m_bus.connect(logind::service, logind::managerPath, logind::managerInterface, signal, this,
                                    SLOT(prepareForSleep(bool)));
}

LogindWake::~LogindWake() {
    if (m_listening)
        m_bus.disconnect(logind::service, logind::managerPath, logind::managerInterface, signal, this,
                         SLOT(prepareForSleep(bool)));
}

void LogindWake::prepareForSleep(bool start) {
    if (!start) emit woke();
}

}  // namespace nocturo
