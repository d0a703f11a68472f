#include "support/wayland_session.h"

#include <QByteArray>
#include <QtGlobal>

namespace nocturo {

bool isWaylandSession() {
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) return true;
    if (qgetenv("XDG_SESSION_TYPE") == "wayland") return true;
    // Qt told to speak Wayland to a compositor on the default socket.
    return qgetenv("QT_QPA_PLATFORM").startsWith("wayland");
}

}  // namespace nocturo
