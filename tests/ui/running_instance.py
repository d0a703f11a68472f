#!/usr/bin/python3
"""Stands in for a running Nocturo on the session bus: owns local.plenor.Nocturo and answers
org.freedesktop.Application.Activate at /local/plenor/Nocturo, appending one line per call to the
file named on the command line. Run with /usr/bin/python3 (Debian's dbus and gi modules)."""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


class Instance(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, "/local/plenor/Nocturo")
        self.record = record

    @dbus.service.method("org.freedesktop.Application", in_signature="a{sv}", out_signature="")
    def Activate(self, platform_data):
        with open(self.record, "a") as out:
            out.write("activated\n")


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    instance = Instance(bus, sys.argv[1])
    name = dbus.service.BusName("local.plenor.Nocturo", bus, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del name, instance
    return 0


if __name__ == "__main__":
    sys.exit(main())
