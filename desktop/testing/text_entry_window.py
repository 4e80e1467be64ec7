#!/usr/bin/python3
# Test helper: another program's window for dictation to type into, titled "Dictation target",
# with one entry that has the keyboard focus. The entry's text is kept in the file named by the
# first argument after every change, and what the clipboard held at each paste (Ctrl+V) in that
# name with ".pastes" added, one JSON text a line (null when it held no text); a line "clear" on
# standard input empties the entry.
import json
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

path = sys.argv[1]


def keep(entry):
    with open(path + ".tmp", "w", encoding="utf-8") as out:
        out.write(entry.get_text())
    os.replace(path + ".tmp", path)


def note_paste(entry):
    # Runs before the entry's own paste, while the clipboard still holds what it will paste.
    text = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()
    with open(path + ".pastes", "a", encoding="utf-8") as out:
        out.write(json.dumps(text) + "\n")


def on_line(source, condition):
    line = sys.stdin.readline()
    if not line:
        Gtk.main_quit()
        return False
    if line.strip() == "clear":
        entry.set_text("")
    return True


window = Gtk.Window(title="Dictation target")
window.set_default_size(500, 60)
entry = Gtk.Entry()
entry.connect("changed", keep)
entry.connect("paste-clipboard", note_paste)
window.add(entry)
window.connect("destroy", Gtk.main_quit)
window.show_all()
window.present()
entry.grab_focus()
keep(entry)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
Gtk.main()
