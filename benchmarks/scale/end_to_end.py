"""`vorlane-mask` end to end at 4 and 8 workers against pandas in one process and
against the ceiling (the same work in plain processes without Dask), on Parquet
directories of 16 and 64 million rows and 3 columns.

    python end_to_end.py RESULTS.json WORKDIR [--quick]

pandas: ``read_parquet`` of the directory, ``fit``, ``np.random.seed``, ``transform`` and
``to_parquet`` of the result, in a process of its own (timed there, without its
imports). The command: the console script as a subprocess, on a local cluster of its
own (``--workers N``), writing a Parquet directory. Its fixed start-up (interpreter,
imports, cluster, shutdown) is measured apart, as the same command on a Parquet file of
1,000 rows. The ceiling: ceiling.py with N processes, in a process of its own (timed
there, without its imports). Best of two each. Every output's masked column is checked
against pandas'.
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

from frames import COLUMN, SEED, digest, make_partition, write_parquet_input
from workers import load

WORKERS = (4, 8)
ROWS, QUICK_ROWS = (16_000_000, 64_000_000), (2_000_000, 4_000_000)
FILE_ROWS = 2_000_000
ROW_GROUP = 500_000
ROUNDS, QUICK_ROUNDS = 2, 1


def write_input(path, rows):
    write_parquet_input(path, rows, FILE_ROWS, ROW_GROUP)


def timed(run):
    before = load()
    seconds = run()
    return {"seconds": seconds, "load_before": before, "load_after": load()}


def best_of(rounds, run):
    return min((timed(run) for _ in range(rounds)), key=lambda t: t["seconds"])


def pandas_masking(source, output):
    """The seconds of read_parquet, fit, transform and to_parquet in this process."""
    from vorlane.privacy.masking.swapping import SwappingTransformer

    if os.path.exists(output):
        os.remove(output)
    start = time.perf_counter()
    df = pd.read_parquet(source)
    transformer = SwappingTransformer(COLUMN).fit(df)
    np.random.seed(SEED)
    transformer.transform(df)
    df.to_parquet(output, index=False)
    return time.perf_counter() - start


def pandas_run(source, output):
    # Each round in a process of its own, timed there (imports left out): a process that
    # has held the whole frame keeps much of its memory (24 GB on 3.7 and pandas 1.3),
    # which the command's workers would then lack.
    def run():
        proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--pandas", source,
                               output], stdout=subprocess.PIPE, universal_newlines=True,
                              check=True)
        return float(proc.stdout.split()[-1])

    return run


def ceiling_run(source, output, processes):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ceiling.py")

    def run():
        shutil.rmtree(output, ignore_errors=True)
        proc = subprocess.run([sys.executable, script, source, output, str(processes)],
                              stdout=subprocess.PIPE, universal_newlines=True, check=True)
        return float(proc.stdout.split()[-1])

    return run


def command_run(source, output, workers):
    script = os.path.join(os.path.dirname(sys.executable), "vorlane-mask")
    command = [script, source, "--column", COLUMN, "--output", output, "--seed", str(SEED),
               "--workers", str(workers), "--overwrite", "--quiet"]

    def run():
        start = time.perf_counter()
        proc = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              universal_newlines=True)
        if proc.returncode != 0:
            raise RuntimeError("vorlane-mask failed (%d):\n%s" % (proc.returncode, proc.stderr))
        return time.perf_counter() - start

    return run


def column_digest(path):
    """The digest of the masked column of a Parquet file or directory, read a batch at a
    time (the whole column would take the memory of the command's workers)."""
    import pyarrow.parquet as pq

    files = [path] if os.path.isfile(path) else sorted(
        os.path.join(path, name) for name in os.listdir(path) if name.endswith(".parquet"))
    total, rows = 0, 0
    for name in files:
        for batch in pq.ParquetFile(name).iter_batches(batch_size=1 << 20, columns=[COLUMN]):
            values = batch.column(0).to_pandas()
            total += digest(values, rows)
            rows += len(values)
    return total % 2 ** 64, rows


def same_column(a, b):
    """Whether the masked column of two Parquet outputs holds the same values in order."""
    return column_digest(a) == column_digest(b)


def one_size(workdir, rows, rounds, startups):
    """Every run on an input of `rows` rows; the command's less its start-up too."""
    source = os.path.join(workdir, "input")
    write_input(source, rows)
    disk = sum(os.path.getsize(os.path.join(source, n)) for n in os.listdir(source))
    pandas_output = os.path.join(workdir, "pandas.parquet")
    output = os.path.join(workdir, "masked.parquet")
    pandas_timing = best_of(rounds, pandas_run(source, pandas_output))
    print("%s rows, pandas, one process: %.2f s, load %.1f -> %.1f"
          % ("{:,}".format(rows), pandas_timing["seconds"], pandas_timing["load_before"][0],
             pandas_timing["load_after"][0]))
    runs = []
    for kind, count, run in ([("command", n, command_run(source, output, n)) for n in WORKERS]
                             + [("ceiling", n, ceiling_run(source, output, n)) for n in WORKERS]):
        timing = best_of(rounds, run)
        timing.update(kind=kind, processes=count, equal=same_column(pandas_output, output))
        runs.append(timing)
        less = ""
        if kind == "command" and timing["seconds"] > startups[count]["seconds"]:
            less = " (%.2f x less its start-up)" % (
                pandas_timing["seconds"] / (timing["seconds"] - startups[count]["seconds"]))
        print("%s rows, %s %d: %.2f s, %.2f x pandas%s, equal: %s, load %.1f -> %.1f"
              % ("{:,}".format(rows), "vorlane-mask --workers" if kind == "command" else
                 "ceiling, processes", count, timing["seconds"],
                 pandas_timing["seconds"] / timing["seconds"], less, timing["equal"],
                 timing["load_before"][0], timing["load_after"][0]))
    for path in (source, output):
        shutil.rmtree(path)
    os.remove(pandas_output)
    return {"rows": rows, "disk_bytes": disk, "pandas": pandas_timing, "runs": runs}


def main():
    if sys.argv[1:2] == ["--pandas"]:
        dask.config.set({"dataframe.convert-string": False})
        print(pandas_masking(*sys.argv[2:4]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results")
    parser.add_argument("workdir")
    parser.add_argument("--quick", action="store_true", help="2 and 4 million rows, one round")
    args = parser.parse_args()
    sizes = QUICK_ROWS if args.quick else ROWS
    rounds = QUICK_ROUNDS if args.quick else ROUNDS

    dask.config.set({"dataframe.convert-string": False})
    shutil.rmtree(args.workdir, ignore_errors=True)
    tiny = os.path.join(args.workdir, "tiny")
    os.makedirs(tiny)
    make_partition(0, 1000).to_parquet(os.path.join(tiny, "part.0000.parquet"), index=False)
    startups = {}
    for workers in WORKERS:
        startups[workers] = best_of(rounds, command_run(
            tiny, os.path.join(args.workdir, "tiny.parquet"), workers))
        print("vorlane-mask --workers %d, fixed start-up: %.2f s" % (workers, startups[workers]["seconds"]))
    sizes = [one_size(args.workdir, rows, rounds, startups) for rows in sizes]
    shutil.rmtree(args.workdir, ignore_errors=True)

    with open(args.results) as f:
        results = json.load(f)
    results["end_to_end"] = {
        "columns": 3, "file_rows": FILE_ROWS, "row_group": ROW_GROUP, "rounds": rounds,
        "startups": [dict(startups[n], workers=n) for n in WORKERS], "sizes": sizes}
    with open(args.results, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
