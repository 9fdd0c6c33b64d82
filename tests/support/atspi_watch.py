#!/usr/bin/python3
# Records every text the processes `pid...` put on the screen, as the
# accessibility bus announces it, to `out`, one line each:
#   pid <TAB> text
# A read of the whole tree (atspi_tree.py) misses a text that lasts only a
# few milliseconds. The events do not, for an object whose accessible exists
# from the start: a rename carries its new name, and the other events take
# the name last announced for the object. An object with no name announced
# yet has it read back, which may already give a later text.
# Writes "ready" as its first line once it listens; stops by itself after
# `seconds`, or on SIGTERM.
#   atspi_watch.py <out> <seconds> <pid>...
import sys

from atspi_common import GLib, listen, one_line

# A GTK label is parented and shown with its text, renamed when its text
# changes, and ends as defunct.
EVENTS = (
    "object:property-change:accessible-parent",
    "object:state-changed:showing",
    "object:property-change:accessible-name",
    "object:state-changed:defunct",
)


def main():
    out_path, seconds, pids = sys.argv[1], float(sys.argv[2]), {int(p) for p in sys.argv[3:]}
    pid_of_app = {}

    def pid_of(source):
        # Both bundles carry one application name; the object is one a
        # connection.
        app = source.get_application()
        if app not in pid_of_app:
            pid_of_app[app] = source.get_process_id()
        return pid_of_app[app]

    def on_event(event, out):
        try:
            if event.type.startswith("object:state-changed:showing") and event.detail1 != 1:
                return
            # GTK announces a new accessible object as no longer defunct: it
            # shows nothing yet, and its name, read back, may be a later one.
            if event.type.startswith("object:state-changed:defunct") and event.detail1 != 1:
                return
            if event.type.startswith("object:property-change:accessible-name"):
                # The new name as sent; a read of the object could give a
                # later one.
                text = one_line(event.any_data)
            else:
                text = one_line(event.source.get_name())
            if text and pid_of(event.source) in pids:
                out.write(f"{pid_of(event.source)}\t{text}\n")
        except GLib.Error:
            # The program or the object went away before its name was asked.
            pass

    def register(listener):
        for event in EVENTS:
            listener.register_full(event, ["accessible-name"])

    listen(out_path, seconds, register, on_event)


if __name__ == "__main__":
    main()
