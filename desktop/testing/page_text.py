#!/usr/bin/python3
# Prints the text an application's windows show, as the accessibility bus has it: one line per
# element with a name or text, depth first. Usage: page_text.py APPLICATION_NAME
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi


def texts(node, out, depth=0):
    if node is None or depth > 60:
        return
    name = node.get_name() or ""
    if name.strip():
        out.append(name.strip())
    try:
        text = node.get_text_iface()
        if text is not None:
            content = Atspi.Text.get_text(text, 0, Atspi.Text.get_character_count(text)).strip()
            if content and content != name.strip():
                out.append(content)
    except Exception:
        pass
    for i in range(node.get_child_count()):
        texts(node.get_child_at_index(i), out, depth + 1)


def main():
    desktop = Atspi.get_desktop(0)
    out = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == sys.argv[1]:
            texts(app, out)
    print("\n".join(out))


main()
