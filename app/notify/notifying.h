#pragma once

#include <QString>

#include <functional>

namespace nocturo {

// One desktop notification: what happened (summary) and what it means (body).
struct Notification {
    enum class Urgency { low, normal, critical };

    QString summary;
    QString body;
    Urgency urgency = Urgency::normal;
    // Called, later, when the desktop answered that it did not show it (no notification service):
    // for what the user must learn some other way.
    std::function<void()> ifNotShown;
};

// Tells the user something they did not just do themselves and might otherwise miss: a session
// that ended by itself, sleep given back after a crash, shortcuts that could not be registered,
// an action that failed. Showing is best effort: a desktop without a notification service shows
// nothing, and that is never an error for the caller.
class Notifying {
public:
    virtual ~Notifying() = default;
    virtual void notify(const Notification &notification) = 0;
};

}  // namespace nocturo
