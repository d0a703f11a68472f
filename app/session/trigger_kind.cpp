/*
 * Converts trigger kinds to their text and back. The switch is the only table of strings, and the
 * reverse lookup compares against it, so rewording an entry makes rules stored with the old text
 * undecodable.
 */
#include "session/trigger_kind.h"

namespace nocturo {

QString rawValue(TriggerKind kind) {
    switch (kind) {
    case TriggerKind::charger: return QStringLiteral("Charger connected");
    case TriggerKind::wifi: return QStringLiteral("Wi-Fi network");
    case TriggerKind::display: return QStringLiteral("External display");
    case TriggerKind::cpu: return QStringLiteral("CPU activity");
    case TriggerKind::application: return QStringLiteral("App running");
    case TriggerKind::media: return QStringLiteral("Media playing");
    case TriggerKind::fullScreen: return QStringLiteral("Full-screen window");
    }
    return {};
}

std::optional<TriggerKind> triggerKindFromRawValue(const QString &raw) {
    // A kind left out of allTriggerKinds would never be found here.
    for (const TriggerKind kind : allTriggerKinds) {
        if (rawValue(kind) == raw) return kind;
    }
    return std::nullopt;
}

}  // namespace nocturo
