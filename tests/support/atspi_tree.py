#!/usr/bin/python3
# Prints what the accessibility bus shows of the process `pid`: one line per
# showing object of its showing windows, depth first, as
#   depth <TAB> role <TAB> name <TAB> x <TAB> y <TAB> width <TAB> height <TAB> enabled <TAB> focused
# with screen coordinates; enabled and focused are 1 or 0. Names are what a screen reader would say: a
# label's text, a button's caption, a window's title; an unnamed text
# entry shows what it holds. Tabs and line breaks
# in names become spaces so that every object stays on one line.
#   atspi_tree.py <pid>
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def one_line(text):
    return " ".join((text or "").split())


def walk(node, depth, out):
    try:
        states = node.get_state_set()
        if not states.contains(Atspi.StateType.SHOWING):
            return
        role = node.get_role_name()
        name = one_line(node.get_name())
        if not name and role == "text" and "Text" in node.get_interfaces():
            name = one_line(Atspi.Text.get_text(node, 0, -1))
        x = y = width = height = 0
        if "Component" in node.get_interfaces():
            extents = node.get_extents(Atspi.CoordType.SCREEN)
            x, y, width, height = extents.x, extents.y, extents.width, extents.height
        enabled = 1 if states.contains(Atspi.StateType.SENSITIVE) else 0
        focused = 1 if states.contains(Atspi.StateType.FOCUSED) else 0
        out.append(f"{depth}\t{role}\t{name}\t{x}\t{y}\t{width}\t{height}\t{enabled}\t{focused}")
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                walk(child, depth + 1, out)
    except gi.repository.GLib.Error:
        # The object went away while it was read: the window changed.
        pass


def main():
    warnings.simplefilter("ignore")
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    out = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
            for j in range(app.get_child_count()):
                window = app.get_child_at_index(j)
                if window is not None:
                    walk(window, 0, out)
        except gi.repository.GLib.Error:
            continue
    print("\n".join(out))


if __name__ == "__main__":
    main()
