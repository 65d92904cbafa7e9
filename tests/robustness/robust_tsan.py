"""Reads ThreadSanitizer's report files and judges them: a report counts against the
module when a frame of any of its stacks is in the module's own code.

    python robust_tsan.py LOG_DIRECTORY [--all]

Prints one line per distinct report of the module (its kind and the top frame of
each stack, which for a data race are the two accesses), then how many reports
the interpreter and the other extensions gave. With --all, those are listed as
well. Exit status 1 when the module has a report, 0 otherwise.

What is not the module's is suppressed in tsan-suppressions.txt only where the
race is CPython's or numpy's own; reports left over from elsewhere are shown but
do not fail the run.
"""
import os
import re
import sys

# The native modules built here, and the test-only probe built from the same sources.
MODULE_OBJECTS = ("swapping.cpython-", "_random_draws.cpython-", "_swapping_probe.cpython-")

FRAME = re.compile(r"^\s+#\d+ (?P<function>.*?) (?P<where>\S+) \((?P<object>[^+)]+)\+0x[0-9a-f]+\)$")
HEADER = re.compile(r"^WARNING: ThreadSanitizer: (?P<kind>.+?) \(pid=\d+\)")


def reports(lines):
    """Each report as (kind, [stacks]): the stacks of its memory accesses (a data
    race's two), or every stack of a report that names no access. A stack is a
    list of (function, where, object)."""
    kind, stacks = None, []
    for line in lines:
        header = HEADER.match(line)
        if header:
            kind, stacks = header.group("kind"), []
            continue
        if kind is None:
            continue
        if line.startswith("=================="):
            yield kind, chosen(stacks)
            kind = None
            continue
        frame = FRAME.match(line)
        if frame:
            if stacks:
                stacks[-1][1].append((frame.group("function"), frame.group("where"), frame.group("object")))
        elif line.strip():
            stacks.append((line, []))  # a heading; its stack may stay empty
    if kind is not None:
        yield kind, chosen(stacks)


def chosen(stacks):
    # Where memory was allocated and where threads were made says where, not what
    # raced: only the accesses decide, when the report names them.
    accesses = [stack for heading, stack in stacks if " of size " in heading]
    return accesses or [stack for _, stack in stacks]


def in_module(frame):
    return frame[2].startswith(MODULE_OBJECTS)


def describe(kind, stacks):
    """The kind and, per stack, its top frame and its first frame in the module."""
    parts = []
    for stack in stacks[:2]:
        if not stack:
            parts.append("(stack not restored)")
            continue
        top = stack[0]
        # The first frame of the module's own sources, past CPython's inline
        # functions compiled into it (Py_INCREF and the like).
        mine = next((f for f in stack if in_module(f) and "/include/python" not in f[1]), None)
        part = "%s (%s)" % (top[1], top[0].split("(")[0])
        if mine is not None and mine is not top:
            part += " via %s" % mine[1]
        parts.append(part)
    return "%s: %s" % (kind, " | ".join(parts))


def main(argv):
    show_all = "--all" in argv
    folder = [a for a in argv if a != "--all"][0]
    files = sorted(os.path.join(folder, name) for name in os.listdir(folder))
    mine, others = {}, {}
    for name in files:
        with open(name, errors="replace") as f:
            for kind, stacks in reports(f):
                key = describe(kind, stacks)
                target = mine if any(in_module(fr) for s in stacks for fr in s) else others
                target[key] = target.get(key, 0) + 1
    for key, count in sorted(mine.items()):
        print("module: %s (x%d)" % (key, count))
    if show_all:
        for key, count in sorted(others.items()):
            print("other: %s (x%d)" % (key, count))
    print("tsan: %d report(s) in the module's code (%d distinct); %d elsewhere (%d distinct), in %d file(s)"
          % (sum(mine.values()), len(mine), sum(others.values()), len(others), len(files)))
    return 1 if mine else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
