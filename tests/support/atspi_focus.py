#!/usr/bin/python3
# Records to `out` every object of process `pid` that takes the keyboard
# focus, as the accessibility bus announces it, one a line:
#   role <TAB> the role of its parent A read
# of the tree (atspi_tree.py) does not see every focused object: a tree
# view's rename field is not among its children there.
# Writes "ready" as its first line once it listens; stops by itself after
# `seconds`, or on SIGTERM.
#   atspi_focus.py <out> <seconds> <pid>
import sys

from atspi_common import GLib, listen


def main():
    out_path, seconds, pid = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])

    def on_event(event, out):
        try:
            if event.detail1 == 1 and event.source.get_process_id() == pid:
                parent = event.source.get_parent()
                parent_role = parent.get_role_name() if parent is not None else ""
                out.write(f"{event.source.get_role_name()}\t{parent_role}\n")
        except GLib.Error:
            # The program or the object went away before it was asked.
            pass

    listen(out_path, seconds, lambda listener: listener.register("object:state-changed:focused"), on_event)


if __name__ == "__main__":
    main()
