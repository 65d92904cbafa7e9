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
SPEEDUP_TARGETS = {4: 3.5, 8: 6.0}
COMMAND_TARGET = 2.5  # vorlane-mask --workers 4 end to end against pandas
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
        "| run | fit s | plan s | mask s | total s | M rows/s | × pandas | peak per worker MB "
        "| equal to pandas | load |",
        "|---|---|---|---|---|---|---|---|---|---|",
        "| pandas, one process | %.2f | – | %.2f | %.2f | %.1f | 1.00 | – | – | %s |"
        % (section["pandas"]["fit"], section["pandas"]["mask"], pandas, rows / pandas / 1e6,
           _load(section["pandas"])),
    ]
    for run in section["clusters"]:
        t = run["timings"]
        lines.append("| %d worker%s | %.2f | %.2f | %.2f | %.2f | %.1f | %.2f | %s | %s | %s |" % (
            run["workers"], "s" if run["workers"] > 1 else "", t["fit"], t["plan"], t["mask"],
            t["total"], rows / t["total"] / 1e6, pandas / t["total"],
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


def end_to_end_table(section):
    pandas = section["pandas"]["seconds"]
    command = section["command"]
    startup = section["startup"]["seconds"]
    rows = section["rows"]
    return [
        "| run | time s | M rows/s | × pandas | load |",
        "|---|---|---|---|---|",
        "| pandas, one process: read_parquet, fit, transform, to_parquet | %.2f | %.1f | 1.00 | %s |"
        % (pandas, rows / pandas / 1e6, _load(section["pandas"])),
        "| `vorlane-mask --workers %d` | %.2f | %.1f | %.2f | %s |"
        % (section["workers"], command["seconds"], rows / command["seconds"] / 1e6,
           pandas / command["seconds"], _load(command)),
        "| its fixed start-up (the same command on 1,000 rows) | %.2f | – | – | %s |"
        % (startup, _load(section["startup"])),
        "| the command less its start-up | %.2f | %.1f | %.2f | – |"
        % (command["seconds"] - startup, rows / (command["seconds"] - startup) / 1e6,
           pandas / (command["seconds"] - startup)),
    ]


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


def targets(results):
    lines = ["| target | measured | |", "|---|---|---|"]
    through = results["throughput"]
    for workers, target in SPEEDUP_TARGETS.items():
        run = [r for r in through["clusters"] if r["workers"] == workers][0]
        speedup = through["pandas"]["total"] / run["timings"]["total"]
        lines.append("| %d workers ≥ %.1f × pandas in one process | %.2f × | %s |"
                     % (workers, target, speedup, _verdict(speedup >= target)))
    if "end_to_end" in results:
        section = results["end_to_end"]
        speedup = section["pandas"]["seconds"] / section["command"]["seconds"]
        lines.append("| `vorlane-mask --workers %d` end to end ≥ %.1f × pandas on %s rows "
                     "| %.2f × | %s |" % (section["workers"], COMMAND_TARGET,
                                          "{:,}".format(section["rows"]), speedup,
                                          _verdict(speedup >= COMMAND_TARGET)))
    runs = results["beyond_memory"]["runs"]
    growth = max(runs[-1]["peak_rss"]) / max(runs[0]["peak_rss"])
    lines.append("| per-worker peak memory does not grow with the input (≤ %.2f × from %.0f× to "
                 "%.0f× the limit) | %.2f × | %s |"
                 % (GROWTH_LIMIT, runs[0]["factor"], runs[-1]["factor"], growth,
                    _verdict(growth <= GROWTH_LIMIT and not any(r["restarted"] for r in runs))))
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
        lines += [
            "",
            "End to end, a Parquet directory of %s rows and %d columns (%.2f GB on disk, "
            "files of %s rows in row groups of %s) to Parquet, best of %d:"
            % ("{:,}".format(section["rows"]), section["columns"], section["disk_bytes"] / 1e9,
               "{:,}".format(section["file_rows"]), "{:,}".format(section["row_group"]),
               section["rounds"]),
            "",
        ] + end_to_end_table(section) + [
            "",
            "The command's output equals pandas': %s." % ("yes" if section["equal"] else "**no**"),
        ]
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
