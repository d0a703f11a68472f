#!/usr/bin/python3
'''A logind stand-in for the inhibitor locks, on the bus named by DBUS_SYSTEM_BUS_ADDRESS.

Unlike dbusmock's logind template, which reports every lock with uid 1000 and pid 123456, it
records each lock with the caller's uid and pid as the bus reports them, the way logind does.
Inhibit returns a real pipe end; the lock goes when every copy of it is closed.

Test controls on the interface local.plenor.test.InhibitorLogind:
  AddInhibitor(ssssuu)  a lock that stays until the stand-in ends (another user's, say)
  SetHanging(b)         while true, ListInhibitors and Inhibit never answer
  SetInhibitHanging(b)  while true, Inhibit alone never answers
'''

import os

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

MANAGER = 'org.freedesktop.login1.Manager'
CONTROL = 'local.plenor.test.InhibitorLogind'


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, '/org/freedesktop/login1')
        self.bus = bus
        self.inhibitors = []
        self.hanging = False
        self.inhibit_hanging = False
        self.withheld = []  # replies never sent, kept so the calls stay open

    def caller(self, sender):
        daemon = self.bus.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus')
        uid = daemon.GetConnectionUnixUser(sender, dbus_interface='org.freedesktop.DBus')
        pid = daemon.GetConnectionUnixProcessID(sender, dbus_interface='org.freedesktop.DBus')
        return int(uid), int(pid)

    @dbus.service.method(MANAGER, in_signature='ssss', out_signature='h', sender_keyword='sender',
                         async_callbacks=('reply', 'error'))
    def Inhibit(self, what, who, why, mode, sender=None, reply=None, error=None):
        if self.hanging or self.inhibit_hanging:
            self.withheld.append((reply, error))
            return
        uid, pid = self.caller(sender)
        read_end, write_end = os.pipe()
        inhibitor = (str(what), str(who), str(why), str(mode), dbus.UInt32(uid), dbus.UInt32(pid))
        self.inhibitors.append(inhibitor)

        def dropped(fd, _condition):
            os.close(fd)
            self.inhibitors.remove(inhibitor)
            return False

        GLib.unix_fd_add_full(GLib.PRIORITY_HIGH, read_end, GLib.IO_HUP, dropped)
        reply(write_end)  # libdbus sends a duplicate
        os.close(write_end)

    @dbus.service.method(MANAGER, in_signature='', out_signature='a(ssssuu)',
                         async_callbacks=('reply', 'error'))
    def ListInhibitors(self, reply=None, error=None):
        if self.hanging:
            self.withheld.append((reply, error))
            return
        reply(dbus.Array(self.inhibitors, signature='(ssssuu)'))

    @dbus.service.method(CONTROL, in_signature='ssssuu', out_signature='')
    def AddInhibitor(self, what, who, why, mode, uid, pid):
        self.inhibitors.append((str(what), str(who), str(why), str(mode), dbus.UInt32(uid), dbus.UInt32(pid)))

    @dbus.service.method(CONTROL, in_signature='b', out_signature='')
    def SetHanging(self, hanging):
        self.hanging = bool(hanging)

    @dbus.service.method(CONTROL, in_signature='b', out_signature='')
    def SetInhibitHanging(self, hanging):
        self.inhibit_hanging = bool(hanging)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    manager = Manager(bus)
    name = dbus.service.BusName('org.freedesktop.login1', bus, do_not_queue=True)
    GLib.MainLoop().run()
    del name, manager


if __name__ == '__main__':
    main()
