'''GNOME's session manager (org.gnome.SessionManager) as far as inhibitors go, for the screen
awake tests: Inhibit(app_id, toplevel_xid, reason, flags) hands out cookies from 11 and publishes
each inhibitor as an object that GetInhibitors lists, as gnome-session does; Uninhibit removes it.

Parameters (JSON):
  inhibit: "ok" or "denied" (the call is refused)
'''

import dbus

BUS_NAME = 'org.gnome.SessionManager'
MAIN_OBJ = '/org/gnome/SessionManager'
MAIN_IFACE = 'org.gnome.SessionManager'
SYSTEM_BUS = False

INHIBITOR_IFACE = 'org.gnome.SessionManager.Inhibitor'


def load(mock, parameters):
    parameters = parameters or {}
    mock.next_cookie = 11
    mock.inhibitors = {}

    if parameters.get('inhibit', 'ok') == 'denied':
        inhibit_code = ('raise dbus.exceptions.DBusException("refused by the test", '
                        'name="org.freedesktop.DBus.Error.AccessDenied")')
    else:
        inhibit_code = '''
cookie = self.next_cookie
self.next_cookie += 1
path = "/org/gnome/SessionManager/Inhibitor%d" % cookie
self.AddObject(path, "org.gnome.SessionManager.Inhibitor", {}, [
    ("GetAppId", "", "s", "ret = %r" % str(args[0])),
    ("GetToplevelXid", "", "u", "ret = dbus.UInt32(%d)" % int(args[1])),
    ("GetReason", "", "s", "ret = %r" % str(args[2])),
    ("GetFlags", "", "u", "ret = dbus.UInt32(%d)" % int(args[3])),
])
self.inhibitors[cookie] = path
ret = dbus.UInt32(cookie)
'''

    mock.AddMethods(MAIN_IFACE, [
        ('Inhibit', 'susu', 'u', inhibit_code),
        ('Uninhibit', 'u', '',
         'path = self.inhibitors.pop(int(args[0]), None)\n'
         'if path is None: raise dbus.exceptions.DBusException("no such inhibitor", '
         'name="org.gnome.SessionManager.GeneralError")\n'
         'self.RemoveObject(path)'),
        ('GetInhibitors', '', 'ao', 'ret = dbus.Array(sorted(self.inhibitors.values()), signature="o")'),
        ('IsInhibited', 'u', 'b', 'ret = any(True for _ in self.inhibitors)'),
    ])
