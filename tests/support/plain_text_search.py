#!/usr/bin/python3
"""What a search of the notes' plain text finds, read independently of qiv:
the sqlcipher tool reads the live tasks of a file, their notes (Delta JSON
lists of inserts) give their text inserts joined, and a phrase matches when
it occurs, letter case folded, in the title or in that text.

usage: plain_text_search.py <file.qiv> <queries.json>
Prints {query: [world ids, sorted]} as JSON.
"""
import json
import subprocess
import sys


def rows(path):
    sql = ("SELECT world_id, hex(title), hex(coalesce(content, '')) FROM tasks "
           "WHERE removed = 0 AND (flags & 2) = 0;")
    out = subprocess.run(["sqlcipher", "-batch", "-separator", "|", path, sql],
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        world_id, title, content = line.split("|")
        yield world_id, bytes.fromhex(title).decode(), bytes.fromhex(content).decode()


def plain_text(content):
    try:
        ops = json.loads(content)
    except ValueError:
        return content
    if not isinstance(ops, list):
        return content
    return "".join(op["insert"] for op in ops
                   if isinstance(op, dict) and isinstance(op.get("insert"), str))


def main():
    path, queries_file = sys.argv[1], sys.argv[2]
    with open(queries_file, encoding="utf-8") as f:
        queries = json.load(f)
    tasks = [(w, t.casefold(), plain_text(c).casefold()) for w, t, c in rows(path)]
    found = {}
    for query in queries:
        needle = query.casefold()
        found[query] = sorted(w for w, title, text in tasks if needle in title or needle in text)
    json.dump(found, sys.stdout, ensure_ascii=False)


main()
