#!/usr/bin/python3
"""A stand-in media player on the session bus, as MPRIS players are seen there.

Arguments: the player's name after org.mpris.MediaPlayer2. (for example "standin"), then a named
pipe to read commands from, one a line: "Playing", "Paused" or "Stopped" change the status
(announced with PropertiesChanged, as players do); "quit" leaves the bus. Owns the name and serves
/org/mpris/MediaPlayer2 with the Player interface's PlaybackStatus. Prints "ready" once the name
is owned, and "status <value>" after every change has been announced.
"""
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PLAYER = "org.mpris.MediaPlayer2.Player"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Player(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/mpris/MediaPlayer2")
        self.status = "Stopped"

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == PLAYER and name == "PlaybackStatus":
            return dbus.String(self.status)
        raise dbus.exceptions.DBusException("no such property", name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"PlaybackStatus": dbus.String(self.status)} if interface == PLAYER else {}

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def change(self, status):
        self.status = status
        self.PropertiesChanged(PLAYER, {"PlaybackStatus": dbus.String(status)}, dbus.Array([], signature="s"))


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    player = Player(bus)
    name = dbus.service.BusName("org.mpris.MediaPlayer2." + sys.argv[1], bus)
    loop = GLib.MainLoop()

    # Opened for writing too, so that a writer closing it is no end of input.
    commands = os.open(sys.argv[2], os.O_RDWR)
    pending = b""

    def lines_arrived(source, condition):
        nonlocal pending
        pending += os.read(commands, 4096)
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            word = line.decode().strip()
            if word == "quit":
                loop.quit()
                return False
            if word:
                player.change(word)
                print("status " + word, flush=True)
        return True

    GLib.io_add_watch(commands, GLib.IO_IN, lines_arrived)
    print("ready", flush=True)
    loop.run()
    del name


main()
