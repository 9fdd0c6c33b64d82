#!/usr/bin/python3
# Records to `out` every object of process `pid` that takes the keyboard
# focus, as the accessibility bus announces it, one a line:
#   role <TAB> the role of its parent A read
# of the tree (atspi_tree.py) does not see every focused object: a tree
# view's rename field is not among its children there.
# Writes "ready" as its first line once it listens; stops by itself after
# `seconds`, or on SIGTERM.
#   atspi_focus.py <out> <seconds> <pid>
import signal
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def main():
    warnings.simplefilter("ignore")
    out_path, seconds, pid = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
    out = open(out_path, "w", encoding="utf-8", buffering=1)

    def on_event(event):
        try:
            if event.detail1 == 1 and event.source.get_process_id() == pid:
                parent = event.source.get_parent()
                parent_role = parent.get_role_name() if parent is not None else ""
                out.write(f"{event.source.get_role_name()}\t{parent_role}\n")
        except GLib.Error:
            # The program or the object went away before it was asked.
            pass

    listener = Atspi.EventListener.new(on_event)
    listener.register("object:state-changed:focused")
    out.write("ready\n")

    def stop(*_):
        Atspi.event_quit()
        return False

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, stop)
    GLib.timeout_add(int(seconds * 1000), stop)
    Atspi.event_main()
    out.close()


if __name__ == "__main__":
    main()
