#!/usr/bin/python3
# A panel's tray host as a stand-in for tests: owns org.kde.StatusNotifierWatcher on the session
# bus, and acts on the registered item as a panel would, one command a line on standard input,
# one JSON line of answer on standard output:
#   wait            -> {"item": bus name} once an item registered
#   activate X Y    -> a left click at X, Y
#   props           -> {"title", "tooltip", "label", "icon", "icon_theme_path", "pixmaps"}
#   menu            -> {"rows": [{"id", "label", "type", "enabled", "toggle"}], (id: dbusmenu's number)
#                       "revision": the layout's, "updates": the revisions of every LayoutUpdated heard}
#   click LABEL     -> the row with that label chosen ("clicked")
#   gone            -> {"gone": true} once the last registered item's bus name has no owner
import json
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append(str(service) if str(service).startswith(":") or "." in str(service) else str(sender))

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass


def answer(value):
    print(json.dumps(value), flush=True)


def layout_of(bus, name):
    menu = dbus.Interface(bus.get_object(name, "/MenuBar"), MENU)
    revision, layout = menu.GetLayout(0, -1, [])
    rows = []
    for child in layout[2]:
        cid, props, _ = child
        rows.append({
            "id": int(cid),
            "label": str(props.get("label", "")),
            "type": str(props.get("type", "standard")),
            "enabled": bool(props.get("enabled", True)),
            "toggle": int(props["toggle-state"]) if "toggle-state" in props else None,
        })
    return int(revision), rows


def rows_of(bus, name):
    return layout_of(bus, name)[1]


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    _name = dbus.service.BusName(WATCHER, bus)
    updates = []
    bus.add_signal_receiver(lambda revision, parent: updates.append(int(revision)), signal_name="LayoutUpdated",
                            dbus_interface=MENU)
    print("ready", flush=True)
    loop = GLib.MainLoop()

    def on_line(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.strip().split(" ", 1)
        try:
            if words[0] == "wait":
                # Answered from the loop: the registration arrives as a call.
                def poll():
                    if watcher.items:
                        answer({"item": watcher.items[-1]})
                        return False
                    return True
                GLib.timeout_add(20, poll)
                return True
            name = watcher.items[-1]
            if words[0] == "gone":
                answer({"gone": not bus.name_has_owner(name)})
                return True
            item = bus.get_object(name, "/StatusNotifierItem")
            if words[0] == "activate":
                x, y = words[1].split()
                dbus.Interface(item, ITEM).Activate(int(x), int(y))
                answer({"ok": True})
            elif words[0] == "props":
                props = dbus.Interface(item, "org.freedesktop.DBus.Properties")
                tooltip = props.Get(ITEM, "ToolTip")
                pixmaps = props.Get(ITEM, "IconPixmap")
                answer({"title": str(props.Get(ITEM, "Title")), "tooltip": str(tooltip[2]),
                        "label": str(props.Get(ITEM, "XAyatanaLabel")), "icon": str(props.Get(ITEM, "IconName")),
                        "icon_theme_path": str(props.Get(ITEM, "IconThemePath")),
                        # width, height, byte count and the count of visible pixels of each picture
                        "pixmaps": [[int(w), int(h), len(data), sum(1 for a in data[0::4] if int(a) > 0)]
                                    for w, h, data in pixmaps]})
            elif words[0] == "menu":
                revision, rows = layout_of(bus, name)
                answer({"rows": rows, "revision": revision, "updates": updates})
            elif words[0] == "click":
                # As a panel does when the layout changed under its open menu: read it again.
                menu = dbus.Interface(bus.get_object(name, "/MenuBar"), MENU)
                for tries in range(40):
                    rows = [r for r in rows_of(bus, name) if r["label"] == words[1]]
                    try:
                        if not rows:
                            raise LookupError("no row " + words[1])
                        menu.Event(rows[0]["id"], "clicked", dbus.Int32(0, variant_level=1),
                                   dbus.UInt32(int(time.time())))
                        break
                    except (dbus.exceptions.DBusException, LookupError):
                        if tries == 39:
                            raise
                        time.sleep(0.05)
                answer({"ok": True})
            else:
                answer({"error": "unknown command"})
        except Exception as e:  # the test reads the failure
            answer({"error": str(e)})
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
    loop.run()


main()
