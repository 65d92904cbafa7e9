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

SPEEDUP_TARGET = 3.0  # 4 workers against pandas in one process
GROWTH_LIMIT = 1.10  # per-worker peak memory, largest input against smallest

MB = 2 ** 20


def _verdict(met):
    return "met" if met else "**missed**"


def throughput_table(section):
    rows = section["rows"]
    pandas = section["pandas"]["total"]
    lines = [
        "| run | fit s | plan s | mask s | total s | M rows/s | × pandas | peak per worker MB "
        "| equal to pandas |",
        "|---|---|---|---|---|---|---|---|---|",
        "| pandas, one process | %.2f | – | %.2f | %.2f | %.1f | 1.00 | – | – |"
        % (section["pandas"]["fit"], section["pandas"]["mask"], pandas, rows / pandas / 1e6),
    ]
    for run in section["clusters"]:
        t = run["timings"]
        lines.append("| %d worker%s | %.2f | %.2f | %.2f | %.2f | %.1f | %.2f | %s | %s |" % (
            run["workers"], "s" if run["workers"] > 1 else "", t["fit"], t["plan"], t["mask"],
            t["total"], rows / t["total"] / 1e6, pandas / t["total"],
            ", ".join("%.0f" % (p / MB) for p in run["peak_rss"]),
            "yes" if run["equal"] else "**no**"))
    return lines


def beyond_memory_table(section):
    limit = section["limit"]
    lines = [
        "| input rows | in memory GB | on disk GB | × worker limit | time s | M rows/s "
        "| peak per worker MB | worker restarted | equal to in-memory |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for run in section["runs"]:
        lines.append("| %s | %.2f | %.2f | %.1f | %.1f | %.2f | %s | %s | %s |" % (
            "{:,}".format(run["rows"]), run["input_bytes"] / 1e9, run["disk_bytes"] / 1e9,
            run["input_bytes"] / limit, run["seconds"], run["rows"] / run["seconds"] / 1e6,
            ", ".join("%.0f" % (p / MB) for p in run["peak_rss"]),
            "**yes**" if run["restarted"] else "no",
            {True: "yes", False: "**no**"}.get(run.get("equal"), "–")))
    return lines


def targets(results):
    through = results["throughput"]
    four = [r for r in through["clusters"] if r["workers"] == 4][0]
    speedup = through["pandas"]["total"] / four["timings"]["total"]
    runs = results["beyond_memory"]["runs"]
    growth = max(runs[-1]["peak_rss"]) / max(runs[0]["peak_rss"])
    return [
        "| target | measured | |",
        "|---|---|---|",
        "| 4 workers ≥ %.0f × pandas in one process | %.2f × | %s |"
        % (SPEEDUP_TARGET, speedup, _verdict(speedup >= SPEEDUP_TARGET)),
        "| per-worker peak memory does not grow with the input (≤ %.2f × from %.0f× to %.0f× "
        "the limit) | %.2f × | %s |"
        % (GROWTH_LIMIT, runs[0]["factor"], runs[-1]["factor"], growth,
           _verdict(growth <= GROWTH_LIMIT and not any(r["restarted"] for r in runs))),
    ]


def report(results):
    v = results["versions"]
    through = results["throughput"]
    memory = results["beyond_memory"]
    lines = [
        "### CPython %s" % v["python"],
        "",
        "numpy %s, pandas %s, dask %s, distributed %s, pyarrow %s; %d cores, %.0f GB."
        % (v["numpy"], v["pandas"], v["dask"], v["distributed"], v["pyarrow"], v["cores"],
           v["memory"] / 1e9),
        "",
        "Fit and transform, %s rows in %d partitions held in the workers' memory, best of %d:"
        % ("{:,}".format(through["rows"]), through["partitions"], through["rounds"]),
        "",
    ] + throughput_table(through) + [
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
