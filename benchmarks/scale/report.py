"""Writes results-3.X.md for each results-3.X.json given and the results section of
README.md (between its results markers) with all of them.

    python report.py results-3.11.json [results-3.7.json ...]
"""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "README.md")
BEGIN, END = "<!-- results -->", "<!-- /results -->"

# Workers on the frame in memory against pandas in one process.
SPEEDUP_TARGETS = {8: 6.0}
# vorlane-mask --workers 4 end to end against pandas, by input rows.
COMMAND_WORKERS = 4
COMMAND_TARGETS = {64_000_000: 3.0, 16_000_000: 1.5}
GROWTH_LIMIT = 1.10  # per-worker peak memory, largest input against smallest

MB = 2 ** 20


def _verdict(met):
    return "met" if met else "**missed**"


def _load(timings):
    """The 1-minute load average before and after a run, where it was read."""
    if "load_before" not in timings:
        return "–"
    return "%.1f → %.1f" % (timings["load_before"][0], timings["load_after"][0])


def throughput_table(section):
    rows = section["rows"]
    pandas = section["pandas"]["total"]
    lines = [
        "| run | fit s | plan s | mask s | total s | M rows/s | × pandas | partitions per worker "
        "| peak per worker MB | equal to pandas | load |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
        "| pandas, one process | %.2f | – | %.2f | %.2f | %.1f | 1.00 | – | – | – | %s |"
        % (section["pandas"]["fit"], section["pandas"]["mask"], pandas, rows / pandas / 1e6,
           _load(section["pandas"])),
    ]
    for run in section["clusters"]:
        t = run["timings"]
        # Runs from before the frame was spread evenly did not read its placement.
        placement = run.get("partitions_per_worker")
        lines.append("| %d worker%s | %.2f | %.2f | %.2f | %.2f | %.1f | %.2f | %s | %s | %s | %s |" % (
            run["workers"], "s" if run["workers"] > 1 else "", t["fit"], t["plan"], t["mask"],
            t["total"], rows / t["total"] / 1e6, pandas / t["total"],
            ", ".join(map(str, placement)) if placement else "–",
            ", ".join("%.0f" % (p / MB) for p in run["peak_rss"]),
            "yes" if run["equal"] else "**no**", _load(t)))
    return lines


def _allocator(environments):
    return "; ".join(", ".join("%s=%s" % item for item in sorted(env.items())) or "(none)"
                     for env in environments)


def faults_table(section):
    lines = [
        "| workers started with | allocator variables in the workers | minor faults per task "
        "| ms per task | mask pass s | load |",
        "|---|---|---|---|---|---|",
    ]
    for run in section["runs"]:
        lines.append("| %s | %s | %.0f | %.1f | %.2f | %s |" % (
            run["setup"], _allocator(run["allocator"]), run["faults_per_task"],
            run["ms_per_task"], run["seconds"], _load(run)))
    return lines


def end_to_end_sizes(section):
    """The end-to-end runs by input size, as lists of runs; a results file from before
    the runs at 8 workers, 16 million rows and the ceiling holds one size, 4 workers."""
    if "sizes" in section:
        return section["sizes"], {s["workers"]: s["seconds"] for s in section["startups"]}
    run = dict(section["command"], kind="command", processes=section["workers"],
               equal=section["equal"])
    return ([{"rows": section["rows"], "disk_bytes": section["disk_bytes"],
              "pandas": section["pandas"], "runs": [run]}],
            {section["workers"]: section["startup"]["seconds"]})


def end_to_end_table(size, startups):
    pandas = size["pandas"]["seconds"]
    rows = size["rows"]
    ceilings = {r["processes"]: r["seconds"] for r in size["runs"] if r["kind"] == "ceiling"}
    lines = [
        "| run | time s | M rows/s | × pandas | of the ceiling's speed | output equal to pandas "
        "| load |",
        "|---|---|---|---|---|---|---|",
        "| pandas, one process: read_parquet, fit, transform, to_parquet | %.2f | %.1f | 1.00 "
        "| – | – | %s |" % (pandas, rows / pandas / 1e6, _load(size["pandas"])),
    ]
    for run in size["runs"]:
        n = run["processes"]
        of_ceiling = ("%.2f" % (ceilings[n] / run["seconds"])) if n in ceilings else "–"
        if run["kind"] == "command":
            name = "`vorlane-mask --workers %d`" % n
        else:
            name = "the ceiling: %d plain processes, Arrow-native" % n
        lines.append("| %s | %.2f | %.1f | %.2f | %s | %s | %s |" % (
            name, run["seconds"], rows / run["seconds"] / 1e6, pandas / run["seconds"],
            of_ceiling, "yes" if run["equal"] else "**no**", _load(run)))
        # (On a small input the start-up, measured apart, can take longer than the run.)
        if run["kind"] == "command" and n in startups and run["seconds"] > startups[n]:
            less = run["seconds"] - startups[n]
            lines.append("| `vorlane-mask --workers %d` less its start-up | %.2f | %.1f | %.2f "
                         "| – | – | – |" % (n, less, rows / less / 1e6, pandas / less))
    return lines


def startup_table(section):
    lines = ["| command | fixed start-up s (the same command on 1,000 rows) | load |",
             "|---|---|---|"]
    startups = section.get("startups") or [dict(section["startup"], workers=section["workers"])]
    for run in startups:
        lines.append("| `vorlane-mask --workers %d` | %.2f | %s |"
                     % (run["workers"], run["seconds"], _load(run)))
    return lines


def beyond_memory_table(section):
    limit = section["limit"]
    lines = [
        "| input rows | in memory GB | on disk GB | × worker limit | time s | M rows/s "
        "| peak per worker MB | worker restarted | equal to in-memory | load |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for run in section["runs"]:
        lines.append("| %s | %.2f | %.2f | %.1f | %.1f | %.2f | %s | %s | %s | %s |" % (
            "{:,}".format(run["rows"]), run["input_bytes"] / 1e9, run["disk_bytes"] / 1e9,
            run["input_bytes"] / limit, run["seconds"], run["rows"] / run["seconds"] / 1e6,
            ", ".join("%.0f" % (p / MB) for p in run["peak_rss"]),
            "**yes**" if run["restarted"] else "no",
            {True: "yes", False: "**no**"}.get(run.get("equal"), "–"), _load(run)))
    return lines


def _all_equal(results):
    """(how many outputs equal the in-memory result, how many were checked)."""
    flags = [run["equal"] for run in results["throughput"]["clusters"]]
    if "end_to_end" in results:
        sizes, _ = end_to_end_sizes(results["end_to_end"])
        flags += [run["equal"] for size in sizes for run in size["runs"]]
    flags += [run["equal"] for run in results["beyond_memory"]["runs"] if "equal" in run]
    return sum(map(bool, flags)), len(flags)


def targets(results):
    lines = ["| target | measured | |", "|---|---|---|"]
    through = results["throughput"]
    for workers, target in SPEEDUP_TARGETS.items():
        run = [r for r in through["clusters"] if r["workers"] == workers][0]
        speedup = through["pandas"]["total"] / run["timings"]["total"]
        lines.append("| the API path, %d workers ≥ %.1f × pandas in one process | %.2f × | %s |"
                     % (workers, target, speedup, _verdict(speedup >= target)))
    sizes, _ = end_to_end_sizes(results["end_to_end"]) if "end_to_end" in results else ([], {})
    for rows, target in COMMAND_TARGETS.items():
        name = ("| `vorlane-mask --workers %d` end to end ≥ %.1f × pandas on %s rows"
                % (COMMAND_WORKERS, target, "{:,}".format(rows)))
        runs = [run for size in sizes if size["rows"] == rows for run in size["runs"]
                if run["kind"] == "command" and run["processes"] == COMMAND_WORKERS]
        if not runs:
            lines.append(name + " | not measured | |")
            continue
        size = [size for size in sizes if size["rows"] == rows][0]
        speedup = size["pandas"]["seconds"] / runs[0]["seconds"]
        lines.append(name + " | %.2f × | %s |" % (speedup, _verdict(speedup >= target)))
    runs = results["beyond_memory"]["runs"]
    growth = max(runs[-1]["peak_rss"]) / max(runs[0]["peak_rss"])
    lines.append("| per-worker peak memory does not grow with the input (≤ %.2f × from %.0f× to "
                 "%.0f× the limit) | %.2f × | %s |"
                 % (GROWTH_LIMIT, runs[0]["factor"], runs[-1]["factor"], growth,
                    _verdict(growth <= GROWTH_LIMIT and not any(r["restarted"] for r in runs))))
    equal, checked = _all_equal(results)
    lines.append("| every output equal to the in-memory result | %d of %d checked | %s |"
                 % (equal, checked, _verdict(equal == checked)))
    return lines


def report(results):
    v = results["versions"]
    through = results["throughput"]
    memory = results["beyond_memory"]
    lines = [
        "### CPython %s" % v["python"],
        "",
        "numpy %s, pandas %s, dask %s, distributed %s, pyarrow %s; %d cores, %.0f GB; "
        "measured on %s%s. Load: the 1-minute load average before and after a run."
        % (v["numpy"], v["pandas"], v["dask"], v["distributed"], v["pyarrow"], v["cores"],
           v["memory"] / 1e9, "`%s`" % v["source"] if "source" in v else "an earlier version",
           " (`--quick`: rough figures)" if results.get("quick") else ""),
        "",
        "Fit and transform, %s rows in %d partitions held in the workers' memory, best of %d:"
        % ("{:,}".format(through["rows"]), through["partitions"], through["rounds"]),
        "",
    ] + throughput_table(through)
    if "faults" in results:
        faults = results["faults"]
        lines += [
            "",
            "Page faults of the masking pass on %d workers (%d partitions of %s rows), "
            "best of %d:" % (faults["workers"], faults["partitions"],
                            "{:,}".format(faults["rows"] // faults["partitions"]),
                            faults["rounds"]),
            "",
        ] + faults_table(faults)
    if "end_to_end" in results:
        section = results["end_to_end"]
        sizes, startups = end_to_end_sizes(section)
        lines += ["", "The command's fixed start-up, best of %d:" % section["rounds"], ""]
        lines += startup_table(section)
        for size in sizes:
            lines += [
                "",
                "End to end, a Parquet directory of %s rows and %d columns (%.2f GB on disk, "
                "files of %s rows in row groups of %s) to Parquet, best of %d:"
                % ("{:,}".format(size["rows"]), section["columns"], size["disk_bytes"] / 1e9,
                   "{:,}".format(section["file_rows"]), "{:,}".format(section["row_group"]),
                   section["rounds"]),
                "",
            ] + end_to_end_table(size, startups)
    lines += [
        "",
        "`vorlane-mask` on Parquet directories (row groups of %s rows), %d single-threaded "
        "workers of %.0f MB each:"
        % ("{:,}".format(memory["row_group"]), memory["workers"], memory["limit"] / MB),
        "",
    ] + beyond_memory_table(memory) + ["", ] + targets(results) + [""]
    return "\n".join(lines)


def main(paths):
    sections = []
    for path in sorted(paths, key=lambda p: [int(x) for x in p[8:-5].split(".")], reverse=True):
        with open(path) as f:
            text = report(json.load(f))
        with open(path[:-len(".json")] + ".md", "w") as f:
            f.write(text)
        sections.append(text)
    with open(README) as f:
        readme = f.read()
    head, rest = readme.split(BEGIN, 1)
    tail = rest.split(END, 1)[1]
    with open(README, "w") as f:
        f.write(head + BEGIN + "\n" + "\n".join(sections) + END + tail)
    print("report: updated " + os.path.relpath(README))


if __name__ == "__main__":
    main(sys.argv[1:])
