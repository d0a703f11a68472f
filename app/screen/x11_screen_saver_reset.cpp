#include "screen/x11_screen_saver_reset.h"

#include <dlfcn.h>

#include <cstdlib>

namespace nocturo {

X11ScreenSaverReset::X11ScreenSaverReset() {
    library = dlopen("libX11.so.6", RTLD_LOCAL | RTLD_LAZY);
    if (library == nullptr) return;
    openDisplay = reinterpret_cast<OpenDisplay>(dlsym(library, "XOpenDisplay"));
    updateActivity = reinterpret_cast<DisplayCall>(dlsym(library, "XResetScreenSaver"));
    closeDisplay = reinterpret_cast<DisplayCall>(dlsym(library, "XCloseDisplay"));
    if (openDisplay == nullptr || updateActivity == nullptr || closeDisplay == nullptr)
        openDisplay = nullptr, updateActivity = nullptr, closeDisplay = nullptr;
}

X11ScreenSaverReset::~X11ScreenSaverReset() {
    if (library != nullptr) dlclose(library);
}

bool X11ScreenSaverReset::reset() {
    if (updateActivity == nullptr) return false;
    const char *name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return false;
    // A connection per report, closed again at once: Xlib ends the whole process when a
    // connection it holds breaks, and a report every 20 seconds does not need one kept open.
    void *display = openDisplay(name);
    if (display == nullptr) return false;
    updateActivity(display);
    closeDisplay(display);  // flushes the request
    return true;
}

}  // namespace nocturo
