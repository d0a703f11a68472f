/*
 * Asks logind over the system bus for an idle inhibitor and keeps a duplicate of the returned
 * descriptor under a nonzero number. createDiskAssertion either returns that number or throws
 * DriveAwakeError with one of three codes. release closes the descriptor behind a number, and the
 * destructor closes those still held.
 */
#include "drives/logind_drive_awake_assertions.h"

#include "drives/drive_awake_error.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

#include <fcntl.h>
#include <unistd.h>

namespace nocturo {

namespace {

// The bus call blocks its thread, so this bounds how long an unanswered request holds it up.
constexpr int inhibitTimeoutMs = 5000;

std::int32_t codeFor(const QDBusError &error) {
    switch (error.type()) {
    case QDBusError::AccessDenied: return SystemDriveAwakeAssertions::errorNotPermitted;
    case QDBusError::ServiceUnknown:
    case QDBusError::UnknownObject:
    case QDBusError::UnknownInterface:
    case QDBusError::UnknownMethod:
    case QDBusError::Disconnected:
        return SystemDriveAwakeAssertions::errorUnsupported;
    default: break;
    }
    // QDBusError has no enum value for this error, so it reaches the default case and must be told
    // apart by name.
    if (error.name() == QLatin1String("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"))
        return SystemDriveAwakeAssertions::errorNotPermitted;
    return SystemDriveAwakeAssertions::errorGeneral;
}

}  // namespace

SystemDriveAwakeAssertions::~SystemDriveAwakeAssertions() {
    for (const auto &[id, fd] : m_descriptors) close(fd);
}

std::uint32_t SystemDriveAwakeAssertions::createDiskAssertion() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) throw DriveAwakeError::assertionFailed(errorUnsupported);
    // The reply carries a file descriptor, which a connection without this capability cannot
    // deliver.
    if (!(bus.connectionCapabilities() & QDBusConnection::UnixFileDescriptorPassing))
        throw DriveAwakeError::assertionFailed(errorUnsupported);

    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("idle") << QStringLiteral("Nocturo")
         << QStringLiteral("Nocturo: keep disks awake during a work session") << QStringLiteral("block");
    const QDBusMessage reply = bus.call(call, QDBus::Block, inhibitTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        throw DriveAwakeError::assertionFailed(codeFor(QDBusError(reply)));
    }
    const QList<QVariant> arguments = reply.arguments();
    if (arguments.size() != 1 || !arguments.first().canConvert<QDBusUnixFileDescriptor>())
        throw DriveAwakeError::assertionFailed(errorGeneral);
    const auto received = arguments.first().value<QDBusUnixFileDescriptor>();
    if (!received.isValid()) throw DriveAwakeError::assertionFailed(errorGeneral);

    // The received object closes its own copy; ours keeps the lock until release.
    const int fd = fcntl(received.fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) throw DriveAwakeError::assertionFailed(errorGeneral);

    // 0 is skipped because release takes it to mean no assertion. After 4294967295 the counter
    // wraps to 0, moves on to 1 and passes over numbers still held.
    do {
        ++m_lastId;
    } while (m_lastId == 0 || m_descriptors.count(m_lastId) != 0);
    m_descriptors[m_lastId] = fd;
    return m_lastId;
}

// Numbers that are unknown or already released are ignored, so a repeated release closes nothing
// twice.
void SystemDriveAwakeAssertions::release(std::uint32_t id) noexcept {
    if (id == 0) return;
    const auto found = m_descriptors.find(id);
    if (found == m_descriptors.end()) return;
    close(found->second);
    m_descriptors.erase(found);
}

}  // namespace nocturo
