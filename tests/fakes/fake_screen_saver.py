'''A desktop screen saver service (org.freedesktop.ScreenSaver) for the screen awake tests.

Parameters (JSON):
  activity: "supported" (KDE), "notsupported" (GNOME answers NotSupported), "absent" (no such
            method) or "denied" (the call is refused)
  inhibit:  "ok", "denied" or "hang" (answers after 10 seconds)
  first_cookie: the first cookie handed out (default 7)
'''

import dbus

BUS_NAME = 'org.freedesktop.ScreenSaver'
MAIN_OBJ = '/org/freedesktop/ScreenSaver'
MAIN_IFACE = 'org.freedesktop.ScreenSaver'
SYSTEM_BUS = False

_DENIED = 'raise dbus.exceptions.DBusException("refused by the test", ' \
          'name="org.freedesktop.DBus.Error.AccessDenied")'


def load(mock, parameters):
    parameters = parameters or {}
    activity = parameters.get('activity', 'supported')
    inhibit = parameters.get('inhibit', 'ok')
    mock.next_cookie = int(parameters.get('first_cookie', 7))
    mock.is_active = False

    if inhibit == 'denied':
        inhibit_code = _DENIED
    elif inhibit == 'hang':
        inhibit_code = 'time.sleep(10); ret = dbus.UInt32(0)'
    else:
        inhibit_code = 'ret = dbus.UInt32(self.next_cookie); self.next_cookie += 1'

    methods = [
        ('Inhibit', 'ss', 'u', inhibit_code),
        ('UnInhibit', 'u', '', ''),
        ('GetActive', '', 'b', 'ret = self.is_active'),
        ('SetActive', 'b', 'b', 'self.is_active = args[0]; '
                                'self.EmitSignal("", "ActiveChanged", "b", [self.is_active]); ret = True'),
    ]
    if activity == 'supported':
        methods.append(('SimulateUserActivity', '', '', ''))
    elif activity == 'notsupported':
        methods.append(('SimulateUserActivity', '', '',
                        'raise dbus.exceptions.DBusException("This method is not implemented", '
                        'name="org.freedesktop.DBus.Error.NotSupported")'))
    elif activity == 'denied':
        methods.append(('SimulateUserActivity', '', '', _DENIED))
    mock.AddMethods(MAIN_IFACE, methods)
