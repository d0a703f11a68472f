#include "ui/logind_wake.h"

namespace nocturo {

namespace {

const QString service = QStringLiteral("org.freedesktop.login1");
const QString path = QStringLiteral("/org/freedesktop/login1");
const QString interface = QStringLiteral("org.freedesktop.login1.Manager");
const QString signal = QStringLiteral("PrepareForSleep");

}  // namespace

LogindWake::LogindWake(QDBusConnection bus, QObject *parent) : QObject(parent), m_bus(std::move(bus)) {
    if (m_bus.isConnected())
        m_listening = m_bus.connect(service, path, interface, signal, this, SLOT(prepareForSleep(bool)));
}

LogindWake::~LogindWake() {
    if (m_listening) m_bus.disconnect(service, path, interface, signal, this, SLOT(prepareForSleep(bool)));
}

void LogindWake::prepareForSleep(bool start) {
    if (!start) emit woke();
}

}  // namespace nocturo
