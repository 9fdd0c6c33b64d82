#!/usr/bin/python3
"""A small independent model of per-field last-writer-wins, for checking
the sync engine's apply step: it applies the same remote task changes to a
dict and prints the resulting fields.

  lww_model.py < changes.json > state.json

changes.json is a list of {"world_id", "field", "value", "timestamp",
"is_creation"}; state.json maps world id -> field -> value for tasks that
exist. Rules: a task that does not exist is created only by a creation
change (title "", orderId "0", flags "0", no content); a field with no
recorded time takes any value; otherwise the value wins only when its time
is strictly later (microseconds); a winning value records its time even
when it equals the current one, so that an older change arriving later
loses.
"""
import json
import sys
from datetime import datetime, timezone


def instant(text):
    text = text.replace("Z", "+00:00")
    return datetime.fromisoformat(text).astimezone(timezone.utc)


def main():
    changes = json.load(sys.stdin)
    tasks = {}   # world id -> {field: value}
    times = {}   # (world id, field) -> instant of the newest history
    for change in changes:
        wid, field, value = change["world_id"], change["field"], change["value"]
        when = instant(change["timestamp"])
        if wid not in tasks:
            if not change.get("is_creation"):
                continue
            tasks[wid] = {"title": "", "orderId": "0", "flags": "0", "content": None}
        known = times.get((wid, field))
        if known is not None and not when > known:
            continue
        if field == "title":
            value = value if value is not None else ""
        elif field in ("orderId", "flags"):
            try:
                value = str(int(value if value is not None else "0"))
            except ValueError:
                value = "0"
        elif field == "content" and value is None:
            continue
        tasks[wid][field] = value
        times[(wid, field)] = when
    json.dump(tasks, sys.stdout, sort_keys=True)


if __name__ == "__main__":
    main()
