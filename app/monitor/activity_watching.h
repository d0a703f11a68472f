#pragma once

#include <QObject>

#include <optional>

namespace nocturo {

// Something the desktop tells by events rather than by being asked (media playing, a full-screen
// window). A watch costs nothing until it is switched on, and then wakes only on the desktop's
// own signals.
class ActivityWatching : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual void setWatching(bool on) = 0;
    // Whether the activity goes on now; nothing while not watching, or when the desktop cannot tell.
    virtual std::optional<bool> state() const = 0;

signals:
    void changed();
};

}  // namespace nocturo
