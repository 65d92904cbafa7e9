"""The masking pipeline: one counting pass, a plan, one masking pass, the output.

Both the Dask-DataFrame API (`partitioned`) and the `vorlane-mask` command run their
data through the functions here:

- ``count(transformers, frame)`` fits every transformer from one pass over `frame`,
  one small table of counts per partition, and returns the partitions' lengths,
  which that pass measures too; ``measure(frame)`` measures them alone.
- ``make_plan(transformers, meta, seed, lengths)`` fixes what every partition draws
  (a ``Plan``) and the masked frame's dtypes; ``mask_partition(part, plan,
  partition_info)`` masks one partition from it, and ``masked_frame`` is the lazy
  frame of all of them.
- ``masking_pass(...)`` is the command's one task per partition that reads, masks,
  tallies and writes it, with a writer per output format (``CsvParts``,
  ``ParquetFiles``; Dask's own Parquet writer where a column's Arrow type only its
  data tell: ``dask_masking_pass``); ``tally``, ``sum_tallies`` and ``tallies`` give
  the report's counts.

Dask is imported only when these functions are called.
"""
import os
import shutil
import threading
import uuid

import numpy as np
import pandas as pd

from vorlane.privacy.masking import staged_output

__all__ = [
    "PartitionLengthError", "check_columns", "count", "measure",
    "Plan", "make_plan", "mask_partition", "masked_frame", "map_partitions_takes_delayed",
    "tally", "sum_tallies", "tallies",
    "CsvParts", "ParquetFiles", "parquet_schema", "masking_pass", "dask_masking_pass",
]

_PANDAS_MAJOR = int(pd.__version__.split(".")[0])

# pandas 3 sorts counts with a stable sort; earlier versions with the default
# quicksort, which orders ties by the position of the keys it is given.
_SORT_OPTIONS = {"kind": "stable"} if _PANDAS_MAJOR >= 3 else {}


class PartitionLengthError(RuntimeError):
    """A partition no longer has the length measured when the masking was planned."""


def check_columns(transformers, frame):
    """The distinct columns `transformers` name, in order; raises KeyError naming the
    column and the available ones where `frame` lacks one."""
    for transformer in transformers:
        name = transformer.name
        if name not in frame.columns:
            raise KeyError(
                "column %r not found; available columns: %s"
                % (name, ", ".join(repr(c) for c in frame.columns))
            )
    return list(dict.fromkeys(transformer.name for transformer in transformers))


def _has_unknown_categories(meta, name):
    """Whether the column is categorical with categories that only its partitions know
    (as Dask reads a dictionary-encoded Parquet column)."""
    from dask.dataframe.utils import has_known_categories

    column = meta[name]
    return isinstance(column.dtype, pd.CategoricalDtype) and not has_known_categories(column)


def _union_dtype(dtypes):
    """The categorical dtype of the partitions' categoricals concatenated, as Dask's
    own concatenation makes it: the categories of each in turn, in order of first
    appearance."""
    from pandas.api.types import union_categoricals

    return union_categoricals([pd.Categorical([], dtype=dtype) for dtype in dtypes]).dtype


# ---------------------------------------------------------------------------
# Counting


def _is_masked_before_pandas_2(values):
    # pandas 1.x counts a nullable array through a sorted count of its valid values,
    # so its unsorted counts come ordered by count, not by first appearance.
    return _PANDAS_MAJOR < 2 and hasattr(values, "_mask")


def _partition_counts(part, name):
    """Counts of one partition's column, keys in order of first appearance, as a
    two-column frame (an index of keys would be re-inferred when the frames are
    concatenated)."""
    column = part.loc[:, name]
    values = column.array
    if _is_masked_before_pandas_2(values):
        valid = pd.Series(values._data[~values._mask]).value_counts(sort=False)
        keys = pd.array(valid.index.tolist() + [pd.NA], dtype=column.dtype)
        counts = valid.tolist() + [int(values._mask.sum())]
        return pd.DataFrame({"key": keys, "count": np.asarray(counts, dtype=np.int64)})
    counts = column.value_counts(sort=False, dropna=False)
    table = counts.index.to_frame(index=False, name="key")
    if table["key"].dtype != column.dtype:
        # Some counts come with their keys as objects (string[pyarrow] on pandas 1.x).
        table["key"] = table["key"].astype(column.dtype)
    table["count"] = np.asarray(counts, dtype=np.int64)
    return table


def _pandas_merges_missing():
    """Whether this pandas counts None and NaN in an object column as one key."""
    probe = pd.Series([None, float("nan")], dtype=object)
    return len(probe.value_counts(dropna=False)) == 1


_MISSING = object()  # the one slot of every missing value, where pandas counts them together
_NAN = float("nan")  # the slot of every float NaN, whatever object holds it


def _slot_function():
    merge = _pandas_merges_missing()

    def slot(value):
        if value is None or value is pd.NA or value is pd.NaT:
            return _MISSING if merge else value
        if isinstance(value, (float, np.floating)) and value != value:
            return _MISSING if merge else _NAN
        return value

    return slot


def _whole_column_counts(tables, name):
    """The Series ``value_counts(normalize=True, sort=True, dropna=False)`` gives on the
    whole column, from the partitions' count tables in partition order."""
    dtypes = [table["key"].dtype for table in tables]
    if len(set(dtypes)) > 1 and all(isinstance(d, pd.CategoricalDtype) for d in dtypes):
        # Partitions with categories of their own: counted in the whole column's.
        whole = _union_dtype(dtypes)
        tables = [table.astype({"key": whole}) for table in tables]
    table = pd.concat(tables, ignore_index=True)
    keys = table["key"]
    weights = table["count"].to_numpy()
    missing = keys.isna().to_numpy()

    # Present keys: pandas' own hashing groups them, in order of first appearance.
    # (Float sums of row counts are exact far beyond any number of rows.)
    present = np.flatnonzero(~missing)
    codes, uniques = pd.factorize(keys.iloc[present], sort=False)
    present_totals = np.bincount(codes, weights=weights[present], minlength=len(uniques))
    present_totals = present_totals.astype(np.int64)
    # Codes are numbered in order of first appearance: a new one exceeds all before it.
    seen = np.maximum.accumulate(codes)
    first = present[np.flatnonzero(np.diff(seen, prepend=-1) > 0)].tolist()

    # Missing keys are few (a handful per partition) and kinds of them may count apart.
    slot = _slot_function()
    missing_totals = {}
    for position, key in zip(np.flatnonzero(missing).tolist(), keys[missing].tolist()):
        if slot(key) not in missing_totals:
            missing_totals[slot(key)] = 0
            first.append(position)
        missing_totals[slot(key)] += int(weights[position])

    # One row of every distinct key, in order of first appearance: pandas counts it
    # into the index (values, order, dtype and names) the whole column would give.
    distinct = keys.iloc[sorted(first)].reset_index(drop=True).rename(name)
    unsorted = distinct.value_counts(sort=False, dropna=False)
    normalized = distinct.value_counts(normalize=True, sort=False, dropna=False)

    index = unsorted.index
    index_missing = np.asarray(index.isna())
    counts = np.zeros(len(index), dtype=np.int64)
    found = pd.Index(uniques).get_indexer(index[~index_missing])
    # A key not found (-1: an unused category) takes the 0 appended last.
    counts[~index_missing] = np.append(present_totals, 0)[found]
    for i in np.flatnonzero(index_missing).tolist():
        counts[i] = missing_totals.get(slot(index[i]), 0)

    if _is_masked_before_pandas_2(distinct.array):
        # Valid keys ordered by count as that pandas orders them, the missing count last.
        order = pd.Series(present_totals).sort_values(ascending=False).index
        index = pd.Index(list(uniques.astype(object)[order]) + [index[-1]], dtype=object)
        counts = np.append(present_totals[order], counts[-1])

    unsorted = pd.Series(pd.array(counts, dtype=unsorted.dtype), index=index, name=unsorted.name)
    result = unsorted.sort_values(ascending=False, **_SORT_OPTIONS)
    result = result / result.sum()
    result.name = normalized.name
    return result


class _CountedColumn:
    """A column whose only operation is the count `fit` asks of it."""

    def __init__(self, counts):
        self._counts = counts

    def value_counts(self, normalize, sort, dropna):
        if not (normalize and sort) or dropna:
            raise TypeError("only value_counts(normalize=True, sort=True, dropna=False) is known")
        return self._counts


class _Locator:
    def __init__(self, name, column):
        self._name = name
        self._column = column

    def __getitem__(self, key):
        if not (isinstance(key, tuple) and len(key) == 2 and key[1] == self._name):
            raise KeyError(key)
        return self._column


class _CountedFrame:
    """Stands in for the whole frame: `loc[:, name]` is the counted column."""

    def __init__(self, name, counts):
        self.loc = _Locator(name, _CountedColumn(counts))


def _survey_partition(part, names):
    """One partition's rows and the count table of each column named, as a Series of
    that one object (so that the counting is one task per partition, fused with
    whatever makes the partition)."""
    survey = np.empty(1, dtype=object)
    survey[0] = (len(part), [_partition_counts(part, name) for name in names])
    return pd.Series(survey)


def _survey(ddf, names, project=False):
    """[(rows, [count table per column in `names`])] of every partition, in order,
    from one pass over `ddf`; with `project`, of only the columns counted (where the
    reader can leave others out), whose partitions may then not be `ddf`'s."""
    import dask

    # The counts are Python objects, never strings to convert.
    with dask.config.set({"dataframe.convert-string": False}):
        # Dask's expressions join the partitions of a reader that reads fewer of
        # the columns: lengths measured so would not be those of `ddf`'s partitions.
        counted = ddf[names] if names and project else ddf
        surveys = counted.map_partitions(_survey_partition, names, meta=pd.Series([], dtype=object),
                                         enforce_metadata=False, transform_divisions=False,
                                         align_dataframes=False)
        # Each partition's survey straight from its task: computing the Series
        # itself would first gather all of them on one worker.
        return [survey.iloc[0] for survey in dask.compute(*surveys.to_delayed())]


def measure(frame):
    """The length of every partition of `frame`, in order, from one pass over it."""
    return [rows for rows, _ in _survey(frame, [])]


def count(transformers, frame, project=False):
    """Fits every transformer of the list `transformers` from one counting pass over
    the Dask DataFrame `frame` (a column named twice is counted once), as
    ``transformer.fit(frame.compute())`` would; returns the partitions' lengths,
    which that pass measures too. With `project` only the columns counted are read
    where the reader can leave others out: the lengths are then not those of
    `frame`'s own partitions."""
    names = check_columns(transformers, frame)
    surveys = _survey(frame, names, project)
    for transformer in transformers:
        column = names.index(transformer.name)
        counts = _whole_column_counts([tables[column] for _, tables in surveys], transformer.name)
        transformer.fit(_CountedFrame(transformer.name, counts))
    return [rows for rows, _ in surveys]


# ---------------------------------------------------------------------------
# The plan and the masking


def _masked_dtype(meta, name, index):
    """The dtype the column has after the whole frame's column is assigned a draw."""
    from dask.dataframe.utils import meta_nonempty

    probe = meta_nonempty(meta[[name]])
    probe.loc[:, name] = np.asarray(index)[np.zeros(len(probe), dtype=np.intp)]
    return probe[name].dtype


class Plan:
    """What every masking task draws from, one object shared by all of them (as an
    argument of each task it would be serialised once per partition: a categorical
    dtype holds all the categories, a random state 2.5kB).

    `draws` holds (name, index, probabilities, dtype after masking) per column in
    order; `choosers` the guide table that draws each column's positions (None for
    probabilities that ``choice`` refuses: the task then fails as ``choice`` does);
    `lengths` each partition's rows as measured; `states[number]` the random state
    each column's draw of partition `number` starts from: one whole-frame draw per
    column, the columns one after another, cut into partitions. A draw of n values
    takes n doubles, so each state is the one before moved past that many, by the
    generator's twists alone."""

    def __init__(self, draws, lengths, seed):
        from vorlane.privacy.masking.random_draws import advance_state

        self.draws = draws
        self.choosers = [_chooser(p) for _, _, p, _ in draws]
        self.lengths = list(lengths)
        state = np.random.RandomState(seed).get_state()
        self.states = [[] for _ in self.lengths]
        for _ in draws:
            for rows, partition_states in zip(self.lengths, self.states):
                partition_states.append(state)
                state = advance_state(state, rows)


def _chooser(p):
    from vorlane.privacy.masking.random_draws import GuidedChoice

    try:
        return GuidedChoice(p)
    except ValueError:
        return None


def mask_partition(part, plan, partition_info=None):
    number = partition_info["number"]
    rows = plan.lengths[number]
    if len(part) != rows:
        raise PartitionLengthError(
            "partition %d has %d rows, but %d were measured when the masking was planned; "
            "the input changed between the two passes" % (number, len(part), rows)
        )
    out = part.copy()
    random = np.random.RandomState()
    for (name, index, p, dtype), chooser, state in zip(plan.draws, plan.choosers,
                                                        plan.states[number]):
        random.set_state(state)
        # Drawing positions takes the same doubles, in the same order, as drawing the
        # categories themselves; taking the categories at those positions keeps them
        # in the index's own dtype, so no column of Python objects is made and
        # converted back (a string column's values would otherwise cross into Python
        # and out).
        if chooser is None:
            positions = random.choice(a=len(index), size=rows, p=p)
        else:
            positions = chooser.positions(random, rows)
        out[name] = pd.Series(index.take(positions).array, index=out.index, dtype=dtype)
    return out


def make_plan(transformers, meta, seed, lengths):
    """(the masking plan, the masked frame's meta) of the list of fitted
    `transformers` for a frame of `meta`, whose columns they name, partitions of
    `lengths` rows and an int `seed`."""
    # Each column's dtype after its assignment depends on the dtype it had before,
    # which an earlier transformer of the same column may have changed.
    meta = meta.copy()
    draws = []
    for transformer in transformers:
        name = transformer.name
        categories = transformer.categories
        if _has_unknown_categories(meta, name) and isinstance(
            categories.index.dtype, pd.CategoricalDtype
        ):
            # The whole column's categories are the ones it was fitted with.
            meta[name] = meta[name].astype(categories.index.dtype)
        dtype = _masked_dtype(meta, name, categories.index)
        draws.append((name, categories.index, categories.values, dtype))
        meta[name] = meta[name].astype(dtype)
    return Plan(tuple(draws), lengths, seed), meta


def masked_frame(transformers, ddf, seed, lengths):
    """The lazy masked frame of `transform_partitioned`, for the partitions' lengths
    measured already (and the columns found in `ddf`)."""
    import dask

    plan, meta = make_plan(transformers, ddf._meta, seed, lengths)
    # One object of the graph; a fixed unique key spares tokenising it.
    plan = dask.delayed(plan, name="swapping-plan-" + uuid.uuid4().hex, traverse=False)
    # The partitions already hold the dtypes the input had; converting strings again
    # would change columns that the in-memory masking leaves as they are.
    with dask.config.set({"dataframe.convert-string": False}):
        if map_partitions_takes_delayed(ddf):
            return ddf.map_partitions(mask_partition, plan, meta=meta, enforce_metadata=False,
                                      transform_divisions=False, align_dataframes=False)
        import dask.dataframe as dd

        masked = [dask.delayed(mask_partition, pure=True)(part, plan, {"number": number})
                  for number, part in enumerate(ddf.to_delayed())]
        return dd.from_delayed(masked, meta=meta, divisions=ddf.divisions, verify_meta=False)


def map_partitions_takes_delayed(ddf):
    """Whether `map_partitions` hands a task the value of a Delayed argument: the
    dask-expr package that Dask used in 2024 passes the Delayed object itself (there
    each task is built by hand, beside the partition's own)."""
    return not type(ddf).__module__.startswith("dask_expr.")


# ---------------------------------------------------------------------------
# Tallies


def _counts(column):
    counts = column.value_counts(sort=False, dropna=False)
    counts.index = counts.index.astype(object)
    return counts


def _changed(before, after):
    if before.dtype != after.dtype:
        # Only values of one dtype compare; objects (one Python object a row) are
        # the costly common ground.
        before, after = before.astype(object), after.astype(object)
    equal = (before == after).fillna(False).astype(bool)
    same = equal | (before.isna() & after.isna())
    return int((~same).sum())


def tally(original, masked, names):
    """Rows, and per column (counts before, counts after, rows changed), of one partition."""
    return len(original), [
        (_counts(original[name]), _counts(masked[name]), _changed(original[name], masked[name]))
        for name in names
    ]


def _add_counts(a, b):
    return pd.concat([a, b]).groupby(level=0, sort=False, dropna=False).sum()


def _add_tallies(a, b):
    return a[0] + b[0], [
        (_add_counts(x[0], y[0]), _add_counts(x[1], y[1]), x[2] + y[2])
        for x, y in zip(a[1], b[1])
    ]


def _tally_of(item):
    # A partition's tally comes held in a Series of one object.
    return item.iloc[0] if hasattr(item, "iloc") else item


def _add_held(a, b):
    return _add_tallies(_tally_of(a), _tally_of(b))


def sum_tallies(level):
    """The lazy sum of the partitions' delayed tallies (each a tally, or a Series
    holding one), added up in pairs on the cluster."""
    import dask

    while len(level) > 1:
        level = [dask.delayed(_add_held)(*level[i:i + 2]) if i + 1 < len(level) else level[i]
                 for i in range(0, len(level), 2)]
    return dask.delayed(_tally_of)(level[0])


def tallies(original, masked, names):
    """The lazy sum of every partition's tally, added up in pairs on the cluster; it
    shares the masked partitions with the output's writing, so that both come from
    one pass."""
    import dask

    pairs = zip(original.to_delayed(), masked.to_delayed())
    return sum_tallies([dask.delayed(tally)(before, after, names) for before, after in pairs])


# ---------------------------------------------------------------------------
# Writing


class CsvParts:
    """Writes each masked partition as one part of the CSV file `path`, as pandas
    writes it, the header in the first part only; `finish()` joins the parts once
    all are written."""

    def __init__(self, path, compression, stored_index):
        self.path = path
        self.parts = os.path.join(os.path.dirname(path), staged_output.PARTS)
        self.compression = compression
        self.stored_index = stored_index
        os.makedirs(self.parts, exist_ok=True)

    def __call__(self, masked, number, schema):
        # Each part compressed on its worker: gzip, bz2 and xz streams concatenate
        # into one valid file.
        masked.to_csv(os.path.join(self.parts, "%06d.part" % number), index=self.stored_index,
                      header=number == 0, compression=self.compression)

    def finish(self):
        # The parts were written side by side; the file is their concatenation.
        with open(self.path, "wb") as out:
            for part in sorted(os.listdir(self.parts)):
                part = os.path.join(self.parts, part)
                with open(part, "rb") as f:
                    shutil.copyfileobj(f, out, 1 << 20)
                os.remove(part)


_ARROW_PANDAS = threading.Lock()


def _arrow_knows_pandas():
    """Has pyarrow look pandas up once, under a lock: its first look-up is not safe
    between threads, and a thread that comes second would see no pandas and convert
    a Series as a plain sequence (by label, which fails where the labels do not
    start at 0)."""
    import pyarrow.lib

    with _ARROW_PANDAS:
        pyarrow.lib._pandas_api.have_pandas


def _parquet_name(number):
    return "part.%06d.parquet" % number


class ParquetFiles:
    """Writes each masked partition as one Parquet file of the directory `path`, all
    in the one `schema` given (fixed from the masked frame's dtypes, so that a
    partition with no rows, or with only missing values, does not give its file a
    schema of its own)."""

    def __init__(self, path, stored_index):
        self.path = path
        self.stored_index = stored_index
        os.makedirs(path, exist_ok=True)

    def __call__(self, masked, number, schema):
        import pyarrow as pa
        import pyarrow.parquet as pq

        _arrow_knows_pandas()
        if not self.stored_index:
            # As Dask's writer does: rows are numbered from 0 in every file.
            masked = masked.reset_index(drop=True)
        table = pa.Table.from_pandas(masked, schema=schema, preserve_index=self.stored_index,
                                     nthreads=1)
        pq.write_table(table, os.path.join(self.path, _parquet_name(number)))

    def finish(self):
        pass

    @staticmethod
    def with_dask(masked, path, stored_index):
        """The lazy writing of the masked Dask DataFrame by Dask's own writer, which
        infers from the data the Arrow types the dtypes do not tell."""
        # An index the input did not store is the rows counted from 0, which pandas
        # rebuilds on reading.
        return masked.to_parquet(path, engine="pyarrow", write_index=stored_index,
                                 compute=False, name_function=_parquet_name)


def _untold(meta, names, stored_index):
    """The columns of the masked frame (of input `meta`, columns `names` masked)
    whose Arrow type only their data tell (objects that are not masked categories,
    categories that only the partitions know), as (names of objects, whether a
    column of unknown categories is among them); None stands for the index."""
    from dask.dataframe.utils import has_known_categories

    objects, categories = [], False
    for name, dtype in meta.dtypes.items():
        if name in names:
            continue
        if isinstance(dtype, pd.CategoricalDtype) and not has_known_categories(meta[name]):
            categories = True
        elif dtype == object:
            objects.append(name)
    if stored_index and meta.index.dtype == object:
        objects.append(None)
    return objects, categories


def parquet_schema(meta, stored_index, draws, arrow_schema=None):
    """The Arrow schema of every output file, from the masked frame's `meta`, the
    plan's `draws` and the input's `arrow_schema` (where it is Parquet), or None
    where Dask's writer is needed."""
    import pyarrow as pa
    from dask.dataframe.utils import meta_nonempty

    objects, categories = _untold(meta, [name for name, _, _, _ in draws], stored_index)
    if categories or (objects and arrow_schema is None):
        return None
    probe = meta_nonempty(meta)
    # Dask's stand-in objects have no Arrow type; missing values have one of their own,
    # replaced below.
    for name in objects:
        if name is None:
            probe.index = pd.Index([None] * len(probe), dtype=object, name=probe.index.name)
        else:
            probe[name] = pd.Series([None] * len(probe), index=probe.index, dtype=object)
    schema = pa.Schema.from_pandas(probe, preserve_index=stored_index)
    # A column of objects that is not masked keeps the type it was read from (a
    # struct, a list, decimals, bytes, nothing at all).
    told = {}
    for name in objects:
        field = schema.field(len(meta.columns)) if name is None else schema.field(str(name))
        where = arrow_schema.get_field_index(field.name)
        if where < 0:
            return None
        told[field.name] = arrow_schema.field(where).type
    # A masked column of objects holds nothing but its categories (of no type, as
    # Arrow infers it, where all are missing).
    for name, index, _, _ in draws:
        if meta[name].dtype == object:
            told[str(name)] = pa.array(index.astype(object), from_pandas=True).type
    for name, kind in told.items():
        schema = schema.set(schema.get_field_index(name), pa.field(name, kind))
    return schema


def _mask_write_tally(part, planned, names, write, partition_info=None):
    """One partition read, masked, tallied and written in one task, for `planned`
    (the masking plan, the output's schema); only the tally (with the rows) reaches
    the client."""
    plan, schema = planned
    masked = mask_partition(part, plan, partition_info=partition_info)
    counted = tally(part, masked, names)
    write(masked, partition_info["number"], schema)
    held = np.empty(1, dtype=object)
    held[0] = counted
    return pd.Series(held)


def masking_pass(frame, transformers, seed, lengths, out_fmt, path, compression, stored_index,
                 arrow_schema=None):
    """(the lazy tallies of every partition, what to do once all are written, the
    lazy sum of those tallies for the report), for fitted `transformers` and the
    partitions' `lengths`, writing `out_fmt` ("csv" or "parquet") to `path`: one task
    per partition reads, masks, tallies and writes it. `stored_index` says whether
    the index is written; `arrow_schema` is the Parquet input's, which tells the
    Arrow type of a column that pandas holds as objects.

    Parquet whose schema neither the dtypes nor the input tell is written by Dask's
    writer, which shares the masked partitions with the tallies instead."""
    import dask

    plan, meta = make_plan(transformers, frame._meta, seed, lengths)
    if out_fmt == "csv":
        schema, writer = None, CsvParts(path, compression, stored_index)
    else:
        schema = parquet_schema(meta, stored_index, plan.draws, arrow_schema)
        if schema is None:
            return dask_masking_pass(frame, transformers, seed, lengths, path, stored_index)
        writer = ParquetFiles(path, stored_index)
    names = [t.name for t in transformers]
    # One object of the graph each; fixed unique keys spare tokenising them.
    planned = dask.delayed((plan, schema), name="swapping-plan-" + uuid.uuid4().hex,
                           traverse=False)
    write = dask.delayed(writer, name="swapping-writer-" + uuid.uuid4().hex, traverse=False)
    # The partitions hold the dtypes the input had; the tallies are Python objects.
    with dask.config.set({"dataframe.convert-string": False}):
        if map_partitions_takes_delayed(frame):
            held = frame.map_partitions(
                _mask_write_tally, planned, names, write, meta=pd.Series([], dtype=object),
                enforce_metadata=False, transform_divisions=False,
                align_dataframes=False).to_delayed()
        else:
            held = [dask.delayed(_mask_write_tally, pure=True)(
                part, planned, names, write, {"number": number})
                for number, part in enumerate(frame.to_delayed())]
    return held, writer.finish, sum_tallies(held)


def dask_masking_pass(frame, transformers, seed, lengths, path, stored_index):
    """The masking pass of Parquet output with Dask's own writer, as
    `masking_pass` returns it. Each partition is read and masked once only if both
    the writer and the tallies take the masked partitions from the same tasks
    (newer Dask would otherwise fuse the masking into each apart)."""
    import dask.dataframe as dd

    masked = masked_frame(transformers, frame, seed, lengths)
    masked = dd.from_delayed(masked.to_delayed(), meta=masked._meta, divisions=masked.divisions,
                             verify_meta=False)
    tasks = ParquetFiles.with_dask(masked, path, stored_index)
    return tasks, lambda: None, tallies(frame, masked, [t.name for t in transformers])
