"""Prints the figures the robustness tests wrote (SWAPPING_ROBUSTNESS_REPORT):

    python robust_report.py REPORT.jsonl
"""
import json
import sys


def main(path):
    try:
        with open(path) as f:
            records = [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        print("(no figures: %s was not written)" % path)
        return
    faults = [r for r in records if r.get("kind") == "faults" and "runs" in r]
    if faults:
        print("\nFault injection: n swept per operation (allocation failing from n on / only n)")
        print("  %-28s %-14s %-14s %s" % ("operation", "from n on", "only n", "outcomes (from n on | only n)"))
        by_op = {}
        for r in faults:
            by_op.setdefault(r["operation"], {})[r["variant"]] = r
        total = 0
        for op, variants in by_op.items():
            cells, outs = [], []
            for v in ("rest", "single"):
                r = variants.get(v)
                if not r:
                    cells.append("-")
                    outs.append("-")
                    continue
                total += r["runs"]
                lo, hi = r["swept"] or (None, None)
                cells.append("0..%s (%d)" % (hi, r["runs"]))
                bad = len(r["problems"]) + len(r["crashes"])
                outs.append(", ".join("%s %d" % kv for kv in sorted(r["outcomes"].items()))
                            + ("; %d PROBLEMS" % bad if bad else ""))
            print("  %-28s %-14s %-14s %s | %s" % (op, cells[0], cells[1], outs[0], outs[1]))
            fresh = variants.get("fresh")
            if fresh:
                total += fresh["runs"]
                print("  %-28s 0..%s (%d), each n in a fresh interpreter: %s%s" % (
                    "", fresh["swept"][1] if fresh["swept"] else None, fresh["runs"],
                    ", ".join("%s %d" % kv for kv in sorted(fresh["outcomes"].items())),
                    "; PROBLEMS" if fresh["problems"] or fresh["crashes"] else ""))
        print("  runs in all: %d" % total)
    leaks = [r for r in records if r.get("kind") == "leaks"]
    if leaks:
        print("\nFailure paths under failed allocations, blocks moved over 10 more passes:")
        for r in leaks:
            res = r["result"]
            print("  %-28s runs per pass %3d   from n on %+d   only n %+d"
                  % (r["operation"], res["ends_at"], res["rest"], res["single"]))
    for r in records:
        if r.get("kind") == "fuzz":
            print("\nBinding fuzz: %d calls (seed %d)" % (r["calls"], r["seed"]))
            for kind, count in sorted(r["outcomes"].items(), key=lambda kv: -kv[1]):
                print("  %-28s %d" % (kind, count))


if __name__ == "__main__":
    main(sys.argv[1])
