#pragma once

namespace nocturo {

// Whether the user's desktop session is a Wayland one, whatever platform Qt itself runs on: a
// program under XWayland sees an X server, but its key grabs fire only while one of XWayland's
// windows has focus and resetting that server's idle timer holds off nothing.
bool isWaylandSession();

}  // namespace nocturo
