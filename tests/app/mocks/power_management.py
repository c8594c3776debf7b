'''python-dbusmock template: org.freedesktop.PowerManagement's inhibitors, as Plasma's and Xfce's
power managers offer them.

Inhibit answers a cookie, UnInhibit takes it back (an unknown cookie is an error), HasInhibit tells
whether any is held. org.freedesktop.DBus.Mock.Inhibitors lists those held as (application, reason).
'''

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.PowerManagement'
MAIN_OBJ = '/org/freedesktop/PowerManagement/Inhibit'
MAIN_IFACE = 'org.freedesktop.PowerManagement.Inhibit'
SYSTEM_BUS = False


def load(mock, _parameters):
    mock.inhibitors = {}
    mock.next_cookie = 1


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='u')
def Inhibit(self, application, reason):
    cookie = self.next_cookie
    self.next_cookie += 1
    self.inhibitors[cookie] = (str(application), str(reason))
    return dbus.UInt32(cookie)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def UnInhibit(self, cookie):
    if int(cookie) not in self.inhibitors:
        raise dbus.exceptions.DBusException('Invalid cookie',
                                            name='org.freedesktop.PowerManagement.Inhibit.Error')
    del self.inhibitors[int(cookie)]


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='b')
def HasInhibit(self):
    return bool(self.inhibitors)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(ss)')
def Inhibitors(self):
    return dbus.Array(list(self.inhibitors.values()), signature='(ss)')
