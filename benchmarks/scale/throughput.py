"""Rows per second of fit and transform: pandas in one process against a local Dask
cluster of 1, 2, 4 and 8 workers, and the peak memory of each worker.

    python throughput.py RESULTS.json [--quick]

The frame (20 million rows in 40 partitions) is made in the workers' memory, spread
evenly over them (`persist_evenly`); the timed
run is `fit_partitioned`, `transform_partitioned` and the masked frame persisted in the
workers, best of three. The masked column is checked against the in-memory result. The
workers start with the package's own allocator set-up (workers.py), and the machine's
load is read before and after each run.
"""
import argparse
import json
import sys
import time

import dask
import numpy as np
import pandas as pd

from frames import COLUMN, SEED, digest, make_partition, peak_rss
from workers import allocator_environment, load, local_cluster, worker_setup

ROUNDS = 3
# The targets name 4 and 8 workers.
WORKERS = (1, 2, 4, 8)


def best_of(rounds, run):
    """The run whose total time is smallest, as a dict of timings."""
    return min((run() for _ in range(rounds)), key=lambda timings: timings["total"])


def time_pandas(frame, rounds):
    from vorlane.privacy.masking.swapping import SwappingTransformer

    def run():
        df = frame.copy()
        before = load()
        start = time.perf_counter()
        transformer = SwappingTransformer(COLUMN).fit(df)
        fitted = time.perf_counter()
        np.random.seed(SEED)
        transformer.transform(df)
        done = time.perf_counter()
        return {"fit": fitted - start, "mask": done - fitted, "total": done - start,
                "load_before": before, "load_after": load()}

    return best_of(rounds, run)


def time_cluster(workers, partitions, rows, rounds):
    import dask.dataframe as dd
    from distributed import Client, wait

    from vorlane.privacy.masking.partitioned import (
        fit_partitioned, persist_evenly, transform_partitioned)
    from vorlane.privacy.masking.swapping import SwappingTransformer

    with worker_setup("project"), local_cluster(workers) as cluster, Client(cluster) as client:
        parts = [dask.delayed(make_partition)(number, rows) for number in range(partitions)]
        frame = dd.from_delayed(parts, meta=make_partition(0, 10).iloc[:0])
        keys = [part.key for part in frame.to_delayed()]
        # Each pass lasts as long as its busiest worker: the partitions spread evenly.
        frame = persist_evenly(frame, client=client)
        placement = partitions_per_worker(client, keys)

        def run():
            before = load()
            start = time.perf_counter()
            transformer = fit_partitioned(SwappingTransformer(COLUMN), frame)
            fitted = time.perf_counter()
            masked = transform_partitioned(transformer, frame, SEED)
            planned = time.perf_counter()
            masked = client.persist(masked)
            wait(masked)
            done = time.perf_counter()
            run.masked = masked
            return {"fit": fitted - start, "plan": planned - fitted, "mask": done - planned,
                    "total": done - start, "load_before": before, "load_after": load()}

        timings = best_of(rounds, run)
        digests = dask.compute(*[dask.delayed(digest)(part[COLUMN])
                                 for part in run.masked.to_delayed()])
        peaks = sorted(client.run(peak_rss).values())
        allocator = sorted(set(tuple(sorted(env.items()))
                               for env in client.run(allocator_environment).values()))
    return timings, list(digests), peaks, [dict(env) for env in allocator], placement


def partitions_per_worker(client, keys):
    """How many of the partitions of `keys` each worker holds, largest first."""
    held = client.who_has()
    # Releases of distributed before 2023 name the keys by their str.
    places = [(held.get(key) or held.get(str(key)))[0] for key in keys]
    return sorted((places.count(worker) for worker in client.nthreads()), reverse=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results")
    parser.add_argument("--quick", action="store_true", help="2 million rows, one round")
    args = parser.parse_args()
    partitions, rows = (40, 500000) if not args.quick else (8, 250000)
    rounds = ROUNDS if not args.quick else 1
    total_rows = partitions * rows

    dask.config.set({"dataframe.convert-string": False})
    frame = pd.concat([make_partition(n, rows) for n in range(partitions)], ignore_index=True)
    baseline = time_pandas(frame, rounds)
    from vorlane.privacy.masking.swapping import SwappingTransformer

    np.random.seed(SEED)
    expected = SwappingTransformer(COLUMN).fit(frame).transform(frame)[COLUMN]
    expected = [digest(expected.iloc[n * rows:(n + 1) * rows]) for n in range(partitions)]
    del frame
    print("pandas, one process: %.2f s, %.2f M rows/s, load %.1f -> %.1f"
          % (baseline["total"], total_rows / baseline["total"] / 1e6,
             baseline["load_before"][0], baseline["load_after"][0]))

    clusters = []
    for workers in WORKERS:
        timings, digests, peaks, allocator, placement = time_cluster(workers, partitions, rows,
                                                                     rounds)
        clusters.append({"workers": workers, "timings": timings, "peak_rss": peaks,
                         "equal": digests == expected, "allocator": allocator,
                         "partitions_per_worker": placement})
        print("%d workers: %.2f s (fit %.2f, plan %.2f, mask %.2f), %.2f M rows/s, %.2f x pandas, "
              "peak per worker %.0f MB, equal to pandas: %s, load %.1f -> %.1f, allocator %s, "
              "partitions per worker %s"
              % (workers, timings["total"], timings["fit"], timings["plan"], timings["mask"],
                 total_rows / timings["total"] / 1e6, baseline["total"] / timings["total"],
                 max(peaks) / 2 ** 20, digests == expected, timings["load_before"][0],
                 timings["load_after"][0], allocator, placement))

    with open(args.results) as f:
        results = json.load(f)
    results["throughput"] = {"rows": total_rows, "partitions": partitions, "rounds": rounds,
                             "pandas": baseline, "clusters": clusters}
    with open(args.results, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
