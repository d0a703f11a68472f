#include "automation/automation_command_request.h"

#include "automation/automation_interface_error.h"

#include <QDBusVariant>
#include <QMetaType>

#include <cmath>
#include <limits>

namespace nocturo {

namespace {

constexpr double shortestMinutes = 1.0;
constexpr double longestMinutes = 10080.0;  // seven days

// A variant inside a variant says nothing more than the value inside it.
QVariant unwrapped(QVariant value) {
    while (value.metaType() == QMetaType::fromType<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    return value;
}

// The D-Bus number types: y n q i u x t d. A Boolean is not among them, nor is text that looks
// like a number.
bool isNumber(const QVariant &value) {
    switch (value.metaType().id()) {
        case QMetaType::UChar:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<double> AutomationCommandRequest::minutes(const std::optional<QVariant> &value) {
    if (!value) return std::nullopt;
    const QVariant number = unwrapped(*value);
    if (!isNumber(number)) throw AutomationInterfaceError::invalidMinutes();
    bool converted = false;
    const double minutes = number.toDouble(&converted);
    if (!converted || !std::isfinite(minutes) || minutes < shortestMinutes || minutes > longestMinutes)
        throw AutomationInterfaceError::invalidMinutes();
    return minutes;
}

bool AutomationCommandRequest::boolean(const std::optional<QVariant> &value) {
    if (!value) throw AutomationInterfaceError::invalidBoolean();
    const QVariant flag = unwrapped(*value);
    if (flag.metaType() != QMetaType::fromType<bool>()) throw AutomationInterfaceError::invalidBoolean();
    return flag.toBool();
}

QString AutomationCommandRequest::titleName(const QString &name) {
    constexpr qsizetype longest = 64;
    QString line = name.simplified();
    if (line.size() > longest) line = line.left(longest - 1) + QChar(0x2026);
    return line;
}

std::shared_ptr<ProcessHandle> AutomationCommandRequest::process(std::int64_t pid, uid_t caller) {
    // Beyond the kernel's pid range, so no narrowing can turn it into another process's pid.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) throw AutomationInterfaceError::processNotRunning(pid);
    auto opened = ProcessHandle::open(static_cast<pid_t>(pid), caller);
    if (auto *handle = std::get_if<std::shared_ptr<ProcessHandle>>(&opened)) return std::move(*handle);
    if (std::get<ProcessHandle::Refusal>(opened) == ProcessHandle::Refusal::anotherUser)
        throw AutomationInterfaceError::foreignProcess(pid);
    throw AutomationInterfaceError::processNotRunning(pid);
}

}  // namespace nocturo
