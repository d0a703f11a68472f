#!/usr/bin/python3
"""Stands in for Nocturo on the session bus, answering as the application does while it starts.

Arguments: a file that gets one line per call ("<method> starting|updating|ready"), then how many
calls (of any command) are answered as before the script hooks are installed (the still-starting
error), then how many after that are answered as while the first state is read (the status says
"updating"; a command is acknowledged but not acted on). Every later call is answered as ready.
"""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "local.plenor.Nocturo"
INTERFACE = "local.plenor.Nocturo.Scripting"
STILL_STARTING = "Nocturo is still starting or shutting down. Try again shortly."
CHECK = ". Use session status to check the result."
STATUS = "; session=none; triggers=; batteryCutoff=false; screen=false; drives=false; error=none"


class Failed(dbus.DBusException):
    _dbus_error_name = "local.plenor.Nocturo.Error.Failed"


class StandIn(dbus.service.Object):
    def __init__(self, bus, log, starting, updating):
        super().__init__(bus, "/local/plenor/Nocturo")
        self.log = log
        self.starting = starting
        self.updating = updating

    def phase(self, method):
        if self.starting > 0:
            self.starting -= 1
            phase = "starting"
        elif self.updating > 0:
            self.updating -= 1
            phase = "updating"
        else:
            phase = "ready"
        with open(self.log, "a") as log:
            log.write(method + " " + phase + "\n")
        if phase == "starting":
            raise Failed(STILL_STARTING)
        return phase

    @dbus.service.method(INTERFACE, in_signature="a{sv}", out_signature="s")
    def StartSession(self, arguments):
        self.phase("StartSession")
        return "Request accepted: start session" + CHECK

    @dbus.service.method(INTERFACE, in_signature="", out_signature="s")
    def StopSession(self):
        self.phase("StopSession")
        return "Request accepted: stop session" + CHECK

    @dbus.service.method(INTERFACE, in_signature="", out_signature="s")
    def SessionStatus(self):
        return ("updating" if self.phase("SessionStatus") == "updating" else "idle") + STATUS


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    # Gone with the bus. (Not with its parent: the daemon's spawn helper, which ends once the name
    # is taken.)
    bus.set_exit_on_disconnect(True)
    # The object first: a call that arrives as soon as the name is owned finds it.
    stand_in = StandIn(bus, sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    GLib.MainLoop().run()
    del name, stand_in


main()
