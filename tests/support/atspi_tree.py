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

from atspi_common import Atspi, one_line, walk_showing


def main():
    pid = int(sys.argv[1])
    out = []

    def visit(node, depth):
        states = node.get_state_set()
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

    walk_showing(pid, visit)
    print("\n".join(out))


if __name__ == "__main__":
    main()
