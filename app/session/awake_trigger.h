#pragma once

#include "monitor/system_snapshot.h"
#include "session/trigger_kind.h"

#include <QString>
#include <QUuid>

#include <optional>

namespace nocturo {

// One automatic rule. A value with no identity beyond its fields: two rules are equal when all
// six fields are.
struct AwakeTrigger {
    QUuid id = QUuid::createUuid();
    TriggerKind kind = TriggerKind::charger;
    QString value;                       // the network name for wifi, the bundle id for application
    double threshold = 0;                // the CPU percentage for cpu
    std::optional<QString> displayName;  // the application's name, for the title
    bool isEnabled = true;

    AwakeTrigger() = default;
    AwakeTrigger(QUuid id, TriggerKind kind, QString value, double threshold,
                 std::optional<QString> displayName, bool isEnabled);
    // With a fresh identity.
    AwakeTrigger(TriggerKind kind, QString value, double threshold, std::optional<QString> displayName,
                 bool isEnabled);

    // The rule's text for lists and menus. Needs a finite threshold.
    QString title() const;

    // Whether the rule holds for the sample. A value the sample lacks never matches.
    bool matches(const SystemSnapshot &snapshot) const;

    bool operator==(const AwakeTrigger &) const = default;
};

}  // namespace nocturo
