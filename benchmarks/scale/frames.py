"""The benchmark's data: partitions that any process makes alike from their number."""
import math
import os

import numpy as np
import pandas as pd

COLUMN = "colour"
CATEGORIES = 100
SEED = 11

# Unequal shares (1/k, normalised), so that the counts are not all ties.
_WEIGHTS = 1.0 / np.arange(1, CATEGORIES + 1)
_WEIGHTS /= _WEIGHTS.sum()
_NAMES = np.array(["colour-%03d" % k for k in range(CATEGORIES)], dtype=object)


def make_partition(number, rows):
    """Partition `number` of the frame: `colour` with 100 categories, an int and a float."""
    random = np.random.RandomState(number)
    return pd.DataFrame({
        COLUMN: _NAMES[random.choice(CATEGORIES, rows, p=_WEIGHTS)],
        "n": np.arange(rows, dtype=np.int64) + number * rows,
        "x": random.standard_normal(rows),
    })


def bytes_per_row():
    """In-memory size of a row, as pandas holds the frame."""
    sample = make_partition(0, 100000)
    return sample.memory_usage(deep=True, index=False).sum() / len(sample)


def peak_rss():
    """Peak resident memory of this process, in bytes (Linux).

    The high-water mark of the process's own address space: getrusage's ru_maxrss
    would also count the parent's memory at the time it started this process."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def digest(column, start=0):
    """A checksum of a column's values in order, as rows `start` on of a longer column
    (the digests of its pieces add up to the whole column's, modulo 2**64)."""
    hashes = pd.util.hash_pandas_object(column, index=False).values
    return int((hashes * np.arange(start + 1, start + len(hashes) + 1, dtype=np.uint64)).sum())


def write_parquet_input(path, rows, file_rows, row_group):
    """A Parquet directory of `rows` rows made as `make_partition` makes them, in files
    of `file_rows` rows and row groups of `row_group`."""
    os.makedirs(path)
    for number in range(math.ceil(rows / file_rows)):
        part = make_partition(number, min(file_rows, rows - number * file_rows))
        part.to_parquet(os.path.join(path, "part.%04d.parquet" % number), index=False,
                        row_group_size=row_group)
