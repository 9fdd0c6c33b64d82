#!/usr/bin/env python3
"""Fails when a source file includes what its layer may not use.

Usage: check-layers.py [--store-exceptions=FILE,...] [ROOT]
  ROOT: the checkout, default: this script's parent.
  --store-exceptions: replaces the list of widgets and screens that may
  still include the store (STORE_EXCEPTIONS), for trees other than ours.

Every #include of every source file under src/, tamboro/, murmel/,
native/, engine/ and linux/ is looked up as the compiler would (quoted
names beside the including file first, then on the include path; angle
brackets on the include path only), so "../x.h", "x.h" and <core/x.h>
are checked alike. A name that finds no file in the tree is taken by its
own path when it starts like one of src/'s areas; any other (the
libraries) counts only for the toolkit rule.

The rules:
  - layers: a file may include its own area and the areas below it in
    LAYERS; areas on one line are independent and include none of each
    other;
  - the folders beside src/ may include only what OUTSIDE lists;
  - the audio and speech bindings are reached only through the audio
    services (SEALED);
  - the toolkit (gtk, gtkmm, gdk, gdkmm) only at the presentation and
    platform layers, and in the embedding and the launcher (TOOLKIT_AREAS);
  - widgets and screens never include the store (data/database/): they
    read through providers and write through the services. STORE_EXCEPTIONS
    lists the files that still do; a listed file that no longer includes the
    store fails the check too, so the list only shrinks.
"""

import pathlib
import re
import sys

# Areas by the path of their files (relative to the checkout); a file
# belongs to the longest prefix that matches.
AREAS = {
    "src/core": "core",
    "src/domain": "domain",
    "src/platform": "platform",
    "src/data/database": "data/database",
    "src/data/repositories": "data/repositories",
    "src/data/services": "data/services",
    "src/data/sync": "data/sync",
    "src/data/services/peer": "data/services/peer",
    "src/presentation/providers": "presentation/providers",
    "src/presentation/widgets": "presentation/widgets",
    "src/presentation/screens": "presentation/screens",
    "src/app": "app",
    "src/main.cpp": "main.cpp",
    "tamboro": "tamboro",
    "murmel": "murmel",
    "native": "native",
    "engine/include": "engine/include",
    "engine/plugins": "engine",
    "engine/src": "engine",
    "linux": "linux",
}

# The areas of src/, lowest first. The store services (history, tasks,
# the database manager) sit below the sync engine, which reads local
# history through them; the sync engine's interface and result types are
# its own; the peer services run the engine against a peer, so they sit
# above it.
LAYERS = [
    ["core"],
    ["domain", "platform"],
    ["tamboro", "murmel"],
    ["data/database"],
    ["data/repositories"],
    ["data/services"],
    ["data/sync"],
    ["data/services/peer"],
    ["presentation/providers"],
    ["presentation/widgets"],
    ["presentation/screens"],
    ["app"],
    ["main.cpp"],
]

# Library code may use the engine's public interfaces (the plug-ins, the
# library entry), never the embedding or the plug-ins behind them.
SHARED_INTERFACES = {"engine/include"}

# What the folders beside src/ may include besides themselves (areas, or
# folders of the checkout where an area is more than they need). The native
# libraries share only core's annotated mutex; the embedding knows nothing
# of the library it loads; the launcher registers the plug-ins and shows
# its window before the library loads, with the few sources of src/ it
# compiles in for that.
OUTSIDE = {
    "native": {"core"},
    "engine/include": set(),
    "engine": {"engine/include"},
    "linux": {"engine", "engine/include", "core", "platform", "src/presentation/widgets/theme"},
}

# Bindings only the named folder may include (besides the binding itself):
# the rest of the program hears of the engines through the audio services.
SEALED = {
    "tamboro": "src/data/services/audio",
    "murmel": "src/data/services/audio",
}

TOOLKIT = re.compile(r"^(gtk|gtkmm|gdk|gdkmm)(/|\.h$)")
TOOLKIT_AREAS = {
    "platform", "presentation/providers", "presentation/widgets", "presentation/screens", "app", "main.cpp",
    "engine", "engine/include", "linux",
}

STORE = "src/data/database"
STORE_FREE = ("src/presentation/widgets", "src/presentation/screens")
# The store's error types travel up through every service: a view words a
# failed command from them (failureInWords) without reaching the store.
STORE_SHARED = {"src/data/database/sql_error.h"}

# Widgets and screens that include the store today, each for the reason
# given. Remove a file once it reads through a provider and writes through
# a service; never add one.
STORE_EXCEPTIONS = []

SOURCE_FOLDERS = ["src", "tamboro", "murmel", "native", "engine", "linux"]
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".c"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def include_path(root):
    """The folders the build searches for a name, in its order."""
    folders = [root / "src", root, root / "engine" / "include"]
    folders += sorted(path for path in (root / "engine" / "plugins").glob("*/include") if path.is_dir())
    folders += sorted(path for path in (root / "native").glob("*") if path.is_dir())
    return folders


def area_of(relative):
    """The area of a checkout-relative path (the longest listed prefix), or None."""
    best = None
    for prefix in AREAS:
        if relative == prefix or relative.startswith(prefix + "/"):
            if best is None or len(prefix) > len(best):
                best = prefix
    return None if best is None else AREAS[best]


def rank_of(area):
    for rank, areas in enumerate(LAYERS):
        if area in areas:
            return rank
    return None


def resolve(root, including, bracket, name, folders):
    """The checkout-relative path `name` stands for, or None for a library's header."""
    candidates = [] if bracket == "<" else [including.parent / name]
    candidates += [folder / name for folder in folders]
    for candidate in candidates:
        if candidate.is_file():
            try:
                return candidate.resolve().relative_to(root.resolve()).as_posix()
            except ValueError:
                return None
    # A header not in this tree (one generated, or a tree under test) still
    # names its area by its path.
    guess = "src/" + name
    return guess if area_of(guess) is not None else None


def layer_break(own, target, target_path):
    """Why `own` may not include `target` (at checkout path `target_path`), or None."""
    if own in OUTSIDE:
        permitted = OUTSIDE[own]
        if target in permitted or any(target_path.startswith(prefix + "/") for prefix in permitted):
            return None
        return f"{own} may not include {target}"
    if target in SHARED_INTERFACES:
        return None
    own_rank, target_rank = rank_of(own), rank_of(target)
    if target_rank is None:
        return f"{own} may not include {target}"
    if own_rank == target_rank:
        return f"{own} and {target} are independent"
    if target_rank > own_rank:
        return f"{own} may not include {target}"
    return None


def source_files(root):
    for folder in SOURCE_FOLDERS:
        base = root / folder
        if not base.is_dir():
            continue
        for path in sorted(base.rglob("*")):
            if path.suffix in SOURCE_SUFFIXES and path.is_file():
                yield path


def violations(root, store_exceptions):
    """(file, line number, included name, why) for every include a rule forbids."""
    folders = include_path(root)
    found = []
    still_needed = set()
    for path in source_files(root):
        relative = path.relative_to(root).as_posix()
        own = area_of(relative)
        if own is None:
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for number, line in enumerate(text.splitlines(), start=1):
            match = INCLUDE.match(line)
            if not match:
                continue
            bracket, name = match.groups()

            def report(why):
                found.append((relative, number, name, why))

            if TOOLKIT.match(name) and own not in TOOLKIT_AREAS:
                report(f"the toolkit is for presentation and platform, not {own}")
                continue
            target_path = resolve(root, path, bracket, name, folders)
            if target_path is None:
                continue
            target = area_of(target_path)
            if target is None or target == own:
                continue
            sealed_to = SEALED.get(target)
            if sealed_to is not None and not relative.startswith(sealed_to + "/"):
                report(f"{target} is reached through {sealed_to.removeprefix('src/')}")
                continue
            why = layer_break(own, target, target_path)
            if why is not None:
                report(why)
                continue
            if (relative.startswith(tuple(p + "/" for p in STORE_FREE)) and target_path.startswith(STORE + "/")
                    and target_path not in STORE_SHARED):
                if relative in store_exceptions:
                    still_needed.add(relative)
                else:
                    report("widgets and screens read through providers and write through services, not the store")
    for stale in store_exceptions:
        if stale not in still_needed:
            found.append((stale, None, None, "includes no store header any more: take it off STORE_EXCEPTIONS"))
    return found


def main(argv):
    args = argv[1:]
    store_exceptions = list(STORE_EXCEPTIONS)
    for arg in list(args):
        if arg.startswith("--store-exceptions="):
            value = arg.split("=", 1)[1]
            store_exceptions = [item for item in value.split(",") if item]
            args.remove(arg)
    root = pathlib.Path(args[0]) if args else pathlib.Path(__file__).resolve().parent.parent
    if not (root / "src").is_dir():
        print(f"check-layers: no src/ in {root}", file=sys.stderr)
        return 2
    found = violations(root, store_exceptions)
    for file, number, included, why in found:
        if number is None:
            print(f"{file}: {why}")
        else:
            print(f"{file}:{number}: includes \"{included}\": {why}")
    if found:
        print(f"check-layers: {len(found)} include(s) break the layers", file=sys.stderr)
        return 1
    print("check-layers: every include keeps to the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
