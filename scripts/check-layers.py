#!/usr/bin/env python3
"""Fails when a source file includes a header of a higher layer.

Usage: check-layers.py [ROOT]   (ROOT: the checkout, default: this script's parent)

Every quoted #include of src/ that names a file of a known area is checked
against LAYERS: a file may include its own area, the areas listed beside
it, and every area below. Includes of other headers (the engine's plug-in
interfaces, the libraries) are not checked.
"""

import pathlib
import re
import sys

# Lowest first. Areas on one line may include each other: the sync engine
# and the services it runs under call into each other.
LAYERS = [
    ["core"],
    ["domain", "platform"],
    ["data/database"],
    ["data/repositories"],
    ["data/services", "data/sync"],
    ["presentation/providers"],
    ["presentation/widgets"],
    ["presentation/screens"],
    ["app"],
    ["main.cpp"],
]

RANK = {area: rank for rank, areas in enumerate(LAYERS) for area in areas}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}


def area_of(relative):
    """The area of a path relative to src/ (the longest listed prefix), or None."""
    best = None
    for area in RANK:
        if relative == area or relative.startswith(area + "/"):
            if best is None or len(area) > len(best):
                best = area
    return best


def violations(root):
    """(file, line number, included path, why) for every include that points up."""
    src = root / "src"
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        relative = path.relative_to(src).as_posix()
        own = area_of(relative)
        if own is None:
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = area_of(match.group(1))
            if target is None or target == own or RANK[target] <= RANK[own]:
                continue
            found.append((f"src/{relative}", number, match.group(1), f"{own} may not include {target}"))
    return found


def main(argv):
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    if not (root / "src").is_dir():
        print(f"check-layers: no src/ in {root}", file=sys.stderr)
        return 2
    found = violations(root)
    for file, number, included, why in found:
        print(f"{file}:{number}: includes \"{included}\": {why}")
    if found:
        print(f"check-layers: {len(found)} include(s) point to a higher layer", file=sys.stderr)
        return 1
    print("check-layers: every include points to its own layer or below")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
