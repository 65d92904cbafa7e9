"""The ceiling of the command's work: a Parquet directory masked by N plain processes
without Dask, Arrow-native, with the draws of ``transformer.transform`` on the whole
input.

    python ceiling.py SOURCE OUTPUT PROCESSES

Prints the seconds it took, timed in this process from after its imports: a pool of
PROCESSES forked processes (each single-threaded, Arrow's threads included) counts the
masked column of every file on its dictionary codes; this process adds the counts up
and fits the transformer from them; the pool then reads each file whole, draws its
slice of the one whole-input draw (the random state moved past the rows of the files
before it), takes the masked column from the categories at the drawn positions, and
writes the file into OUTPUT (one file per input file, dictionary encoding for the
masked column only). No Python string is made per row.
"""
import collections
import multiprocessing
import os
import sys
import time

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from frames import COLUMN, SEED

from vorlane.privacy.masking.random_draws import GuidedChoice, advance_state
from vorlane.privacy.masking.swapping import SwappingTransformer


def count_file(path):
    """(rows, {value: count} in order of first appearance) of the masked column."""
    table = pq.read_table(path, columns=[COLUMN], read_dictionary=[COLUMN], use_threads=False)
    counts = collections.OrderedDict()
    for chunk in table.column(0).chunks:
        if chunk.null_count:
            raise ValueError("%s: missing values are not counted here" % path)
        tally = np.bincount(chunk.indices.to_numpy(zero_copy_only=False),
                            minlength=len(chunk.dictionary))
        for value, number in zip(chunk.dictionary.to_pylist(), tally.tolist()):
            if number:
                counts[value] = counts.get(value, 0) + number
    return table.num_rows, counts


class _Counted:
    """The whole input as `fit` sees it: `loc[:, name].value_counts(...)`, counted."""

    def __init__(self, shares):
        self.loc = self
        self._shares = shares

    def __getitem__(self, key):
        return self

    def value_counts(self, normalize, sort, dropna):
        return self._shares


def mask_file(job):
    path, output, state, categories, p = job
    table = pq.read_table(path, use_threads=False)
    random = np.random.RandomState()
    random.set_state(state)
    positions = GuidedChoice(p).positions(random, table.num_rows)
    masked = pc.take(categories, pa.array(positions))
    table = table.set_column(table.schema.get_field_index(COLUMN), COLUMN, masked)
    pq.write_table(table, output, use_dictionary=[COLUMN])
    return table.num_rows


def single_threaded():
    pa.set_cpu_count(1)
    pa.set_io_thread_count(1)


def main(source, output, processes):
    start = time.perf_counter()
    names = sorted(name for name in os.listdir(source) if name.endswith(".parquet"))
    paths = [os.path.join(source, name) for name in names]
    os.makedirs(output)
    with multiprocessing.get_context("fork").Pool(processes, initializer=single_threaded) as pool:
        surveys = pool.map(count_file, paths, chunksize=1)
        total = collections.OrderedDict()
        for _, counts in surveys:
            for value, number in counts.items():
                total[value] = total.get(value, 0) + number
        counts = pd.Series(list(total.values()), index=pd.Index(list(total), dtype=object),
                           name=COLUMN)
        # As pandas' value_counts(normalize=True, sort=True, dropna=False) of the whole column.
        shares = counts.sort_values(ascending=False) / counts.sum()
        transformer = SwappingTransformer(COLUMN).fit(_Counted(shares))
        categories = pa.array(list(transformer.categories.index), pa.string())
        p = np.asarray(transformer.categories.values, dtype=np.float64)
        state = np.random.RandomState(SEED).get_state()
        jobs = []
        for path, name, (rows, _) in zip(paths, names, surveys):
            jobs.append((path, os.path.join(output, name), state, categories, p))
            state = advance_state(state, rows)
        written = sum(pool.map(mask_file, jobs, chunksize=1))
    if written != sum(rows for rows, _ in surveys):
        raise RuntimeError("wrote %d rows of %d" % (written, sum(rows for rows, _ in surveys)))
    return time.perf_counter() - start


if __name__ == "__main__":
    print(main(sys.argv[1], sys.argv[2], int(sys.argv[3])))
