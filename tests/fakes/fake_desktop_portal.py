#!/usr/bin/python3
'''Stand-in for the XDG desktop portal (org.freedesktop.portal.Desktop) on a private session bus,
with the two interfaces Nocturo uses in a Wayland session:

  org.freedesktop.portal.Inhibit          Inhibit(s window, u flags, a{sv} options) -> o handle;
                                          the inhibition lasts until the Request is closed
  org.freedesktop.portal.GlobalShortcuts  CreateSession(a{sv}) -> o, BindShortcuts(o, a(sa{sv}), s,
                                          a{sv}) -> o, ListShortcuts(o, a{sv}) -> o; signals
                                          Activated, Deactivated, ShortcutsChanged

Calls that answer through a Request object do so as the portal documents it: the Request lives at
/org/freedesktop/portal/desktop/request/<sender>/<handle_token> and sends its
Response(u response, a{sv} results) once the method call has returned. Sessions live at
.../session/<sender>/<session_handle_token> with Close() and the Closed signal.

Options:
  --interfaces inhibit,shortcuts   which interfaces exist (the others answer "no such interface")
  --inhibit ok|denied              Inhibit's answer
  --create-response N              CreateSession's Response code (0 success, 1 cancelled, 2 other)
  --bind-response N                BindShortcuts' Response code
  --log FILE                       one JSON line per call received

A test drives it through local.plenor.Test.Portal at /org/freedesktop/portal/desktop:
Press(s id) sends Activated for the newest session, CloseSession() makes the portal close it.
'''

import argparse
import json

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = 'org.freedesktop.portal.Desktop'
PATH = '/org/freedesktop/portal/desktop'
INHIBIT = 'org.freedesktop.portal.Inhibit'
SHORTCUTS = 'org.freedesktop.portal.GlobalShortcuts'
REQUEST = 'org.freedesktop.portal.Request'
SESSION = 'org.freedesktop.portal.Session'
PROPERTIES = 'org.freedesktop.DBus.Properties'
CONTROL = 'local.plenor.Test.Portal'


def plain(value):
    '''A D-Bus value as JSON can hold it.'''
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Boolean, bool)):
        return bool(value)
    if isinstance(value, (int, dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32, dbus.Int64,
                          dbus.UInt64)):
        return int(value)
    if isinstance(value, (float, dbus.Double)):
        return float(value)
    return str(value)


def sender_element(sender):
    return sender.lstrip(':').replace('.', '_')


class Request(dbus.service.Object):
    def __init__(self, portal, path):
        super().__init__(portal.connection, path)
        self.portal = portal
        self.path = path

    @dbus.service.method(REQUEST, in_signature='', out_signature='')
    def Close(self):
        self.portal.log('Request.Close', [self.path])
        self.remove_from_connection()

    @dbus.service.signal(REQUEST, signature='ua{sv}')
    def Response(self, response, results):
        pass


class Session(dbus.service.Object):
    def __init__(self, portal, path):
        super().__init__(portal.connection, path)
        self.portal = portal
        self.path = path

    @dbus.service.method(SESSION, in_signature='', out_signature='')
    def Close(self):
        self.portal.log('Session.Close', [self.path])
        self.remove_from_connection()

    @dbus.service.signal(SESSION, signature='a{sv}')
    def Closed(self, details):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus, options):
        super().__init__(bus, PATH)
        self.options = options
        self.interfaces = set(options.interfaces.split(',')) if options.interfaces else set()
        self.sessions = []

    def log(self, call, args):
        if not self.options.log:
            return
        with open(self.options.log, 'a') as out:
            out.write(json.dumps({'call': call, 'args': plain(args)}) + '\n')

    def require(self, interface, name):
        if interface not in self.interfaces:
            raise dbus.exceptions.DBusException(
                'No such interface "%s"' % name, name='org.freedesktop.DBus.Error.UnknownMethod')

    def request(self, sender, options):
        token = str(options.get('handle_token', 'portal%d' % id(options)))
        return Request(self, '%s/request/%s/%s' % (PATH, sender_element(sender), token))

    def answer_later(self, request, response, results):
        def send():
            request.Response(dbus.UInt32(response), dbus.Dictionary(results, signature='sv'))
            if response != 0:
                request.remove_from_connection()
            return False
        GLib.idle_add(send)

    # --- org.freedesktop.DBus.Properties ---

    @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        short = {INHIBIT: 'inhibit', SHORTCUTS: 'shortcuts'}.get(interface)
        if short not in self.interfaces or name != 'version':
            raise dbus.exceptions.DBusException('No such interface or property',
                                                name='org.freedesktop.DBus.Error.InvalidArgs')
        return dbus.UInt32(3 if short == 'inhibit' else 1)

    # --- org.freedesktop.portal.Inhibit ---

    @dbus.service.method(INHIBIT, in_signature='sua{sv}', out_signature='o', sender_keyword='sender')
    def Inhibit(self, window, flags, options, sender=None):
        self.require('inhibit', INHIBIT)
        self.log('Inhibit', [window, flags, options])
        if self.options.inhibit == 'denied':
            raise dbus.exceptions.DBusException('refused by the test',
                                                name='org.freedesktop.DBus.Error.AccessDenied')
        return dbus.ObjectPath(self.request(sender, options).path)

    # --- org.freedesktop.portal.GlobalShortcuts ---

    @dbus.service.method(SHORTCUTS, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
    def CreateSession(self, options, sender=None):
        self.require('shortcuts', SHORTCUTS)
        self.log('CreateSession', [options])
        request = self.request(sender, options)
        results = {}
        if self.options.create_response == 0:
            token = str(options.get('session_handle_token', 'session'))
            session = Session(self, '%s/session/%s/%s' % (PATH, sender_element(sender), token))
            self.sessions.append((session, sender))
            results['session_handle'] = dbus.String(session.path)
        self.answer_later(request, self.options.create_response, results)
        return dbus.ObjectPath(request.path)

    @dbus.service.method(SHORTCUTS, in_signature='oa(sa{sv})sa{sv}', out_signature='o', sender_keyword='sender')
    def BindShortcuts(self, session, shortcuts, parent_window, options, sender=None):
        self.require('shortcuts', SHORTCUTS)
        self.log('BindShortcuts', [session, shortcuts, parent_window, options])
        request = self.request(sender, options)
        bound = [dbus.Struct((sid, dbus.Dictionary(
            {'description': info.get('description', ''),
             'trigger_description': info.get('preferred_trigger', '')}, signature='sv')), signature='sa{sv}')
            for sid, info in shortcuts]
        results = {'shortcuts': dbus.Array(bound, signature='(sa{sv})')} if self.options.bind_response == 0 else {}
        self.answer_later(request, self.options.bind_response, results)
        return dbus.ObjectPath(request.path)

    @dbus.service.method(SHORTCUTS, in_signature='oa{sv}', out_signature='o', sender_keyword='sender')
    def ListShortcuts(self, session, options, sender=None):
        self.require('shortcuts', SHORTCUTS)
        self.log('ListShortcuts', [session, options])
        request = self.request(sender, options)
        self.answer_later(request, 0, {'shortcuts': dbus.Array([], signature='(sa{sv})')})
        return dbus.ObjectPath(request.path)

    @dbus.service.signal(SHORTCUTS, signature='osta{sv}')
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    # --- what the test does ---

    @dbus.service.method(CONTROL, in_signature='s', out_signature='b')
    def Press(self, shortcut_id):
        if not self.sessions:
            return False
        session, _ = self.sessions[-1]
        self.Activated(dbus.ObjectPath(session.path), shortcut_id, dbus.UInt64(0),
                       dbus.Dictionary({}, signature='sv'))
        return True

    @dbus.service.method(CONTROL, in_signature='', out_signature='b')
    def CloseSession(self):
        if not self.sessions:
            return False
        session, _ = self.sessions.pop()
        session.Closed(dbus.Dictionary({}, signature='sv'))
        session.remove_from_connection()
        return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--interfaces', default='inhibit,shortcuts')
    parser.add_argument('--inhibit', default='ok', choices=['ok', 'denied'])
    parser.add_argument('--create-response', type=int, default=0)
    parser.add_argument('--bind-response', type=int, default=0)
    parser.add_argument('--log', default='')
    options = parser.parse_args()

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    Portal(bus, options)
    # The name last: once it is owned, every object answers.
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    GLib.MainLoop().run()
    del name


if __name__ == '__main__':
    main()
