#pragma once

#include "monitor/system_snapshot.h"
#include "session/session_condition.h"
#include "support/wall_clock.h"

#include <QString>
#include <QUuid>

#include <optional>

namespace nocturo {

// The running manual session.
struct WorkSession {
    QUuid id;
    WallTime startedAt;
    QString title;
    SessionCondition condition;  // the model replaces a download's tracker after each look

    // A new session, with a fresh identity.
    WorkSession(WallTime startedAt, QString title, SessionCondition condition);

    // The deadline of a deadline session, or of a process session given one; nothing otherwise.
    std::optional<WallTime> deadline() const;

    // The message that ends the session now, or nothing while it should go on. A download ends
    // only through its tracker, which is fed separately; a process session looks at its process.
    std::optional<QString> completed(const SystemSnapshot &snapshot, WallTime now) const;

    bool operator==(const WorkSession &) const = default;
};

}  // namespace nocturo
