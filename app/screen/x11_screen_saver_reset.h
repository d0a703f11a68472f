#pragma once

namespace nocturo {

// XResetScreenSaver from libX11, looked up at run time so that the application neither links
// against X11 nor needs it on Wayland-only desktops.
class X11ScreenSaverReset {
public:
    X11ScreenSaverReset();
    ~X11ScreenSaverReset();
    X11ScreenSaverReset(const X11ScreenSaverReset &) = delete;
    X11ScreenSaverReset &operator=(const X11ScreenSaverReset &) = delete;

    // Resets the X server's idle timer; false when there is no libX11 or no X display to reach.
    bool reset();

private:
    using OpenDisplay = void *(*)(const char *);
    using DisplayCall = int (*)(void *);

    void *library = nullptr;
    OpenDisplay openDisplay = nullptr;
    DisplayCall updateActivity = nullptr;  // XResetScreenSaver
    DisplayCall closeDisplay = nullptr;
};

}  // namespace nocturo
