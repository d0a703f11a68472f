#!/usr/bin/python3
"""A stand-in for a panel's org.kde.StatusNotifierWatcher on the session bus.

It claims a host is registered (IsStatusNotifierHostRegistered is true), so Qt exports its tray
icons as StatusNotifierItems, and it keeps the list of registered items the way a panel does:
an item registered by object path alone belongs to its caller's unique name, and an item leaves
the list when its owner leaves the bus. Tests read RegisteredStatusNotifierItems and then talk to
the item itself.

With --no-host it answers that no host is registered, as a watcher of its own does (kded's)
beside a panel that shows only XEmbed icons.

With a file name as its argument it also appends each new item to that file as
"registered <owner> <path> <CLOCK_MONOTONIC seconds>", so a benchmark can time a program's start
up to its tray item.

Run with /usr/bin/python3 (Debian's dbus and gi modules); the bus comes from
DBUS_SESSION_BUS_ADDRESS.
"""

import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
IFACE = "org.kde.StatusNotifierWatcher"
PROPS = "org.freedesktop.DBus.Properties"
NO_HOST = "--no-host" in sys.argv[1:]
LOG = next((argument for argument in sys.argv[1:] if argument != "--no-host"), None)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.items = []  # "service/path" strings, as panels list them
        self.hosts = [] if NO_HOST else ["org.kde.StatusNotifierHost-fake"]
        bus.add_signal_receiver(self.owner_changed, signal_name="NameOwnerChanged",
                                dbus_interface="org.freedesktop.DBus", path="/org/freedesktop/DBus")

    def owner_changed(self, name, old, new):
        if new:
            return
        for item in list(self.items):
            if item.split("/", 1)[0] == name:
                self.items.remove(item)
                self.StatusNotifierItemUnregistered(item)

    @dbus.service.method(IFACE, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if service.startswith("/"):
            item = sender + service
        else:
            # A bus name: its path is the standard one; the owner is the name's owner.
            owner = self.bus.get_name_owner(service) if not service.startswith(":") else service
            item = owner + "/StatusNotifierItem"
        if item not in self.items:
            self.items.append(item)
            if LOG:
                owner, path = item.split("/", 1)
                with open(LOG, "a") as log:
                    log.write("registered %s /%s %.6f\n" % (owner, path, time.clock_gettime(time.CLOCK_MONOTONIC)))
            self.StatusNotifierItemRegistered(item)

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        if service not in self.hosts:
            self.hosts.append(service)
            self.StatusNotifierHostRegistered()

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(IFACE, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(bool(self.hosts)),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        values = self.properties()
        if interface not in (IFACE, "") or prop not in values:
            raise dbus.exceptions.DBusException("No such property " + prop,
                                                name="org.freedesktop.DBus.Error.InvalidArgs")
        return values[prop]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties() if interface in (IFACE, "") else {}

    @dbus.service.method("org.freedesktop.DBus.Introspectable", out_signature="s")
    def Introspect(self):
        return """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del name, watcher
    return 0


if __name__ == "__main__":
    sys.exit(main())
