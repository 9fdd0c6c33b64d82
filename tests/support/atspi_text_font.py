#!/usr/bin/python3
# Prints the font of every showing text object of the process `pid`, read
# over the accessibility bus, one line each:
#   x <TAB> y <TAB> width <TAB> height <TAB> family <TAB> size
# with screen coordinates; family and size are the text's default
# attributes ("family-name", "size" in points), empty when it gives none.
#   atspi_text_font.py <pid>
import sys

from atspi_common import Atspi, walk_showing


def main():
    pid = int(sys.argv[1])
    out = []

    def visit(node, _depth):
        if node.get_role_name() == "text" and "Text" in node.get_interfaces():
            extents = node.get_extents(Atspi.CoordType.SCREEN)
            attributes = Atspi.Text.get_default_attributes(node) or {}
            out.append("\t".join(str(v) for v in (extents.x, extents.y, extents.width, extents.height,
                                                 attributes.get("family-name", ""),
                                                 attributes.get("size", ""))))

    walk_showing(pid, visit)
    print("\n".join(out))


if __name__ == "__main__":
    main()
