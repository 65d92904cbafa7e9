"""Reads valgrind's XML report and judges it: an error counts against the module
when one of its stacks passes through the swapping extension (its .so or its
sources); the others (the interpreter's, numpy's) are listed by kind only.

    python robust_valgrind.py VALGRIND.xml      exit status 1 when the module has errors
"""
import sys
import xml.etree.ElementTree as ET


def in_module(frame):
    name = (frame.findtext("obj") or "").rsplit("/", 1)[-1]
    return name.startswith(("swapping.", "_swapping_probe."))


def origin(error):
    """The innermost frames of where an uninitialised value came from, if known."""
    stacks = error.findall("stack")
    if len(stacks) < 2:
        return None
    return tuple("%s (%s)" % (f.findtext("fn"), (f.findtext("obj") or "").rsplit("/", 1)[-1])
                 for f in stacks[1].findall("frame")[1:3])


def main(path):
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        print("valgrind: no readable report at %s (%s)" % (path, e))
        return 1
    # Leaks are not judged: the module keeps its state for the life of the
    # process by design, and the interpreter is not leak-clean at exit.
    errors = [e for e in root.findall("error") if not (e.findtext("kind") or "").startswith("Leak_")]
    mine, others = [], {}
    origins = {}
    for error in errors:
        # Every stack: where the error happened and, for an uninitialised value,
        # where the value came from (--track-origins).
        frames = [f for stack in error.findall("stack") for f in stack.findall("frame")]
        if any(in_module(f) for f in frames):
            mine.append(error)
        else:
            kind = error.findtext("kind")
            others[kind] = others.get(kind, 0) + 1
            o = origin(error)
            if o:
                origins[o] = origins.get(o, 0) + 1
    suppressed = sum(int(p.findtext("count")) for p in root.findall("suppcounts/pair"))
    print("valgrind: %d error(s) in the swapping module; %d elsewhere %s; %d suppressed"
          % (len(mine), sum(others.values()), others or "", suppressed))
    for o, count in sorted(origins.items(), key=lambda kv: -kv[1])[:6]:
        print("  elsewhere, %d uninitialised value(s) from %s" % (count, " <- ".join(o)))
    for error in mine[:20]:
        what = error.findtext("what") or (error.find("xwhat").findtext("text") if error.find("xwhat") is not None else "")
        print("  %s: %s" % (error.findtext("kind"), what))
        for f in error.find("stack").findall("frame")[:12]:
            print("      %s %s:%s" % (f.findtext("fn"), f.findtext("file"), f.findtext("line")))
    return 1 if mine else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
