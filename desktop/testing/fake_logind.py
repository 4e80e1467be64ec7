#!/usr/bin/python3
# logind as a stand-in for tests, on the session bus: owns org.freedesktop.login1 and names the
# caller's session (GetSession "auto") as the path given on the command line. Prints "ready" once
# it owns the name; the signals themselves are sent by the test.
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

MANAGER = "org.freedesktop.login1.Manager"


class Manager(dbus.service.Object):
    def __init__(self, bus, session_path):
        super().__init__(bus, "/org/freedesktop/login1")
        self.session_path = session_path

    @dbus.service.method(MANAGER, in_signature="s", out_signature="o")
    def GetSession(self, name):
        if name != "auto":
            raise dbus.exceptions.DBusException("no such session", name="org.freedesktop.login1.NoSuchSession")
        return dbus.ObjectPath(self.session_path)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    manager = Manager(bus, sys.argv[1])
    name = dbus.service.BusName("org.freedesktop.login1", bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del manager, name


main()
