#!/usr/bin/python3
"""A bare WebKitGTK window on the page given, the yardstick of the desktop program's idle cost."""
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2  # noqa: E402

window = Gtk.Window(title="bare webkit")
window.set_default_size(1280, 840)
view = WebKit2.WebView()
window.add(view)
window.connect("destroy", Gtk.main_quit)
view.load_uri(sys.argv[1])
window.show_all()
Gtk.main()
