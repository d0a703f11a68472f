#pragma once

#include <QString>

#include <array>
#include <optional>

namespace nocturo {

// The kinds of automatic rule, in the order they are offered to the user.
enum class TriggerKind { charger, wifi, display, cpu, application, media, fullScreen };

// The raw value is the user-visible title, the kind's identity and its stored form.
QString rawValue(TriggerKind kind);
inline QString title(TriggerKind kind) { return rawValue(kind); }
inline QString id(TriggerKind kind) { return rawValue(kind); }

// Exactly one of the titles (case-sensitive), or nothing.
std::optional<TriggerKind> triggerKindFromRawValue(const QString &raw);

inline constexpr std::array<TriggerKind, 7> allTriggerKinds{
    TriggerKind::charger,     TriggerKind::wifi,  TriggerKind::display,   TriggerKind::cpu,
    TriggerKind::application, TriggerKind::media, TriggerKind::fullScreen};

}  // namespace nocturo
