# What the accessibility bus readers of the tests share: the walk over what
# a process shows, and the event loop of the watchers that record what the
# bus announces. Imported by the atspi_*.py scripts beside it.
import signal
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def one_line(text):
    """`text` with its tabs and line breaks as single spaces."""
    return " ".join((text or "").split())


def walk_showing(pid, visit):
    """Calls visit(node, depth) for every showing object of the showing
    windows of process `pid`, depth first, windows at depth 0. An object
    that goes away while it is read (the window changed) is left out with
    what lies below it."""
    warnings.simplefilter("ignore")

    def walk(node, depth):
        try:
            if not node.get_state_set().contains(Atspi.StateType.SHOWING):
                return
            visit(node, depth)
            for i in range(node.get_child_count()):
                child = node.get_child_at_index(i)
                if child is not None:
                    walk(child, depth + 1)
        except GLib.Error:
            pass

    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
            for j in range(app.get_child_count()):
                window = app.get_child_at_index(j)
                if window is not None:
                    walk(window, 0)
        except GLib.Error:
            continue


def listen(out_path, seconds, register, on_event):
    """Records what the bus announces to `out_path`: register(listener)
    subscribes the listener to its events, and on_event(event, out) writes
    what it makes of each. Writes "ready" as the first line once it listens;
    returns after `seconds`, or on SIGTERM."""
    warnings.simplefilter("ignore")
    out = open(out_path, "w", encoding="utf-8", buffering=1)
    listener = Atspi.EventListener.new(lambda event: on_event(event, out))
    register(listener)
    out.write("ready\n")

    def stop(*_):
        Atspi.event_quit()
        return False

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, stop)
    GLib.timeout_add(int(seconds * 1000), stop)
    Atspi.event_main()
    out.close()
