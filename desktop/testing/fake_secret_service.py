#!/usr/bin/python3
# The Secret Service with a keyring that wants its password and no one to give it: owns
# org.freedesktop.secrets on the session bus; searches find nothing but an item for the account
# "runner-subject", and every store, unlock or delete answers with a prompt that never
# completes, as a keyring prompt left unanswered on screen. The file
# given as argument gets one line per search ("search {account}") and per prompt ("prompt").
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
PROMPT = "org.freedesktop.Secret.Prompt"
PROPERTIES = "org.freedesktop.DBus.Properties"
ITEM = "org.freedesktop.Secret.Item"
ROOT = "/org/freedesktop/secrets"
LOGIN = ROOT + "/collection/login"
DEFAULT = ROOT + "/aliases/default"
SUBJECT = LOGIN + "/subject"


class Prompt(dbus.service.Object):
    def __init__(self, bus, path, secrets):
        super().__init__(bus, path)
        self.secrets = secrets

    @dbus.service.method(PROMPT, in_signature="s", out_signature="")
    def Prompt(self, window_id):
        self.secrets.note("prompt")

    @dbus.service.method(PROMPT, in_signature="", out_signature="")
    def Dismiss(self):
        pass  # and still never Completed


class Secrets(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, ROOT)
        self.bus = bus
        self.record = record
        self.prompts = 0
        self.sessions = 0

    def new_prompt(self):
        self.prompts += 1
        path = "%s/prompt/p%d" % (ROOT, self.prompts)
        Prompt(self.bus, path, self)
        return dbus.ObjectPath(path)

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, payload):
        if algorithm != "plain":
            raise dbus.exceptions.DBusException("only plain", name="org.freedesktop.DBus.Error.NotSupported")
        self.sessions += 1
        return (dbus.String("", variant_level=1), dbus.ObjectPath("%s/session/s%d" % (ROOT, self.sessions)))

    def note(self, line):
        with open(self.record, "a") as out:
            out.write(line + "\n")

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        account = attributes.get("account", "")
        self.note("search %s" % account)
        found = [dbus.ObjectPath(SUBJECT)] if account == "runner-subject" else []
        return (dbus.Array(found, signature="o"), dbus.Array([], signature="o"))

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        return dbus.ObjectPath(LOGIN)

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        return (dbus.Array([], signature="o"), self.new_prompt())

    @dbus.service.method(SERVICE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, properties, alias):
        return (dbus.ObjectPath("/"), self.new_prompt())

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface == SERVICE:
            return {"Collections": dbus.Array([dbus.ObjectPath(LOGIN)], signature="o")}
        return {}


class SubjectItem(dbus.service.Object):
    def __init__(self, bus, path, secrets):
        super().__init__(bus, path)
        self.secrets = secrets

    @dbus.service.method(ITEM, in_signature="", out_signature="o")
    def Delete(self):
        return self.secrets.new_prompt()

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != ITEM:
            return {}
        return {"Locked": dbus.Boolean(False), "Label": "x", "Created": dbus.UInt64(0), "Modified": dbus.UInt64(0),
                "Attributes": dbus.Dictionary({"account": "runner-subject"}, signature="ss")}


class Login(dbus.service.Object):
    def __init__(self, bus, path, secrets):
        super().__init__(bus, path)
        self.secrets = secrets

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        return (dbus.ObjectPath("/"), self.secrets.new_prompt())

    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        return self.secrets.SearchItems(attributes)

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != COLLECTION:
            return {}
        return {"Items": dbus.Array([], signature="o"), "Label": "Login", "Locked": dbus.Boolean(True),
                "Created": dbus.UInt64(0), "Modified": dbus.UInt64(0)}


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    secrets = Secrets(bus, sys.argv[1])
    for path in (LOGIN, DEFAULT):
        Login(bus, path, secrets)
    SubjectItem(bus, SUBJECT, secrets)
    name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)  # kept: owned while it lives
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
