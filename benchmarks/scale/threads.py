"""Masking one frame held in memory with Dask's threaded scheduler at 1, 2, 4 and 8
threads, against local clusters of as many single-threaded worker processes, and
where the time of one task goes when threads run them side by side.

    python threads.py RESULTS.json [--quick] [--no-processes]

The frame (20 million rows in 40 partitions, frames.py) is made and fitted once; the
timed run is `transform_partitioned` ("plan": the partitions' lengths and the random
state moved on this side) and every masking task run ("mask"), best of three, with
`scheduler="threads"` and `num_workers` N in this process (the partitions' lengths
computed from the masked frame), or on a cluster of N worker processes that hold the
frame (the masked frame persisted there). The masked column of every partition must be the same
in every run. "busy": the CPU seconds this process spent per second of masking, how
many threads ran at once (under a load that leaves fewer cores than threads, the
runs show the load rather than the scaling). "parts": each step of a masking task (`part.copy()`, the draw of
positions by `RandomState.choice`, `index.take`, the new column assigned) and the
whole task, run on every partition by N threads of a plain thread pool at once, so
that the step that does not scale shows, and what the scheduler adds. The load
average of the machine is kept with each figure: other work on it slows the runs.
Writes the figures under "threads" in RESULTS.json and prints them.
"""
import argparse
import json
import os
import sys
import sysconfig
import time
from concurrent.futures import ThreadPoolExecutor

import dask
import numpy as np
import pandas as pd

from frames import COLUMN, SEED, digest, make_partition
from workers import local_cluster, worker_setup

ROUNDS = 3
THREADS = (1, 2, 4, 8)


def gil_state():
    """'off', 'on' (a free-threaded build that turned it on) or 'always' (a default build)."""
    if not sysconfig.get_config_var("Py_GIL_DISABLED"):
        return "always"
    return "on" if sys._is_gil_enabled() else "off"


def best_of(rounds, run):
    return min((run() for _ in range(rounds)), key=lambda timings: timings["total"])


def timed_masking(transformer, frame, persist):
    """One masking run: plan, then `persist` of the lazy result; returns timings and
    the masked frame."""
    from vorlane.privacy.masking.partitioned import transform_partitioned

    start = time.perf_counter()
    masked = transform_partitioned(transformer, frame, SEED)
    planned = time.perf_counter()
    cpu = time.process_time()
    masked = persist(masked)
    done = time.perf_counter()
    # This process's CPU seconds per second of masking: how many threads ran at
    # once on average (for worker processes only the client's own share).
    busy = (time.process_time() - cpu) / (done - planned)
    return {"plan": planned - start, "mask": done - planned, "total": done - start,
            "busy": busy, "load": os.getloadavg()[0]}, masked


def column_digests(masked, **compute):
    return list(dask.compute(*[dask.delayed(digest)(part[COLUMN]) for part in masked.to_delayed()],
                             **compute))


def time_threads(transformer, frame, threads, rounds):
    def run_all(masked):
        # Every masking task runs; only the lengths come back. (`persist` would
        # also hash every masked partition on this thread to name the new frame,
        # 0.45 s of 20 million rows, which no thread shares.)
        masked.map_partitions(len).compute()
        return masked

    with dask.config.set(scheduler="threads", num_workers=threads):
        kept = {}

        def run():
            timings, kept["masked"] = timed_masking(transformer, frame, run_all)
            return timings

        timings = best_of(rounds, run)
        return timings, column_digests(kept["masked"])


def time_processes(transformer, partitions, rows, workers, rounds):
    import dask.dataframe as dd
    from distributed import Client, wait

    # Workers started as the package's own clusters start them.
    with worker_setup("project"), local_cluster(workers) as cluster, Client(cluster) as client:
        parts = [dask.delayed(make_partition)(number, rows) for number in range(partitions)]
        frame = client.persist(dd.from_delayed(parts, meta=make_partition(0, 10).iloc[:0]))
        wait(frame)
        kept = {}

        def persist(masked):
            masked = client.persist(masked)
            wait(masked)
            return masked

        def run():
            timings, kept["masked"] = timed_masking(transformer, frame, persist)
            return timings

        timings = best_of(rounds, run)
        return timings, column_digests(kept["masked"])


def time_parts(transformer, parts, threads, rounds):
    """Seconds each step of a masking task takes over all partitions, N threads at a time."""
    index, p = transformer.categories.index, transformer.categories.values
    rows = len(parts[0])
    positions = np.random.RandomState(SEED).choice(a=len(index), size=rows, p=p)
    taken = index.take(positions).array
    dtype = parts[0][COLUMN].dtype
    from vorlane.privacy.masking.pipeline import Plan, mask_partition
    from vorlane.privacy.masking.random_draws import GuidedChoice

    plan = Plan(((COLUMN, index, p, dtype),), [rows], SEED)
    guided = GuidedChoice(p)

    def assign(part):
        out = part.copy(deep=False)
        out[COLUMN] = pd.Series(taken, index=part.index, dtype=dtype)

    steps = {
        "copy": lambda part: part.copy(),
        "choice": lambda part: np.random.RandomState(SEED).choice(a=len(index), size=rows, p=p),
        "guided": lambda part: guided.positions(np.random.RandomState(SEED), rows),
        "take": lambda part: index.take(positions),
        "assign": assign,
        # The whole masking task, as the scheduler runs it.
        "task": lambda part: mask_partition(part, plan, {"number": 0}),
    }
    figures = {}
    with ThreadPoolExecutor(threads) as pool:
        for name, step in steps.items():
            best = None
            for _ in range(rounds):
                start, cpu = time.perf_counter(), time.process_time()
                list(pool.map(step, parts))
                took = time.perf_counter() - start
                if best is None or took < best[0]:
                    best = (took, (time.process_time() - cpu) / took)
            figures[name], figures[name + "_busy"] = best
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results")
    parser.add_argument("--quick", action="store_true", help="2 million rows, one round")
    parser.add_argument("--no-processes", action="store_true", help="threads only")
    args = parser.parse_args()
    partitions, rows = (40, 500000) if not args.quick else (8, 250000)
    rounds = ROUNDS if not args.quick else 1

    import dask.dataframe as dd

    from vorlane.privacy.masking.partitioned import fit_partitioned
    from vorlane.privacy.masking.swapping import SwappingTransformer

    dask.config.set({"dataframe.convert-string": False})
    # The frame held in this process's memory: made once, then every run reads it.
    parts = [make_partition(number, rows) for number in range(partitions)]
    frame = dd.from_delayed([dask.delayed(part) for part in parts], meta=parts[0].iloc[:0])
    frame = frame.persist(scheduler="sync")
    transformer = fit_partitioned(SwappingTransformer(COLUMN), frame)
    gil = gil_state()
    print("CPython %s, GIL %s, %d cores, %d rows in %d partitions"
          % (sys.version.split()[0], gil, os.cpu_count(), partitions * rows, partitions))

    reference = None
    results = {"python": sys.version.split()[0], "gil": gil, "rows": partitions * rows,
               "partitions": partitions, "rounds": rounds, "threads": [], "processes": [],
               "parts": []}
    kinds = [("threads", lambda n: time_threads(transformer, frame, n, rounds))]
    if not args.no_processes:
        kinds.append(("processes", lambda n: time_processes(transformer, partitions, rows, n, rounds)))
    for kind, measure in kinds:
        for n in THREADS:
            timings, digests = measure(n)
            reference = reference or digests
            if digests != reference:
                raise SystemExit("threads.py: %s %d gave another masked column" % (kind, n))
            results[kind].append(dict(timings, n=n))
            first = results[kind][0]
            print("%-9s %d: %.2f s (plan %.2f, mask %.2f, %.1f threads busy), %.2f x one; load %.1f"
                  % (kind, n, timings["total"], timings["plan"], timings["mask"], timings["busy"],
                     first["total"] / timings["total"], timings["load"]))
    for n in THREADS:
        figures = time_parts(transformer, parts, n, rounds)
        figures["load"] = os.getloadavg()[0]
        results["parts"].append(dict(figures, n=n))
        first = results["parts"][0]
        print("parts     %d: %s; load %.1f" % (n, ", ".join(
            "%s %.2f s (%.2f x, %.1f busy)" % (name, figures[name], first[name] / figures[name],
                                               figures[name + "_busy"])
            for name in ("copy", "choice", "guided", "take", "assign", "task")), figures["load"]))

    try:
        with open(args.results) as f:
            stored = json.load(f)
    except FileNotFoundError:
        stored = {}
    stored["threads"] = results
    with open(args.results, "w") as f:
        json.dump(stored, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
