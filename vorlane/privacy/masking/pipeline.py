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
- Parquet input whose partitions are rows of its row groups as stored (a
  ``reading.ReadFrame``'s ``pieces``) is counted, masked, tallied and written in
  Arrow, each task reading its own partition: text columns counted on their
  dictionary codes, the masked column taken from the categories at the drawn
  positions, the other columns written as read. ``arrow_counts`` and
  ``arrow_masking`` say where; anything else takes the pandas path above, to the
  same values, dtypes, schema and metadata. (The files differ only in that an
  unmasked column whose dictionary the writer would abandon is written plain.)
- ``whole_run(...)`` is all of that for Parquet to Parquet in one graph, where
  ``one_submission`` allows it: the counting tasks, one task on a worker that fits
  and plans, and masking tasks that read their own partitions anew, each taking
  only its own random states off the plan.

Dask is imported only when these functions are called.
"""
import contextlib
import functools
import os
import shutil
import threading
import uuid

import numpy as np
import pandas as pd

from vorlane.privacy.masking import staged_output

__all__ = [
    "PartitionLengthError", "check_columns", "count", "measure",
    "Plan", "PartitionPlan", "make_plan", "mask_partition", "masked_frame", "map_partitions_takes_delayed",
    "tally", "sum_tallies", "tallies",
    "CsvParts", "ParquetFiles", "parquet_schema", "masking_pass", "dask_masking_pass",
    "arrow_counts", "arrow_masking", "NoRowsError", "one_submission", "whole_run",
]

_PANDAS_MAJOR = int(pd.__version__.split(".")[0])

# pandas 3 sorts counts with a stable sort; earlier versions with the default
# quicksort, which orders ties by the position of the keys it is given.
_SORT_OPTIONS = {"kind": "stable"} if _PANDAS_MAJOR >= 3 else {}


class PartitionLengthError(RuntimeError):
    """A partition no longer has the length measured when the masking was planned."""


class NoRowsError(ValueError):
    """The input holds no rows: there is nothing to fit the masking on."""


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


def _arrow_surveys(pieces, names, dtypes):
    import dask

    # Keys that name their partition, as a worker's death reports it.
    name = "swapping-arrow-survey-" + uuid.uuid4().hex
    return list(dask.compute(*[dask.delayed(_arrow_survey, pure=True)(
        piece, names, dtypes, dask_key_name=(name, number)) for number, piece in enumerate(pieces)]))


def measure(frame):
    """The length of every partition of `frame`, in order, from one pass over it."""
    return [rows for rows, _ in _survey(frame, [])]


def count(transformers, frame, project=False, pieces=None, arrow_schema=None):
    """Fits every transformer of the list `transformers` from one counting pass over
    the Dask DataFrame `frame` (a column named twice is counted once), as
    ``transformer.fit(frame.compute())`` would; returns the partitions' lengths,
    which that pass measures too. With `project` only the columns counted are read
    where the reader can leave others out: the lengths are then not those of
    `frame`'s own partitions. With the `pieces` and `arrow_schema` of Parquet input
    (``reading.ReadFrame``'s), each task reads its own partition's counted columns
    with pyarrow and counts their codes, where ``arrow_counts`` allows it."""
    names = check_columns(transformers, frame)
    if arrow_counts(frame._meta, arrow_schema, pieces, names):
        surveys = _arrow_surveys(pieces, names, [frame._meta[name].dtype for name in names])
    else:
        surveys = _survey(frame, names, project)
    return _fit(transformers, names, surveys)


def _fit(transformers, names, surveys):
    """Fits `transformers` from the partitions' surveys of the columns `names`; the
    partitions' lengths."""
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
    """What every partition draws: its draws and guide tables are one object of the
    graph shared by all masking tasks (as an argument of each they would be
    serialised once per partition: a categorical dtype holds all the categories);
    each task gets only its own partition's random states (2.5kB a column) beside it,
    in a ``PartitionPlan``.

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

    def of(self, number):
        """(the rows, the random states) of partition `number`."""
        return self.lengths[number], self.states[number]


def _chooser(p):
    from vorlane.privacy.masking.random_draws import GuidedChoice

    try:
        return GuidedChoice(p)
    except ValueError:
        return None


class PartitionPlan:
    """What one masking task draws from: the plan's draws and guide tables (one object
    of the graph shared by every task) and only its own partition's rows and random
    states, which travel in its own task."""

    def __init__(self, shared, rows, states):
        self.draws = shared.draws
        self.choosers = shared.choosers
        self.rows = rows
        self.states = states

    def of(self, number):
        return self.rows, self.states


class _Draws:
    """A plan's draws and guide tables without any partition's states."""

    def __init__(self, plan):
        self.draws = plan.draws
        self.choosers = plan.choosers


def mask_partition(part, plan, partition_info=None):
    """Partition `partition_info["number"]` masked by `plan` (a ``Plan``, or a
    ``PartitionPlan`` of that partition)."""
    number = partition_info["number"]
    rows, states = plan.of(number)
    if len(part) != rows:
        raise PartitionLengthError(
            "partition %d has %d rows, but %d were measured when the masking was planned; "
            "the input changed between the two passes" % (number, len(part), rows)
        )
    out = part.copy()
    random = np.random.RandomState()
    for (name, index, p, dtype), chooser, state in zip(plan.draws, plan.choosers, states):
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


def _held(value):
    # A Series of one object: a partition of a Dask collection that holds anything.
    held = np.empty(1, dtype=object)
    held[0] = value
    return pd.Series(held)


def _own(held):
    return held.iloc[0] if hasattr(held, "iloc") else held


def _own_states(ddf, plan):
    """A Dask Series aligned with `ddf`, partition `number` holding only (its rows, its
    random states), for `map_partitions` to hand each task its own; its partitions are
    values of the graph, no tasks of their own."""
    import dask.dataframe as dd

    owns = [(rows, states) for rows, states in zip(plan.lengths, plan.states)]
    if hasattr(dd, "from_graph"):
        # One row a partition; the expression joins each to its masking task.
        values = np.empty(len(owns), dtype=object)
        values[:] = owns
        held = dd.from_pandas(pd.Series(values), chunksize=1, sort=True)
        if held.npartitions != ddf.npartitions:
            raise RuntimeError("the states are not aligned with the partitions")
        return held
    from dask.highlevelgraph import HighLevelGraph

    name = "swapping-states-" + uuid.uuid4().hex
    layer = {(name, number): _held(own) for number, own in enumerate(owns)}
    return dd.core.new_dd_object(HighLevelGraph.from_collections(name, layer, []), name,
                                 pd.Series([], dtype=object), ddf.divisions)


def _mask_own(part, own, shared, partition_info=None):
    return mask_partition(part, PartitionPlan(shared, *_own(own)), partition_info=partition_info)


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
    # The partitions already hold the dtypes the input had; converting strings again
    # would change columns that the in-memory masking leaves as they are.
    with dask.config.set({"dataframe.convert-string": False}):
        if map_partitions_takes_delayed(ddf):
            # The whole plan, one object of the graph (a fixed unique key spares
            # tokenising it), reaches each worker once. Handing each task only its own
            # states here takes a second collection aligned with `ddf`, whose
            # partitions the scheduler runs as tasks of their own: measured slower
            # (0.31 s against 0.48 s for 40 partitions on one worker).
            whole = dask.delayed(plan, name="swapping-plan-" + uuid.uuid4().hex,
                                 traverse=False)
            return ddf.map_partitions(mask_partition, whole, meta=meta, enforce_metadata=False,
                                      transform_divisions=False, align_dataframes=False)
        import dask.dataframe as dd

        # The draws one object of the graph; each task's own states beside its partition.
        shared = dask.delayed(_Draws(plan), name="swapping-plan-" + uuid.uuid4().hex,
                              traverse=False)

        masked = [dask.delayed(_mask_own, pure=True)(
            part, (plan.lengths[number], plan.states[number]), shared, {"number": number})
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


@contextlib.contextmanager
def written_whole(path):
    """Yields a hidden name beside `path` to write the file to, which becomes `path`
    by a rename once written, and is removed if writing fails: nobody ever meets the
    file half-written under its name, not even a second writer of the same part (a
    worker cut off from its cluster goes on with a task that then runs again
    elsewhere; both write the same bytes, and the last rename wins)."""
    directory, name = os.path.split(path)
    partial = os.path.join(directory, ".%s.%s%s" % (name, uuid.uuid4().hex[:12],
                                                   staged_output.PARTIAL_SUFFIX))
    try:
        yield partial
        os.replace(partial, path)
    except BaseException:
        try:
            os.remove(partial)
        except OSError:
            pass  # never made, or gone with the staging directory
        raise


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
        with written_whole(os.path.join(self.parts, "%06d.part" % number)) as partial:
            masked.to_csv(partial, index=self.stored_index, header=number == 0,
                          compression=self.compression)

    def finish(self):
        # The parts were written side by side; the file is their concatenation (not
        # counting what a worker still writes, under its hidden name).
        with open(self.path, "wb") as out:
            for part in sorted(n for n in os.listdir(self.parts) if staged_output.is_csv_part(n)):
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
        with written_whole(os.path.join(self.path, _parquet_name(number))) as partial:
            pq.write_table(table, partial)

    def write_arrow(self, table, number, use_dictionary, metadata=None):
        """Writes an Arrow table of the files' schema as the file of partition
        `number`, dictionary-encoding only the columns `use_dictionary` names; with
        the file's key-value `metadata` given, the table's own schema is not stored
        (its dictionary arrays are written as the text they hold)."""
        import pyarrow.parquet as pq

        with written_whole(os.path.join(self.path, _parquet_name(number))) as path:
            if metadata is None:
                pq.write_table(table, path, use_dictionary=use_dictionary)
                return
            with pq.ParquetWriter(path, table.schema.remove_metadata(),
                                  use_dictionary=use_dictionary, store_schema=False) as writer:
                writer.write_table(table.replace_schema_metadata(None))
                items = list(metadata.items())
                writer.add_key_value_metadata(dict(items if _metadata_order() > 0
                                                   else items[::-1]))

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


def _mask_write_tally(part, own, planned, names, write, partition_info=None):
    """One partition read, masked, tallied and written in one task, for `own` (its
    rows and random states) and `planned` (the plan's draws, the output's schema);
    only the tally (with the rows) reaches the client."""
    shared, schema = planned
    masked = mask_partition(part, PartitionPlan(shared, *_own(own)),
                            partition_info=partition_info)
    counted = tally(part, masked, names)
    write(masked, partition_info["number"], schema)
    return _held(counted)


def masking_pass(frame, transformers, seed, lengths, out_fmt, path, compression, stored_index,
                 arrow_schema=None, pieces=None):
    """(the lazy tallies of every partition, what to do once all are written, the
    lazy sum of those tallies for the report), for fitted `transformers` and the
    partitions' `lengths`, writing `out_fmt` ("csv" or "parquet") to `path`: one task
    per partition reads, masks, tallies and writes it. `stored_index` says whether
    the index is written; `arrow_schema` is the Parquet input's, which tells the
    Arrow type of a column that pandas holds as objects. With the input's `pieces`
    too, where ``arrow_masking`` allows it, each task reads its partition with
    pyarrow, masks and tallies it on the codes and writes it unconverted, each with
    only its own random states.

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
    if out_fmt != "csv" and arrow_masking(frame._meta, arrow_schema, pieces, names, stored_index,
                                          schema):
        return _arrow_masking_pass(frame, plan, meta, schema, pieces, lengths, writer)
    # One object of the graph each; fixed unique keys spare tokenising them.
    planned = dask.delayed((_Draws(plan), schema), name="swapping-plan-" + uuid.uuid4().hex,
                           traverse=False)
    write = dask.delayed(writer, name="swapping-writer-" + uuid.uuid4().hex, traverse=False)
    # The partitions hold the dtypes the input had; the tallies are Python objects.
    with dask.config.set({"dataframe.convert-string": False}):
        if map_partitions_takes_delayed(frame):
            held = frame.map_partitions(
                _mask_write_tally, _own_states(frame, plan), planned, names, write,
                meta=pd.Series([], dtype=object),
                enforce_metadata=False, transform_divisions=False,
                align_dataframes=False).to_delayed()
        else:
            held = [dask.delayed(_mask_write_tally, pure=True)(
                part, (plan.lengths[number], plan.states[number]), planned, names, write,
                {"number": number})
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


# ---------------------------------------------------------------------------
# Parquet partitions in Arrow

# pyarrow's default: a column chunk's dictionary page grows to this many bytes before
# the writer abandons it and writes the rest of the chunk plain.
_DICTIONARY_PAGE_LIMIT = 1 << 20


@functools.lru_cache(maxsize=None)
def _metadata_order():
    """How this pyarrow's writer orders a file's key-value metadata given apart from
    the table's schema, against the order of the file written whole: 1 the same, -1
    reversed (releases differ, and the order is part of the file's bytes), 0 another
    order or no such writer (pyarrow 12, that of Python 3.7). Only where it is known
    is a masked column written from a dictionary array, which would otherwise be
    stored as one."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    if not hasattr(pq.ParquetWriter, "add_key_value_metadata"):
        return 0

    def read(sink):
        return list(pq.read_metadata(pa.BufferReader(sink.getvalue())).metadata.items())

    table = pa.table({"x": [1]}).replace_schema_metadata({"z": "1", "a": "2"})
    whole = pa.BufferOutputStream()
    pq.write_table(table, whole)
    apart = pa.BufferOutputStream()
    with pq.ParquetWriter(apart, table.schema.remove_metadata(), store_schema=False) as writer:
        writer.write_table(table.replace_schema_metadata(None))
        writer.add_key_value_metadata(dict(read(whole)))
    written, wanted = read(apart), read(whole)
    return 1 if written == wanted else -1 if written == wanted[::-1] else 0


def _is_text(dtype):
    """Whether pandas holds text of this dtype as pyarrow's own conversion makes it:
    objects, or pandas 3's default strings."""
    return dtype == object or str(dtype) == "str"


def arrow_counts(meta, arrow_schema, pieces, names):
    """Whether the counting pass may read the partitions in `pieces` (a ReadFrame's)
    with pyarrow and count the columns `names` of `meta` on their dictionary codes:
    each must be text in Arrow (string or large string) that pandas holds as objects
    or as its default strings; any other (a categorical, numbers) is counted by
    pandas."""
    import pyarrow as pa

    if not pieces or arrow_schema is None:
        return False
    for name in names:
        where = arrow_schema.get_field_index(str(name)) if isinstance(name, str) else -1
        if where < 0 or not _is_text(meta[name].dtype):
            return False
        kind = arrow_schema.field(where).type
        if not (pa.types.is_string(kind) or pa.types.is_large_string(kind)):
            return False
    return True


def arrow_masking(meta, arrow_schema, pieces, names, stored_index, schema):
    """Whether the masking pass may read, mask, tally and write each partition in
    Arrow, for output files of `schema` (``parquet_schema``'s): the counting may be
    (``arrow_counts``), no column is masked twice, no index is stored, and every column
    of the input goes to the output in the type it has, so that passing it through
    unconverted writes what pandas' round trip writes."""
    if schema is None or stored_index or len(set(names)) != len(names):
        return False
    if not arrow_counts(meta, arrow_schema, pieces, names):
        return False
    if list(arrow_schema.names) != [str(c) for c in meta.columns] or list(schema.names) != list(
            arrow_schema.names):
        return False
    return all(a.type == b.type for a, b in zip(arrow_schema, schema))


def _read_piece(piece, columns, dictionary):
    """The rows of one partition as an Arrow table: the `columns` named (all where None),
    those of `dictionary` as dictionary arrays (Parquet's own codes, where the file has
    them)."""
    import pyarrow.parquet as pq

    path, group, start, stop = piece
    table = pq.ParquetFile(path, read_dictionary=dictionary).read_row_group(group, columns=columns)
    if (start, stop) != (0, table.num_rows):
        table = table.slice(start, stop - start)
    return table


def _codes(column):
    """(the dictionary, each row's code in it as int64, -1 where missing) of a column
    read as dictionary arrays (or encoded here where it is not)."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if not pa.types.is_dictionary(column.type):
        column = pc.dictionary_encode(column)
    column = column.unify_dictionaries() if column.num_chunks > 1 else column
    if column.num_chunks == 0:
        return pa.array([], column.type.value_type), np.zeros(0, dtype=np.int64)
    chunk = pa.concat_arrays(column.chunks) if column.num_chunks > 1 else column.chunk(0)
    codes = pc.fill_null(chunk.indices.cast(pa.int64()), -1)
    return chunk.dictionary, codes.to_numpy(zero_copy_only=False)


def _first_counts(codes):
    """(each code present, its rows), in order of first appearance; -1 for the missing."""
    import pyarrow as pa
    import pyarrow.compute as pc

    counted = pc.value_counts(pa.array(codes, type=pa.int64()))
    return (counted.field(0).to_numpy(zero_copy_only=False).astype(np.int64),
            counted.field(1).to_numpy(zero_copy_only=False).astype(np.int64))


def _distinct_keys(dictionary, present, dtype, name):
    """The keys coded `present` (-1 the missing) as a pandas Series of `dtype`, one row
    each, in that order: what pandas' counting of the whole column orders as it orders
    the column."""
    import pyarrow as pa

    # A missing index takes a missing key.
    keys = dictionary.take(pa.array(present, type=pa.int64(), mask=present < 0))
    values = pa.table({"key": keys}).to_pandas()["key"].rename(name)
    return values.astype(dtype) if values.dtype != dtype else values


def _aligned(table_keys, distinct, counts):
    """`counts` (one per row of `distinct`) in the order of `table_keys`, a reordering
    of the same distinct keys (in which a missing key may be another missing value)."""
    distinct = pd.Series(distinct).astype(object)
    table_keys = pd.Series(table_keys).astype(object)
    where = np.flatnonzero(distinct.isna().to_numpy())
    found = np.full(len(table_keys), where[0] if len(where) else -1, dtype=np.intp)
    present = ~table_keys.isna().to_numpy()
    found[present] = pd.Index(distinct[distinct.notna()]).get_indexer(
        pd.Index(table_keys[present]))
    if len(where):
        # Positions among the present keys, counted past the missing one.
        found[present] += found[present] >= where[0]
    if (found < 0).any():
        raise RuntimeError("a counted key was lost on the way")
    return counts[found]


def _arrow_partition_counts(table, name, dtype):
    """`_partition_counts` of a partition read in Arrow, from the column's codes."""
    dictionary, codes = _codes(table.column(name))
    present, counts = _first_counts(codes)
    distinct = _distinct_keys(dictionary, present, dtype, name)
    table = _partition_counts(pd.DataFrame({name: distinct}), name)
    table["count"] = _aligned(table["key"], distinct, counts)
    return table


def _arrow_survey(piece, names, dtypes):
    table = _read_piece(piece, list(dict.fromkeys(names)), list(dict.fromkeys(names)))
    return table.num_rows, [_arrow_partition_counts(table, name, dtype)
                            for name, dtype in zip(names, dtypes)]


class _ArrowDraw:
    """One column's draw as the Arrow masking tasks use it: the plan's categories as an
    Arrow array of the output's type, and where each key of a dictionary sits among
    them."""

    def __init__(self, draw, chooser, before, kind):
        import pyarrow as pa
        import pyarrow.compute as pc

        self.name, self.index, self.p, self.dtype = draw
        self.chooser = chooser
        self.before = before  # the column's dtype as pandas reads it
        self.categories = pa.array(pd.Series(self.index.astype(object)), type=kind,
                                   from_pandas=True)
        missing = np.flatnonzero(np.asarray(pd.isna(self.index)))
        self.missing = int(missing[0]) if len(missing) else -2
        # Categories whose dictionary page the writer keeps whole, so that it may be
        # handed the dictionary instead of hashing every row's text again.
        text = pc.drop_null(self.categories)
        self.small = (pa.types.is_string(kind) or pa.types.is_large_string(kind)) and (
            int(pc.sum(pc.binary_length(text)).as_py() or 0) + 4 * len(text)
            <= _DICTIONARY_PAGE_LIMIT)

    def masked(self, positions, first):
        """The masked column: the categories at `positions` (`first`: the positions
        present, in order of first appearance, and their rows), as a dictionary array of exactly the
        dictionary the writer would build from the text (order of first appearance,
        the missing value as missing rows), where the writer takes one."""
        import pyarrow as pa

        if not (self.small and _metadata_order()):
            return self.categories.take(pa.array(positions, type=pa.int64()))
        present = first[0]
        present = present[present != self.missing]
        codes = np.full(len(self.categories), -1, dtype=np.int32)
        codes[present] = np.arange(len(present), dtype=np.int32)
        codes = codes[positions]
        return pa.DictionaryArray.from_arrays(
            pa.array(codes, mask=codes < 0), self.categories.take(pa.array(present)))

    def positions(self, random, rows):
        if self.chooser is None:
            return random.choice(a=len(self.index), size=rows, p=self.p)
        return self.chooser.positions(random, rows)

    def tally(self, dictionary, codes, positions, first):
        """(counts before, counts after, rows changed), as ``tally`` gives them;
        `first` is ``_first_counts(positions)``."""
        present, counts = _first_counts(codes)
        distinct = _distinct_keys(dictionary, present, self.before, self.name)
        before = _counts(distinct)
        before = pd.Series(_aligned(before.index, distinct, counts), index=before.index,
                           name=before.name)
        present, counts = first
        distinct = pd.Series(self.index.take(present).array, dtype=self.dtype, name=self.name)
        after = _counts(distinct)
        after = pd.Series(_aligned(after.index, distinct, counts), index=after.index,
                          name=after.name)
        keys = _distinct_keys(dictionary, np.arange(len(dictionary)), self.before, self.name)
        found = pd.Index(self.index.astype(object)).get_indexer(pd.Index(keys.astype(object)))
        # Each row's key as a position among the categories; the missing code (-1)
        # takes the last entry.
        was = np.append(found, self.missing)[codes]
        return before, after, int(np.count_nonzero(was != positions))


class _ArrowPlan:
    """What the Arrow masking tasks share, one object of the graph: the draws and the
    output files' schema (with pandas' metadata, as pandas' round trip writes it).
    Each task gets its own random states beside it."""

    def __init__(self, plan, meta, input_meta, schema):
        import pyarrow as pa
        import pyarrow.parquet as pq

        self.draws = [_ArrowDraw(draw, chooser, input_meta[draw[0]].dtype,
                                 schema.field(str(draw[0])).type)
                      for draw, chooser in zip(plan.draws, plan.choosers)]
        probe = meta.iloc[:0].reset_index(drop=True)
        self.schema = pa.Table.from_pandas(probe, schema=schema, preserve_index=False).schema
        # The file's metadata as the writer makes it from that schema (pandas' metadata
        # and the Arrow schema it stores), for files written from dictionary arrays.
        empty = pa.BufferOutputStream()
        pq.write_table(self.schema.empty_table(), empty)
        self.metadata = pq.read_metadata(pa.BufferReader(empty.getvalue())).metadata


# Rows of an unmasked column looked at to judge whether its dictionary would be abandoned.
_SAMPLE_ROWS = 4096


@functools.lru_cache(maxsize=8)
def _sample_rows(rows):
    """Distinct rows spread at random over `rows`, the same for every partition of
    that length."""
    return np.unique(np.random.RandomState(rows).randint(0, rows, size=_SAMPLE_ROWS))


def _plain(column):
    """Whether the writer would abandon a dictionary of this unmasked column anyway (it
    does once the dictionary outgrows its page): fixed-width values too many to fit it,
    among which rows sampled at random are all distinct. Had the column few enough
    distinct values for the page, some of the sample would repeat but with a
    probability below exp(-60); anything else is left to the writer's own attempt.
    (Counting the distinct values would cost what the writer's attempt costs.)"""
    import pyarrow as pa
    import pyarrow.compute as pc

    kind = column.type
    if pa.types.is_dictionary(kind) or not (pa.types.is_integer(kind) or pa.types.is_floating(kind)
                                            or pa.types.is_temporal(kind)):
        return False
    try:
        width = kind.bit_width // 8
    except ValueError:
        return False
    rows = len(column)
    if width == 0 or rows * width <= 2 * _DICTIONARY_PAGE_LIMIT:
        return False
    sample = _sample_rows(rows)
    return pc.count_distinct(column.take(pa.array(sample))).as_py() == len(sample)


def _arrow_mask_write_tally(piece, number, rows, states, shared, write):
    """One partition read, masked, tallied and written in Arrow: its masked columns
    from their codes, the others passed through unconverted."""
    import pyarrow as pa

    names = [draw.name for draw in shared.draws]
    table = _read_piece(piece, None, names)
    if table.num_rows != rows:
        raise PartitionLengthError(
            "partition %d has %d rows, but %d were measured when the masking was planned; "
            "the input changed between the two passes" % (number, table.num_rows, rows))
    columns = list(table.columns)
    counted = []
    random = np.random.RandomState()
    for draw, state in zip(shared.draws, states):
        where = table.schema.get_field_index(draw.name)
        dictionary, codes = _codes(columns[where])
        random.set_state(state)
        positions = np.asarray(draw.positions(random, rows), dtype=np.int64)
        first = _first_counts(positions)
        columns[where] = draw.masked(positions, first)
        counted.append(draw.tally(dictionary, codes, positions, first))
    dictionary = [field.name for field, column in zip(table.schema, columns)
                  if field.name in names or not _plain(column)]
    schema = shared.schema
    if any(pa.types.is_dictionary(column.type) for column in columns):
        # Arrow's type of each column, the text's (and pandas' metadata) in the file.
        schema = pa.schema([field.with_type(column.type) for field, column in zip(schema, columns)])
        write.write_arrow(pa.Table.from_arrays(columns, schema=schema), number, dictionary,
                          shared.metadata)
    else:
        write.write_arrow(pa.Table.from_arrays(columns, schema=schema), number, dictionary)
    return rows, counted


def _arrow_masking_pass(frame, plan, meta, schema, pieces, lengths, writer):
    import dask

    shared = dask.delayed(_ArrowPlan(plan, meta, frame._meta, schema),
                          name="swapping-arrow-plan-" + uuid.uuid4().hex, traverse=False)
    write = dask.delayed(writer, name="swapping-writer-" + uuid.uuid4().hex, traverse=False)
    name = "swapping-arrow-mask-" + uuid.uuid4().hex
    held = [dask.delayed(_arrow_mask_write_tally, pure=True)(
        piece, number, rows, plan.states[number], shared, write, dask_key_name=(name, number))
        for number, (piece, rows) in enumerate(zip(pieces, lengths))]
    return held, writer.finish, sum_tallies(held)


# ---------------------------------------------------------------------------
# One submission: counts, the plan and the masking in one graph


def one_submission(meta, transformers, out_fmt, stored_index, arrow_schema, pieces):
    """Whether ``whole_run`` may count, plan and mask in one graph: Parquet to Parquet
    where every task reads its own partition by piece (``arrow_counts``), so that no
    read is held while the plan is made, and where nothing known before the fit keeps
    the Arrow masking out. What only the fit tells is judged by the plan task, which
    leaves the masking to a second submission where it rules the Arrow path out."""
    names = [t.name for t in transformers]
    return (out_fmt == "parquet" and not stored_index and len(set(names)) == len(names)
            and arrow_counts(meta, arrow_schema, pieces, names)
            and list(arrow_schema.names) == [str(c) for c in meta.columns])


class Planned:
    """What the plan task of ``whole_run`` gives the client: the fitted transformers,
    the partitions' lengths, and whether the masking ran in the same graph (``masked``;
    where not, the masking is `masking_pass`'s, of those transformers and lengths)."""

    def __init__(self, transformers, lengths, masked):
        self.transformers = transformers
        self.lengths = lengths
        self.masked = masked


def _plan_task(transformers, names, meta, seed, arrow_schema, pieces, *surveys):
    """Fits, plans and fixes every partition's states on a worker: (what the client is
    told, the Arrow tasks' shared object or None, [(rows, states)] per partition)."""
    lengths = _fit(transformers, names, list(surveys))
    if all(len(t.categories) == 0 for t in transformers):
        raise NoRowsError("the input holds no rows")
    plan, masked_meta = make_plan(transformers, meta, seed, lengths)
    schema = parquet_schema(masked_meta, False, plan.draws, arrow_schema)
    shared = None
    if arrow_masking(meta, arrow_schema, pieces, names, False, schema):
        shared = _ArrowPlan(plan, masked_meta, meta, schema)
    owns = [plan.of(number) for number in range(len(lengths))]
    return Planned(transformers, lengths, shared is not None), shared, owns


def _planned(planned):
    return planned[0]


def _shared(planned):
    return planned[1]


def _own_of(planned, number):
    return planned[2][number]


def _whole_run_task(piece, number, own, shared, write):
    if shared is None:
        # The plan rules the Arrow path out: the client masks in a second pass.
        return None
    rows, states = own
    return _arrow_mask_write_tally(piece, number, rows, states, shared, write)


def _add_run_tallies(a, b):
    return None if a is None or b is None else _add_tallies(a, b)


def whole_run(transformers, frame, seed, path, arrow_schema, pieces):
    """(the delayed ``Planned``, the lazy tallies of every partition, what to do once
    all are written, their lazy sum) of one graph, where ``one_submission`` allows it:
    one task per partition reads and counts its columns, one task on a worker fits
    `transformers` (copies of them: the fitted ones come back in the ``Planned``) and
    plans, a tiny task per partition takes that partition's states off the plan, and
    one task per partition reads its own partition anew, masks, tallies and writes it
    into the directory `path`. The tallies are None where the plan left the masking
    to ``masking_pass``; a plan of an input without rows raises NoRowsError."""
    import dask

    names = check_columns(transformers, frame)
    meta = frame._meta
    token = uuid.uuid4().hex
    survey = "swapping-arrow-survey-" + token
    surveys = [dask.delayed(_arrow_survey, pure=True)(
        piece, names, [meta[name].dtype for name in names], dask_key_name=(survey, number))
        for number, piece in enumerate(pieces)]
    planned = dask.delayed(_plan_task, pure=True)(
        dask.delayed(list(transformers), traverse=False), names, meta, seed,
        dask.delayed(arrow_schema, traverse=False), dask.delayed(pieces, traverse=False),
        *surveys, dask_key_name="swapping-plan-" + token)
    told = dask.delayed(_planned, pure=True)(planned, dask_key_name="swapping-planned-" + token)
    shared = dask.delayed(_shared, pure=True)(planned, dask_key_name="swapping-shared-" + token)
    writer = ParquetFiles(path, False)
    write = dask.delayed(writer, name="swapping-writer-" + token, traverse=False)
    own, mask = "swapping-states-" + token, "swapping-arrow-mask-" + token
    held = [dask.delayed(_whole_run_task, pure=True)(
        piece, number, dask.delayed(_own_of, pure=True)(planned, number,
                                                       dask_key_name=(own, number)),
        shared, write, dask_key_name=(mask, number)) for number, piece in enumerate(pieces)]
    level = held
    while len(level) > 1:
        level = [dask.delayed(_add_run_tallies)(*level[i:i + 2]) if i + 1 < len(level)
                 else level[i] for i in range(0, len(level), 2)]
    return told, held, writer.finish, level[0]
