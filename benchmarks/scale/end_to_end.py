"""`vorlane-mask --workers 4` end to end against pandas in one process, on a Parquet
directory of 64 million rows and 3 columns.

    python end_to_end.py RESULTS.json WORKDIR [--quick]

pandas: ``read_parquet`` of the directory, ``fit``, ``np.random.seed``, ``transform`` and
``to_parquet`` of the result, in a process of its own (timed there, without its
imports). The command: the console script as a subprocess, on a local cluster of its
own (``--workers 4``), writing a Parquet directory. Its fixed start-up (interpreter,
imports, cluster, shutdown) is measured apart, as the same command on a Parquet file of
1,000 rows. Best of two each. The command's output is checked against pandas'.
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

WORKERS = 4
ROWS, QUICK_ROWS = 64_000_000, 4_000_000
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


def command_run(source, output):
    script = os.path.join(os.path.dirname(sys.executable), "vorlane-mask")
    command = [script, source, "--column", COLUMN, "--output", output, "--seed", str(SEED),
               "--workers", str(WORKERS), "--overwrite", "--quiet"]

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


def main():
    if sys.argv[1:2] == ["--pandas"]:
        dask.config.set({"dataframe.convert-string": False})
        print(pandas_masking(*sys.argv[2:4]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("results")
    parser.add_argument("workdir")
    parser.add_argument("--quick", action="store_true", help="4 million rows, one round")
    args = parser.parse_args()
    rows = QUICK_ROWS if args.quick else ROWS
    rounds = QUICK_ROUNDS if args.quick else ROUNDS

    dask.config.set({"dataframe.convert-string": False})
    shutil.rmtree(args.workdir, ignore_errors=True)
    source = os.path.join(args.workdir, "input")
    tiny = os.path.join(args.workdir, "tiny")
    write_input(source, rows)
    os.makedirs(tiny)
    make_partition(0, 1000).to_parquet(os.path.join(tiny, "part.0000.parquet"), index=False)
    disk = sum(os.path.getsize(os.path.join(source, n)) for n in os.listdir(source))

    pandas_output = os.path.join(args.workdir, "pandas.parquet")
    command_output = os.path.join(args.workdir, "masked.parquet")
    pandas_timing = best_of(rounds, pandas_run(source, pandas_output))
    print("pandas, one process: %.2f s, load %.1f -> %.1f"
          % (pandas_timing["seconds"], pandas_timing["load_before"][0],
             pandas_timing["load_after"][0]))
    startup = best_of(rounds, command_run(tiny, os.path.join(args.workdir, "tiny.parquet")))
    command = best_of(rounds, command_run(source, command_output))
    equal = same_column(pandas_output, command_output)
    print("vorlane-mask --workers %d: %.2f s (start-up %.2f s), %.2f x pandas, equal: %s, "
          "load %.1f -> %.1f" % (WORKERS, command["seconds"], startup["seconds"],
                                 pandas_timing["seconds"] / command["seconds"], equal,
                                 command["load_before"][0], command["load_after"][0]))
    shutil.rmtree(args.workdir, ignore_errors=True)

    with open(args.results) as f:
        results = json.load(f)
    results["end_to_end"] = {"rows": rows, "columns": 3, "workers": WORKERS,
                             "file_rows": FILE_ROWS, "row_group": ROW_GROUP,
                             "disk_bytes": disk, "rounds": rounds, "pandas": pandas_timing,
                             "command": command, "startup": startup, "equal": equal}
    with open(args.results, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
