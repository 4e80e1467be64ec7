#!/usr/bin/python3
# A small GTK window for the desktop tests: a text field, a password field, a "Send" button, a
# label, a "Remove" button that takes the label away, and optionally a long list. What the user
# does to it goes to the log file, one line each: "sent", "removed", "key <name> <ctrl>",
# "scroll <direction>", "click <x> <y>"; "ready" once it is shown.
#   desktop_test_window.py LOG TITLE [ROWS]
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

log_path, title = sys.argv[1], sys.argv[2]
rows = int(sys.argv[3]) if len(sys.argv) > 3 else 0
GLib.set_prgname("pk-test-window")
Gdk.set_program_class("Pk-test-window")
log = open(log_path, "a", buffering=1)


def note(line):
    log.write(line + "\n")


window = Gtk.Window(title=title)
window.set_default_size(420, 360)
window.move(40, 40)
window.connect("destroy", Gtk.main_quit)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
window.add(box)

entry = Gtk.Entry()
entry.set_placeholder_text("Message")
entry.get_accessible().set_name("Message")
box.pack_start(entry, False, False, 0)
entry.connect("changed", lambda e: note("text " + e.get_text()))

secret = Gtk.Entry()
secret.set_visibility(False)
secret.get_accessible().set_name("Password")
box.pack_start(secret, False, False, 0)

send = Gtk.Button(label="Send")
send.connect("clicked", lambda b: note("sent"))
box.pack_start(send, False, False, 0)

label = Gtk.Label(label="Goodbye")
box.pack_start(label, False, False, 0)


def remove(_button):
    box.remove(label)
    note("removed")


remover = Gtk.Button(label="Remove")
remover.connect("clicked", remove)
box.pack_start(remover, False, False, 0)

scroller = Gtk.ScrolledWindow()
scroller.set_min_content_height(150)
# The rows go in groups of a hundred: GTK's accessible containers list all their children to
# hand out each one, so a single container of thousands costs seconds when a snapshot walks it.
listing = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
for start in range(0, rows, 100):
    group = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
    for i in range(start, min(start + 100, rows)):
        group.pack_start(Gtk.Label(label=f"Row {i}"), False, False, 0)
    listing.pack_start(group, False, False, 0)
scroller.add(listing)
box.pack_start(scroller, True, True, 0)


def on_key(_widget, event):
    ctrl = "ctrl" if event.state & Gdk.ModifierType.CONTROL_MASK else "plain"
    note(f"key {Gdk.keyval_name(event.keyval)} {ctrl}")
    return False


def on_scroll(_widget, event):
    names = {Gdk.ScrollDirection.UP: "up", Gdk.ScrollDirection.DOWN: "down",
             Gdk.ScrollDirection.LEFT: "left", Gdk.ScrollDirection.RIGHT: "right"}
    if event.direction in names:
        note("scroll " + names[event.direction])
    return False


def on_button(_widget, event):
    if event.type == Gdk.EventType.BUTTON_PRESS:
        note(f"press {event.button}")
    return False


def on_release(_widget, event):
    note(f"release {event.button}")
    return False


window.add_events(Gdk.EventMask.SCROLL_MASK | Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK)
window.connect("key-press-event", on_key)
window.connect("scroll-event", on_scroll)
window.connect("button-press-event", on_button)
window.connect("button-release-event", on_release)
window.show_all()
entry.grab_focus()
GLib.timeout_add(200, lambda: note("ready") and False)
Gtk.main()
