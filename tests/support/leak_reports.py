#!/usr/bin/python3
# Reads the sanitiser reports that the processes of one test run wrote into
# a folder (LSAN_OPTIONS log_path), prints them to standard error, and says
# whether the run needs its leaks judged again with full stacks.
#   leak_reports.py <folder>
# Exit status: 0 when no process reported anything but GLib's abandoned
# quark blocks; 1 when some process reported other leaks; 2 when some
# process reported an error of another kind (an overflow, a use after free,
# undefined behaviour), which no second run can excuse.
#
# The reports were taken with the frame-pointer unwinder, whose stacks end
# at the first frame of a library built without frame pointers (all of
# Debian's). GLib abandons its quark table each time it grows (a program
# with more than 2048 quarks, as every GTK program, abandons at least one):
# a block of a multiple of 2048 pointers, allocated by g_malloc and reached
# from nowhere. Such a stack, two frames deep, is told by its size alone; any
# other report is taken as a leak until a run with full stacks, against
# whose frames lsan.supp names the libraries' own caches, says otherwise.
import os
import re
import sys

QUARK_BLOCK_BYTES = 2048 * 8
ENTRY = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\) allocated from:$")
FRAME = re.compile(r"^\s+#(\d+) 0x[0-9a-f]+ in (\S+) \((\S+?)\+0x[0-9a-f]+\)")


def quark_block(entry):
    """Whether one leak entry (its header and frame lines) is an abandoned
    quark table."""
    header = ENTRY.match(entry[0])
    if not header or header.group(3) != "1":
        return False
    size = int(header.group(2))
    if size % QUARK_BLOCK_BYTES != 0:
        return False
    frames = [FRAME.match(line) for line in entry[1:] if line.strip().startswith("#")]
    if len(frames) != 2 or not all(frames):
        return False
    allocator, caller = frames
    return allocator.group(2) == "malloc" and caller.group(2) == "g_malloc" and "libglib-2.0.so" in caller.group(3)


def other_errors(text):
    """Whether a report file holds an error report other than leaks."""
    return any(("ERROR:" in line and "LeakSanitizer: detected memory leaks" not in line) or "runtime error:" in line
               for line in text.splitlines())


def only_quark_blocks(text):
    """Whether the direct leaks of a report file are all quark blocks (what
    they alone reach, the indirect leaks, is then GLib's too)."""
    entries = []
    for line in text.splitlines():
        if ENTRY.match(line):
            entries.append([line])
        elif entries and line.strip().startswith("#"):
            entries[-1].append(line)
    return all(quark_block(entry) for entry in entries if entry[0].startswith("Direct"))


def main():
    folder = sys.argv[1]
    verdict = 0
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), errors="replace") as report:
            text = report.read()
        if other_errors(text):
            verdict = 2
        elif only_quark_blocks(text):
            continue
        else:
            verdict = max(verdict, 1)
        sys.stderr.write(text)
    return verdict


if __name__ == "__main__":
    sys.exit(main())
