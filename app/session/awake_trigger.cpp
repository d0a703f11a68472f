/*
 * Builds a trigger rule, words it for display and tests it against one system snapshot. The text
 * and the test both switch on the kind, which decides whether the value or the threshold counts.
 * Neither changes the rule or remembers earlier samples, so an answer depends only on the rule and
 * the snapshot passed in.
 */
#include "session/awake_trigger.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace nocturo {

AwakeTrigger::AwakeTrigger(QUuid id, TriggerKind kind, QString value, double threshold,
                           std::optional<QString> displayName, bool isEnabled)
    : id(id), kind(kind), value(std::move(value)), threshold(threshold),
      displayName(std::move(displayName)), isEnabled(isEnabled) {}

// Delegates with a random UUID, so two rules built from the same arguments still compare unequal.
AwakeTrigger::AwakeTrigger(TriggerKind kind, QString value, double threshold,
                           std::optional<QString> displayName, bool isEnabled)
    : AwakeTrigger(QUuid::createUuid(), kind, std::move(value), threshold, std::move(displayName),
                   isEnabled) {}

QString AwakeTrigger::title() const {
    switch (kind) {
    case TriggerKind::charger: return QStringLiteral("Charger connected");
    case TriggerKind::wifi: return QStringLiteral("Wi-Fi: ") + value;
    case TriggerKind::display: return QStringLiteral("External display");
    case TriggerKind::cpu: {
        // Adding zero turns a truncated -0 into 0, so no minus sign shows without a digit.
        const double whole = std::trunc(threshold) + 0.0;
        // A threshold of 79.9 shows as 79%, while matches() compares against the full 79.9.
        return QStringLiteral("CPU above ") + QString::number(whole, 'f', 0) + QStringLiteral("%");
    }
    case TriggerKind::application:
        return QStringLiteral("App: ") + (displayName ? *displayName : value);
    case TriggerKind::media: return QStringLiteral("Media playing");
    case TriggerKind::fullScreen: return QStringLiteral("Full-screen window");
    }
    return {};
}

bool AwakeTrigger::matches(const SystemSnapshot &snapshot) const {
    if (!isEnabled) return false;
    switch (kind) {
    case TriggerKind::charger: return snapshot.isOnACPower.value_or(false);
    // An empty name matches nothing, even if the sample reports an empty SSID.
    case TriggerKind::wifi: return !value.isEmpty() && snapshot.wifiSSID && *snapshot.wifiSSID == value;
    case TriggerKind::display: return snapshot.externalDisplayCount > 0;
    // The bound is inclusive: usage of exactly 80 meets a threshold of 80.
    case TriggerKind::cpu: return snapshot.cpuUsagePercent && *snapshot.cpuUsagePercent >= threshold;
    case TriggerKind::application:
        return std::any_of(snapshot.runningApps.begin(), snapshot.runningApps.end(),
                           [this](const RunningApp &app) { return app.bundleIdentifier == value; });
    case TriggerKind::media: return snapshot.mediaPlaying.value_or(false);
    case TriggerKind::fullScreen: return snapshot.fullScreenWindow.value_or(false);
    }
    return false;
}

}  // namespace nocturo
