/*
 * Keeps one X connection open while watching is on and turns property changes into an optional
 * answer: full screen, not full screen, or unknown. The socket notifier wakes readEvents, which
 * drains the queue and then follows a new active window or rereads the state of the current one.
 * Both ways end in publish, which signals only a real change. Without a connection the answer is
 * absent.
 */
#include "monitor/x11_full_screen_watch.h"

#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace nocturo {

namespace {

struct FreeReply {
    void operator()(void *reply) const { std::free(reply); }
};
template <typename Reply>
using ReplyPointer = std::unique_ptr<Reply, FreeReply>;

// Waits for a server round trip. The 0 asks the server to create a missing atom, so XCB_ATOM_NONE
// means that no reply came.
std::uint32_t internAtom(xcb_connection_t *connection, const char *name) {
    const ReplyPointer<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : static_cast<std::uint32_t>(XCB_ATOM_NONE);
}

void selectPropertyChanges(xcb_connection_t *connection, std::uint32_t window, bool on) {
    const std::uint32_t mask = on ? XCB_EVENT_MASK_PROPERTY_CHANGE : 0;
    xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
}

}  // namespace

X11FullScreenWatch::X11FullScreenWatch(QByteArray display, QObject *parent)
    : ActivityWatching(parent), m_display(std::move(display)) {}

X11FullScreenWatch::~X11FullScreenWatch() {
    disconnectFromServer();
}

void X11FullScreenWatch::setWatching(bool on) {
    // Without this a repeated true would open a second connection over the first.
    if (on == m_watching) return;
    m_watching = on;
    if (on)
        connectToServer();
    else
        disconnectFromServer();
}

void X11FullScreenWatch::connectToServer() {
    int screenNumber = 0;
    m_connection = xcb_connect(m_display.isEmpty() ? nullptr : m_display.constData(), &screenNumber);
    // xcb_connect returns an object even on failure, and it still has to be released.
    if (xcb_connection_has_error(m_connection)) {
        xcb_disconnect(m_connection);
        m_connection = nullptr;
        return publish(std::nullopt);
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
    // A display such as ":0.1" gives screenNumber 1, so the iterator moves one step, to the second
    // screen.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
    m_root = screens.data->root;
    m_activeAtom = internAtom(m_connection, "_NET_ACTIVE_WINDOW");
    m_stateAtom = internAtom(m_connection, "_NET_WM_STATE");
    m_fullScreenAtom = internAtom(m_connection, "_NET_WM_STATE_FULLSCREEN");
    // Selected before the first read, so a change made in between still arrives as an event.
    selectPropertyChanges(m_connection, m_root, true);
    m_active = 0;
    m_notifier = new QSocketNotifier(xcb_get_file_descriptor(m_connection), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &X11FullScreenWatch::readEvents);
    followActiveWindow();
}

void X11FullScreenWatch::disconnectFromServer() {
    // The notifier goes first, as it must not outlive the descriptor that xcb_disconnect closes.
    delete m_notifier;
    m_notifier = nullptr;
    if (m_connection) xcb_disconnect(m_connection);
    m_connection = nullptr;
    m_active = 0;
    publish(std::nullopt);
}

void X11FullScreenWatch::readEvents() {
    bool activeChanged = false;
    bool stateChanged = false;
    while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
        // The top bit only marks an event sent through SendEvent, so it is masked off.
        if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            const auto *property = reinterpret_cast<xcb_property_notify_event_t *>(event);
            if (property->window == m_root && property->atom == m_activeAtom) activeChanged = true;
            if (property->window == m_active && property->atom == m_stateAtom) stateChanged = true;
        }
        std::free(event);
    }
    if (xcb_connection_has_error(m_connection)) {
        // The X server went away: nothing is known any more.
        const bool watching = m_watching;
        disconnectFromServer();
        m_watching = watching;
        return;
    }
    // One wake may bring both; following the window rereads its state anyway.
    if (activeChanged)
        followActiveWindow();
    else if (stateChanged)
        publish(activeWindowIsFullScreen());
}

void X11FullScreenWatch::followActiveWindow() {
    const ReplyPointer<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, m_root, m_activeAtom, XCB_ATOM_WINDOW, 0, 1), nullptr));
    std::uint32_t active = 0;
    // A missing property has format 0 and no bytes, which leaves active at 0: no active window.
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4)
        active = *static_cast<const std::uint32_t *>(xcb_get_property_value(reply.get()));
    if (active != m_active) {
        // Only this connection's own selection on the old window is dropped.
        if (m_active != 0) selectPropertyChanges(m_connection, m_active, false);
        m_active = active;
        // Selected before the state is read below, so a change after that read still raises an
        // event.
        if (m_active != 0) selectPropertyChanges(m_connection, m_active, true);
    }
    publish(activeWindowIsFullScreen());
}

bool X11FullScreenWatch::activeWindowIsFullScreen() {
    if (m_active == 0) return false;
    const ReplyPointer<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        m_connection, xcb_get_property(m_connection, 0, m_active, m_stateAtom, XCB_ATOM_ATOM, 0, 64), nullptr));
    if (!reply || reply->format != 32) return false;
    const auto *atoms = static_cast<const std::uint32_t *>(xcb_get_property_value(reply.get()));
    // The length is in bytes, so 12 bytes are 3 atoms; the request caps the list at 64.
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    for (int i = 0; i < count; ++i)
        if (atoms[i] == m_fullScreenAtom) return true;
    return false;
}

// Unknown and false differ here, so going from one to the other signals. m_state is set first, so
// a slot that calls state() sees the new value.
void X11FullScreenWatch::publish(std::optional<bool> next) {
    if (next == m_state) return;
    m_state = next;
    emit changed();
}

}  // namespace nocturo
