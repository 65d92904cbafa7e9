"""Turns the measurements into markdown.

    python report.py results-3.11.json [results-3.7.json ...]

Writes results-<python>.md beside each JSON file, then rewrites the part of
benchmarks/README.md between the results markers: the bar on every interpreter
whose results-3.X.json is there, and a link to each results-3.X.md, newest
Python first. Each interpreter's tables stay in its own file, so that the README
stays readable however many interpreters are measured.
"""
import glob
import json
import os
import re
import sys

from cases import TITLES

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "README.md")
BEGIN = "<!-- results: begin (written by benchmarks/run) -->"
END = "<!-- results: end -->"

# Operations whose floor is an empty loop body: a ratio to it says nothing.
EMPTY_FLOOR = ("construct", "from_meta")
ADDED_LIMIT = 0.5
# The bar: the module's added cost is at most the plain class's.
BAR_LIMIT = 1.0
LARGE_ROWS = 1_000_000
LARGE_LIMIT = 1.01


def count(n):
    return "–" if n is None else "{:,}".format(n)


def ratio(q, digits=3):
    """A ratio with its spread over rounds (half the interquartile range)."""
    low, mid, high = q
    return "{:.{d}f} ± {:.{d}f}".format(mid, (high - low) / 2, d=digits)


def target_of(entry):
    if entry["rows"] is None or entry["rows"] == 10:
        return "added"
    if entry["rows"] >= LARGE_ROWS:
        return "large"
    return None


def check(entry):
    """(target text, met) of a timing or instruction entry; (None, None) when none
    applies. A timing entry's module/floor is quartiles over rounds: the median counts."""
    kind = target_of(entry)
    if kind == "added":
        r = entry["added_ratio"]
        return "added ≤ {}".format(ADDED_LIMIT), r is not None and r <= ADDED_LIMIT
    if kind == "large":
        over_floor = entry["module_over_floor"]
        if isinstance(over_floor, (list, tuple)):
            over_floor = over_floor[1]
        return "module/floor ≤ {}".format(LARGE_LIMIT), over_floor <= LARGE_LIMIT
    return None, None


def bar_met(entry):
    """Whether an operation without data, or at 10 rows, meets the bar; None for
    the other sizes. Instructions compare the added costs themselves. In time the
    floor is the same for both classes, so the bar is module / plain ≤ 1, median
    over rounds: the ratio of two added times of a microsecond beside a pandas call
    of 200 would be noise."""
    if target_of(entry) != "added":
        return None
    if "module_over_plain" in entry:
        low, median, high = entry["module_over_plain"]
        if median <= 1.0:
            return True
        # Above 1 by less than the spread between rounds: the run cannot tell.
        return NOISE if median - 1.0 <= (high - low) / 2 else False
    return entry["module_added"] <= BAR_LIMIT * entry["plain_added"]


# A verdict in time that the spread between rounds leaves open.
NOISE = "within the spread"


def yes(met):
    if met is NOISE:
        return NOISE
    return "–" if met is None else ("yes" if met else "**no**")


def timing_table(timing):
    lines = [
        "| operation | rows | categories | module / plain | module / floor | plain / floor "
        "| module's added cost / plain's | bar: module / plain ≤ 1 | target | met |",
        "|---|---:|---:|---:|---:|---:|---:|---|---|---|",
    ]
    for e in timing:
        empty = e["operation"] in EMPTY_FLOOR
        added = e["added_ratio"]
        target, met = check(e)
        lines.append(
            "| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
                TITLES[e["operation"]],
                count(e["rows"]),
                count(e["categories"]),
                ratio(e["module_over_plain"]),
                "–" if empty else ratio(e["module_over_floor"]),
                "–" if empty else ratio(e["plain_over_floor"]),
                "–" if added is None else "{:.2f}".format(added),
                yes(bar_met(e)),
                target or "",
                yes(met),
            )
        )
    return lines


def growth_table(timing):
    base = {}
    for e in timing:
        if e["rows"] == 10 and e["categories"] == 2:
            base[e["operation"]] = e["seconds"]
    lines = [
        "| operation | rows | categories | floor | plain | module |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for e in timing:
        if e["rows"] is None:
            continue
        b = base[e["operation"]]
        lines.append(
            "| {} | {} | {} | {} | {} | {} |".format(
                TITLES[e["operation"]],
                count(e["rows"]),
                count(e["categories"]),
                *("{:,.1f}×".format(e["seconds"][i] / b[i]) for i in ("floor", "plain", "module"))
            )
        )
    return lines


def instruction_table(instructions):
    lines = [
        "| operation | rows | categories | module's own code | module's added | plain's added "
        "| module's added / plain's | bar: ≤ 1 | module / floor | target | met |",
        "|---|---:|---:|---:|---:|---:|---:|---|---:|---|---|",
    ]
    for e in instructions:
        r = e["added_ratio"]
        target, met = check(e)
        empty = e["operation"] in EMPTY_FLOOR
        lines.append(
            "| {} | {} | {} | {:,.0f} | {:,.0f} | {:,.0f} | {} | {} | {} | {} | {} |".format(
                TITLES[e["operation"]],
                count(e["rows"]),
                count(e["categories"]),
                e["module_own_ir_per_call"],
                e["module_added"],
                e["plain_added"],
                "–" if r is None else "{:.2f}".format(r),
                yes(bar_met(e)),
                "–" if empty else "{:.6f}".format(e["module_over_floor"]),
                target or "",
                yes(met),
            )
        )
    return lines


GROUP_ORDER = (
    "the module's own code",
    "entering Python-level callees from C",
    "attribute and dictionary lookups",
    "bytecode evaluation",
    "everything else",
)


def difference_table(instructions):
    """Module minus plain class, per call, by where the instructions run."""
    lines = [
        "| operation | module − plain | " + " | ".join(GROUP_ORDER) + " |",
        "|---|---:|" + "---:|" * len(GROUP_ORDER),
    ]
    for e in instructions:
        groups = e.get("groups_per_call")
        if target_of(e) != "added" or not groups:
            continue
        m, p = groups["module"], groups["plain"]
        lines.append("| {} | {:+,.0f} | {} |".format(
            TITLES[e["operation"]],
            e["module_added"] - e["plain_added"],
            " | ".join("{:+,.0f}".format(m.get(g, 0) - p.get(g, 0)) for g in GROUP_ORDER)))
    return lines


def memory_table(memory):
    lines = [
        "| rows | categories | module peak / floor peak | plain peak / floor peak "
        "| module − floor | plain − floor | target | met |",
        "|---:|---:|---:|---:|---:|---:|---|---|",
    ]
    for m in memory:
        p = m["peak_bytes"]
        lines.append(
            "| {} | {} | {:.6f} | {:.6f} | {:+,} B | {:+,} B | module ≤ floor | {} |".format(
                count(m["rows"]),
                count(m["categories"]),
                p["module"] / p["floor"],
                p["plain"] / p["floor"],
                m["module_minus_floor"],
                m["plain_minus_floor"],
                yes(m["module_minus_floor"] <= 0),
            )
        )
    return lines


def tally(entries, kind):
    if kind == "bar":
        verdicts = [bar_met(e) for e in entries if target_of(e) == "added"]
        open_ = sum(1 for v in verdicts if v is NOISE)
        met = sum(1 for v in verdicts if v is True)
        text = "{} of {}".format(met, len(verdicts))
        return text + (", {} within the spread".format(open_) if open_ else "")
    else:
        verdicts = [check(e)[1] for e in entries if target_of(e) == kind]
    return "{} of {}".format(sum(1 for v in verdicts if v), len(verdicts)) if verdicts else "–"


def summary(data):
    timing, instructions = data["timing"], data.get("instructions") or []
    memory = data.get("memory", [])
    return [
        "| target | met (instructions) | met (time) |",
        "|---|---:|---:|",
        "| the bar: operations that touch no data, and 10-row frames: module's added cost "
        "≤ the plain class's | {} | {} |".format(tally(instructions, "bar"), tally(timing, "bar")),
        "| operations that touch no data, and 10-row frames: module's added cost ≤ ½ of "
        "the plain class's | {} | {} |".format(
            tally(instructions, "added"), tally(timing, "added")),
        "| 1,000,000 rows: module within 1 % of the floor | {} | {} |".format(
            tally(instructions, "large"), tally(timing, "large")),
        "| `transform` at 1,000,000 rows: peak memory ≤ the floor's | {} of {} (tracemalloc) "
        "| |".format(sum(1 for m in memory if m["module_minus_floor"] <= 0), len(memory)),
    ]


def title(data):
    env = data["environment"]
    return "CPython {} (numpy {}, pandas {})".format(env["python"], env["numpy"], env["pandas"])


def minor(data):
    return ".".join(data["environment"]["python"].split(".")[:2])


def markdown(data):
    out = [
        "# " + title(data),
        "",
        "Written by `benchmarks/report.py` from `results-{}.json`; what is compared, how it is "
        "measured and the targets are in [the benchmarks' README](README.md).".format(minor(data)),
        "",
    ]
    out += summary(data)
    out += [
        "",
        "## Time",
        "",
        "Medians over rounds of per-round ratios, ± half the interquartile range. "
        "\"added\" is an implementation's time minus the floor's.",
        "",
    ]
    out += timing_table(data["timing"])
    out += ["", "## Growth with rows and categories", "",
            "Time per call relative to the same implementation at 10 rows and 2 categories.", ""]
    out += growth_table(data["timing"])
    if data.get("instructions"):
        out += ["", "## Instructions per call (callgrind)", "",
                "\"own code\": instructions executed inside the swapping shared object; "
                "\"added\": an implementation's instructions minus the floor's.", ""]
        out += instruction_table(data["instructions"])
        diff = difference_table(data["instructions"])
        if len(diff) > 2:
            out += ["", "Where the module's instructions differ from the plain class's (per call, "
                    "module minus plain, by the function that executes them):", ""]
            out += diff
    else:
        out += ["", "(valgrind was not available: no instruction counts.)"]
    out += ["", "## Peak memory of `transform` (tracemalloc)", ""]
    out += memory_table(data["memory"])
    out += ["", "Measured in {:.0f} s.".format(data.get("timing_seconds", 0)), ""]
    return "\n".join(out)


def python_key(path):
    m = re.search(r"results-(\d+)\.(\d+)\.md$", path)
    return (int(m.group(1)), int(m.group(2))) if m else (0, 0)


def overview():
    """The bar on every interpreter measured: module's added cost / plain's, in
    instructions and in time."""
    paths = sorted(glob.glob(os.path.join(HERE, "results-3.*.json")),
                   key=lambda p: python_key(p[:-5] + ".md"))
    runs = []
    for path in paths:
        with open(path) as f:
            runs.append(json.load(f))
    if not runs:
        return ""
    lines = [
        "### The bar on every interpreter",
        "",
        "Instructions (callgrind): the module's added cost over the floor divided by the "
        "plain class's. Time: module / plain, median over rounds of paired samples (the floor "
        "is common to both, so this is at most 1 exactly when the module's added time is at "
        "most the plain class's). Above 1 (in bold) misses the bar; (≈): above 1 by less than "
        "half the interquartile range over rounds, which the run cannot tell from 1.",
        "",
        "| operation | " + " | ".join(r["environment"]["python"] for r in runs) + " |",
        "|---|" + "---:|" * len(runs),
    ]

    def cell(entry, met):
        if entry is None:
            return "–"
        if "module_over_plain" in entry:
            text = "{:.3f}".format(entry["module_over_plain"][1])
            if met is NOISE:
                return text + " (≈)"
        else:
            value = entry["module_added"] / entry["plain_added"] if entry["plain_added"] > 0 else None
            text = "–" if value is None else "{:.2f}".format(value)
        return text if met else "**{}**".format(text)

    keys = [(e["operation"], e["rows"]) for e in runs[0]["timing"] if target_of(e) == "added"]
    for operation, rows in keys:
        cells = []
        for r in runs:
            found = {}
            for kind in ("instructions", "timing"):
                found[kind] = next((e for e in r.get(kind) or [] if (e["operation"], e["rows"]) == (operation, rows)), None)
            cells.append("{} / {}".format(
                cell(found["instructions"], found["instructions"] is not None and bar_met(found["instructions"])),
                cell(found["timing"], found["timing"] is not None and bar_met(found["timing"]))))
        lines.append("| {}{} | {} |".format(TITLES[operation], "" if rows is None else ", {} rows".format(rows),
                                           " | ".join(cells)))
    return "\n".join(lines) + "\n"


def links():
    """A link to each results-3.X.md present, titled by its heading."""
    lines = ["Each interpreter's tables (time, growth with rows and categories, instructions per "
             "call, peak memory) are in a file of its own:", ""]
    for path in sorted(glob.glob(os.path.join(HERE, "results-3.*.md")), key=python_key, reverse=True):
        with open(path) as f:
            heading = f.readline().strip().lstrip("#").strip()
        lines.append("- [{}]({})".format(heading, os.path.basename(path)))
    return "\n".join(lines) + "\n"


def update_readme():
    body = overview() + "\n" + links()
    with open(README) as f:
        text = f.read()
    start, end = text.index(BEGIN) + len(BEGIN), text.index(END)
    with open(README, "w") as f:
        f.write(text[:start] + "\n\n" + body + "\n" + text[end:])


def main(paths):
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        target = re.sub(r"\.json$", ".md", path)
        with open(target, "w") as f:
            f.write(markdown(data))
        print("report: wrote " + os.path.relpath(target))
    update_readme()
    print("report: updated " + os.path.relpath(README))


if __name__ == "__main__":
    main(sys.argv[1:])
