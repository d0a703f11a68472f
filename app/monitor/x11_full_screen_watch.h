#pragma once

#include "monitor/activity_watching.h"

#include <QByteArray>

#include <cstdint>

class QSocketNotifier;
struct xcb_connection_t;

namespace nocturo {

// Whether the active window is full screen, as the window manager says on X11: the root window's
// _NET_ACTIVE_WINDOW, and that window's _NET_WM_STATE holding _NET_WM_STATE_FULLSCREEN. It
// follows property changes of both (the window manager sends them); it never polls. A connection
// of its own, so it needs nothing of the widgets; without an X server it cannot tell.
class X11FullScreenWatch : public ActivityWatching {
    Q_OBJECT
public:
    // `display` as DISPLAY names it; empty: DISPLAY itself.
    explicit X11FullScreenWatch(QByteArray display = {}, QObject *parent = nullptr);
    ~X11FullScreenWatch() override;

    void setWatching(bool on) override;
    std::optional<bool> state() const override { return m_state; }

private:
    void connectToServer();
    void disconnectFromServer();
    void readEvents();
    void followActiveWindow();
    bool activeWindowIsFullScreen();
    void publish(std::optional<bool> next);

    QByteArray m_display;
    bool m_watching = false;
    xcb_connection_t *m_connection = nullptr;
    QSocketNotifier *m_notifier = nullptr;
    std::uint32_t m_root = 0;
    std::uint32_t m_active = 0;
    std::uint32_t m_activeAtom = 0;
    std::uint32_t m_stateAtom = 0;
    std::uint32_t m_fullScreenAtom = 0;
    std::optional<bool> m_state;
};

}  // namespace nocturo
