#!/usr/bin/python3
# Prints the font of every showing text object of the process `pid`, read
# over the accessibility bus, one line each:
#   x <TAB> y <TAB> width <TAB> height <TAB> family <TAB> size
# with screen coordinates; family and size are the text's default
# attributes ("family-name", "size" in points), empty when it gives none.
#   atspi_text_font.py <pid>
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def walk(node, out):
    try:
        if not node.get_state_set().contains(Atspi.StateType.SHOWING):
            return
        if node.get_role_name() == "text" and "Text" in node.get_interfaces():
            extents = node.get_extents(Atspi.CoordType.SCREEN)
            attributes = Atspi.Text.get_default_attributes(node) or {}
            out.append("\t".join(str(v) for v in (extents.x, extents.y, extents.width, extents.height,
                                                 attributes.get("family-name", ""),
                                                 attributes.get("size", ""))))
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                walk(child, out)
    except gi.repository.GLib.Error:
        pass  # the object went away while it was read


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
                    walk(window, out)
        except gi.repository.GLib.Error:
            continue
    print("\n".join(out))


main()
