#!/usr/bin/python3
"""Stands in for GNOME's session manager on the session bus, as far as its inhibitor listing goes.

Arguments: one inhibitor per argument, "app-id|reason|flags" (flags as gnome-session numbers
them: 4 suspend, 8 idle, 1 logout). Serves org.gnome.SessionManager.GetInhibitors and, for each,
an org.gnome.SessionManager.Inhibitor object with GetAppId, GetReason and GetFlags. Prints
"ready" once the name is owned.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.gnome.SessionManager"


class Inhibitor(dbus.service.Object):
    def __init__(self, bus, path, app_id, reason, flags):
        super().__init__(bus, path)
        self.app_id, self.reason, self.flags = app_id, reason, flags

    @dbus.service.method(NAME + ".Inhibitor", out_signature="s")
    def GetAppId(self):
        return self.app_id

    @dbus.service.method(NAME + ".Inhibitor", out_signature="s")
    def GetReason(self):
        return self.reason

    @dbus.service.method(NAME + ".Inhibitor", out_signature="u")
    def GetFlags(self):
        return dbus.UInt32(self.flags)


class Manager(dbus.service.Object):
    def __init__(self, bus, paths):
        super().__init__(bus, "/org/gnome/SessionManager")
        self.paths = paths

    @dbus.service.method(NAME, out_signature="ao")
    def GetInhibitors(self):
        return dbus.Array(self.paths, signature="o")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    keep = []
    paths = []
    for number, spec in enumerate(sys.argv[1:], start=1):
        app_id, reason, flags = spec.split("|")
        path = "/org/gnome/SessionManager/Inhibitor%d" % number
        keep.append(Inhibitor(bus, path, app_id, reason, int(flags)))
        paths.append(dbus.ObjectPath(path))
    keep.append(Manager(bus, paths))
    name = dbus.service.BusName(NAME, bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


main()
