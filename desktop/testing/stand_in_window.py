#!/usr/bin/python3
# Test helper: a window of the window class and title given as the two arguments, of a process
# that is on no accessibility bus (its caller sets NO_AT_BRIDGE=1): another program's window that
# only its X properties describe.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402

wm_class, title = sys.argv[1], sys.argv[2]
window = Gtk.Window(title=title)
window.set_wmclass(wm_class.lower(), wm_class)
window.set_default_size(400, 300)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
