#!/usr/bin/python3
"""A plain X11 window that asks the window manager for full screen and back, as players do.

Argument: a named pipe to read commands from, one a line: "fullscreen" and "windowed" send the
EWMH _NET_WM_STATE request for _NET_WM_STATE_FULLSCREEN to the root window (the window manager
does the rest); "quit" closes the window. Prints "active" once the window manager has made the
window the active one, and "state <command>" once the window's state shows the change.
"""
import os
import select
import sys

from Xlib import X, display, protocol

ADD, REMOVE = 1, 0


def main():
    screen_display = display.Display()
    screen = screen_display.screen()
    root = screen.root
    window = root.create_window(0, 0, 320, 200, 0, screen.root_depth, X.InputOutput, X.CopyFromParent,
                                background_pixel=screen.white_pixel, event_mask=X.PropertyChangeMask)
    window.set_wm_name("Full-screen stand-in")
    window.map()
    state = screen_display.intern_atom("_NET_WM_STATE")
    full = screen_display.intern_atom("_NET_WM_STATE_FULLSCREEN")
    active = screen_display.intern_atom("_NET_ACTIVE_WINDOW")
    screen_display.flush()

    def is_active():
        value = root.get_full_property(active, X.AnyPropertyType)
        return value is not None and len(value.value) > 0 and value.value[0] == window.id

    def is_full():
        value = window.get_full_property(state, X.AnyPropertyType)
        return value is not None and full in value.value

    def ask(action):
        event = protocol.event.ClientMessage(window=window, client_type=state, data=(32, [action, full, 0, 1, 0]))
        root.send_event(event, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        screen_display.flush()

    # Ask to be active until the window manager says so (a fresh window is not always focused).
    for _ in range(200):
        if is_active():
            break
        event = protocol.event.ClientMessage(window=window, client_type=active, data=(32, [1, X.CurrentTime, 0, 0, 0]))
        root.send_event(event, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        screen_display.flush()
        select.select([screen_display.fileno()], [], [], 0.1)
        while screen_display.pending_events():
            screen_display.next_event()
    print("active" if is_active() else "not active", flush=True)

    commands = os.open(sys.argv[1], os.O_RDWR)
    pending = b""
    while True:
        select.select([commands], [], [])
        pending += os.read(commands, 4096)
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            word = line.decode().strip()
            if word == "quit":
                window.destroy()
                screen_display.flush()
                screen_display.close()
                return
            ask(ADD if word == "fullscreen" else REMOVE)
            wanted = word == "fullscreen"
            for _ in range(200):
                if is_full() == wanted:
                    break
                select.select([screen_display.fileno()], [], [], 0.1)
                while screen_display.pending_events():
                    screen_display.next_event()
            print("state " + word if is_full() == wanted else "state unchanged", flush=True)


main()
