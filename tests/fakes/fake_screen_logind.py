'''logind for the screen awake tests: dbusmock's logind with one session "c2" (active, online,
unlocked) and the "auto" path logind answers for the caller's session, which only carries the Id
that leads to the real one (logind sends no signals on "auto").

Parameters: "hang": true makes GetSession answer only after 10 seconds, as a hung logind would.'''

import dbus

from dbusmock.templates import logind as _logind
from dbusmock.templates.logind import *  # noqa: F401,F403  (the template's methods)

SESSION_ID = 'c2'


def load(mock, parameters):
    _logind.load(mock, parameters)
    mock.AddSession(SESSION_ID, 'seat0', dbus.UInt32(1000), 'someone', True)
    mock.AddObject('/org/freedesktop/login1/session/auto', 'org.freedesktop.login1.Session',
                   {'Id': SESSION_ID}, [])
    if parameters.get('hang'):
        mock.AddMethod(MAIN_IFACE, 'GetSession', 's', 'o',
                       'time.sleep(10); ret = "/org/freedesktop/login1/session/" + args[0]')
