"""`vorlane-mask` on Parquet directories larger than the memory of each worker.

    python beyond_memory.py RESULTS.json WORKDIR [--quick]

Two inputs, whose frames in memory are 2 and 8 times the memory limit (512 MB) of each
of the 4 workers (the larger one twice the memory of all of them), are written to WORKDIR in
files of row groups of a million rows, and masked by the console script on a local
cluster of 4 single-threaded workers with that limit (`--scheduler`, so that the
workers' peak memory can be read afterwards), started with the package's allocator
set-up. The larger output is checked against the
in-memory fit and transform of the whole input.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

import dask
import numpy as np
import pandas as pd

from frames import COLUMN, SEED, bytes_per_row, peak_rss, write_parquet_input
from workers import load, local_cluster, worker_setup

WORKERS = 4
ROW_GROUP = 250000
FILE_ROWS = 4 * ROW_GROUP
FACTORS = (2, 8)
QUICK_FACTORS = (1, 2)


def write_input(path, rows):
    write_parquet_input(path, rows, FILE_ROWS, ROW_GROUP)


def mask(source, output, limit):
    from distributed import Client

    script = os.path.join(os.path.dirname(sys.executable), "vorlane-mask")
    with worker_setup("project"), local_cluster(WORKERS, limit) as cluster, \
            Client(cluster) as client:
        started_workers = set(client.scheduler_info()["workers"])
        before = load()
        start = time.perf_counter()
        proc = subprocess.run([script, source, "--column", COLUMN, "--output", output,
                               "--seed", str(SEED), "--scheduler", cluster.scheduler_address],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              universal_newlines=True)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            raise RuntimeError("vorlane-mask failed (%d):\n%s" % (proc.returncode, proc.stdout))
        peaks = sorted(client.run(peak_rss).values())
        # A worker that went over its limit would have been restarted by its nanny.
        restarted = started_workers != set(client.scheduler_info()["workers"])
    return elapsed, peaks, restarted, proc.stdout, (before, load())


def equals_in_memory(source, output):
    """Whether the output is what fit and transform give on the whole input in memory:
    the masked column drawn as one, every other column as it was."""
    from vorlane.privacy.masking.swapping import SwappingTransformer

    whole = pd.read_parquet(source, columns=[COLUMN])
    np.random.seed(SEED)
    expected = SwappingTransformer(COLUMN).fit(whole).transform(whole)[COLUMN]
    got = pd.read_parquet(output, columns=[COLUMN])[COLUMN]
    if not got.equals(expected):
        return False
    del whole, expected, got
    # The other columns, as they were.
    inputs = pd.read_parquet(source, columns=["n", "x"])
    masked = pd.read_parquet(output, columns=["n", "x"])
    return inputs.equals(masked)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results")
    parser.add_argument("workdir")
    parser.add_argument("--quick", action="store_true", help="inputs of 1 and 2 times the limit")
    args = parser.parse_args()
    limit = 512 * 2 ** 20
    factors = QUICK_FACTORS if args.quick else FACTORS

    dask.config.set({"dataframe.convert-string": False})
    per_row = bytes_per_row()
    runs = []
    for factor in factors:
        rows = int(factor * limit / per_row)
        source = os.path.join(args.workdir, "input-%d" % factor)
        output = os.path.join(args.workdir, "masked-%d" % factor)
        shutil.rmtree(args.workdir, ignore_errors=True)
        write_input(source, rows)
        elapsed, peaks, restarted, report, (before, after) = mask(source, output, limit)
        run = {"factor": factor, "rows": rows, "input_bytes": rows * per_row,
               "disk_bytes": sum(os.path.getsize(os.path.join(source, n))
                                 for n in os.listdir(source)),
               "seconds": elapsed, "peak_rss": peaks, "restarted": restarted,
               "load_before": before, "load_after": after}
        if factor == factors[-1]:
            run["equal"] = equals_in_memory(source, output)
        runs.append(run)
        print("input %.1f x the worker limit (%d rows, %.2f GB in memory): %.1f s, "
              "%.2f M rows/s, peak per worker %.0f MB%s%s"
              % (factor, rows, rows * per_row / 1e9, elapsed, rows / elapsed / 1e6,
                 max(peaks) / 2 ** 20, ", a worker was restarted" if restarted else "",
                 ", equal to the in-memory result: %s" % run["equal"] if "equal" in run else ""))
        print(report)
    shutil.rmtree(args.workdir, ignore_errors=True)

    with open(args.results) as f:
        results = json.load(f)
    results["beyond_memory"] = {"workers": WORKERS, "limit": limit, "row_group": ROW_GROUP,
                                "runs": runs}
    with open(args.results, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
