'''python-dbusmock template: GNOME's session manager, as far as its inhibitors go.

Inhibit answers a cookie, Uninhibit takes it back (an unknown cookie is an error, as in
gnome-session), IsInhibited tells whether any held inhibitor has one of the flags.
org.freedesktop.DBus.Mock.Inhibitors lists those held as (app id, reason, flags).
'''

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.gnome.SessionManager'
MAIN_OBJ = '/org/gnome/SessionManager'
MAIN_IFACE = 'org.gnome.SessionManager'
SYSTEM_BUS = False


def load(mock, _parameters):
    mock.inhibitors = {}
    mock.next_cookie = 1


@dbus.service.method(MAIN_IFACE, in_signature='susu', out_signature='u')
def Inhibit(self, app_id, _toplevel_xid, reason, flags):
    cookie = self.next_cookie
    self.next_cookie += 1
    self.inhibitors[cookie] = (str(app_id), str(reason), int(flags))
    return dbus.UInt32(cookie)


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def Uninhibit(self, cookie):
    if int(cookie) not in self.inhibitors:
        raise dbus.exceptions.DBusException('Unable to uninhibit: Invalid cookie',
                                            name='org.gnome.SessionManager.GeneralError')
    del self.inhibitors[int(cookie)]


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='b')
def IsInhibited(self, flags):
    return any(held & int(flags) for _, _, held in self.inhibitors.values())


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(ssu)')
def Inhibitors(self):
    return dbus.Array([(app_id, reason, dbus.UInt32(flags)) for app_id, reason, flags in self.inhibitors.values()],
                      signature='(ssu)')
