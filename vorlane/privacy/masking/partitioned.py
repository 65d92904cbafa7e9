"""Fitting and masking a partitioned (Dask) DataFrame with `SwappingTransformer` objects.

Both functions take one transformer, or a list of them that mask several columns in
one pass over the data, and reproduce the in-memory result exactly:

- ``fit_partitioned(transformer, ddf)`` gives the transformer the ``categories`` that
  ``transformer.fit(ddf.compute())`` would give: the same index values in the same order,
  the same probabilities bit for bit, the same dtypes and names, in either mode. The
  counting runs on the cluster, one small table of counts per partition; the client adds
  them up and hands the transformer's own ``fit`` a stand-in frame whose column counts
  to exactly what pandas would count on the whole column.
- ``transform_partitioned(transformer, ddf, seed)`` gives, lazily, the frame that
  ``np.random.seed(seed); transformer.transform(ddf.compute())`` would give, whatever the
  partitioning, the scheduler, or the number of workers and threads. Each partition draws
  its own slice of that one whole-frame draw from a ``numpy.random.RandomState`` of its
  own; numpy's global random state is neither used nor changed.
- For a list of transformers, ``fit_partitioned`` counts every column in one pass (one
  task per partition) and fits each transformer as ``transformer.fit(whole)`` would;
  ``transform_partitioned`` masks every column in one pass and gives the frame that
  ``np.random.seed(seed)`` and then each ``transformer.transform(whole)`` in the order
  given would give: each column's draws continue where the previous column's ended,
  and a column named twice keeps the last draw (both advance the random state).

A categorical column whose categories only its partitions know (as Dask reads a
dictionary-encoded Parquet column) is fitted and masked in the whole column's
categories: each partition's in turn, in order of first appearance, as
``pandas.api.types.union_categoricals`` joins them (and pyarrow the dictionaries of a
file's row groups). Dask's own ``compute`` of such a frame assumes every partition
has the same categories; where they differ it is not the in-memory reference.

Dask 2024 and later convert object columns to ``string[pyarrow]`` when a frame is made
from pandas or read from files (the ``dataframe.convert-string`` option, on wherever
pyarrow is installed). Both functions work on the dtypes the Dask frame holds, so their
results equal the in-memory ones for the frame that ``ddf.compute()`` returns, which may
differ from the pandas frame it was made from; the masked frame converts nothing again.
Set the option to False before making the frame to keep object columns as they are.

Dask is imported only when these functions are called: importing
``vorlane.privacy.masking.swapping`` never needs it.
"""
import uuid
from typing import TYPE_CHECKING, Sequence, Union

import numpy as np
import pandas as pd

if TYPE_CHECKING:
    import dask.dataframe as dd

    from vorlane.privacy.masking.swapping import SwappingTransformer

    Transformers = Union[SwappingTransformer, Sequence[SwappingTransformer]]

__all__ = ["fit_partitioned", "transform_partitioned", "PartitionLengthError"]

_PANDAS_MAJOR = int(pd.__version__.split(".")[0])

# pandas 3 sorts counts with a stable sort; earlier versions with the default
# quicksort, which orders ties by the position of the keys it is given.
_SORT_OPTIONS = {"kind": "stable"} if _PANDAS_MAJOR >= 3 else {}


class PartitionLengthError(RuntimeError):
    """A partition no longer has the length measured when the masking was planned."""


def _as_list(transformers):
    """(the transformers as a list, whether a single one was given)."""
    if isinstance(transformers, (list, tuple)):
        if not transformers:
            raise ValueError("no transformers given")
        return list(transformers), False
    return [transformers], True


def _column_key(transformer, ddf):
    name = transformer.name
    if name not in ddf.columns:
        raise KeyError(
            "column %r not found; available columns: %s"
            % (name, ", ".join(repr(c) for c in ddf.columns))
        )
    return name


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
# Fitting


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


def _fit(group, ddf, project=False):
    """Fits every transformer of `group` from one counting pass over `ddf`; returns
    the partitions' lengths, which that pass measures too (of `ddf`'s own
    partitions, unless `project`)."""
    names = list(dict.fromkeys(_column_key(transformer, ddf) for transformer in group))
    surveys = _survey(ddf, names, project)
    for transformer in group:
        column = names.index(transformer.name)
        counts = _whole_column_counts([tables[column] for _, tables in surveys], transformer.name)
        transformer.fit(_CountedFrame(transformer.name, counts))
    return [rows for rows, _ in surveys]


def fit_partitioned(transformers: "Transformers", ddf: "dd.DataFrame"):
    """Fits `transformers` (one ``SwappingTransformer`` or a list of them) on the Dask
    DataFrame `ddf`; returns the transformer, or the list of them.

    Each result equals ``transformer.fit(ddf.compute())``: ``categories`` has the same
    index (values, order, dtype, name), the same probabilities bit for bit and the same
    name, in proportional and uniform mode. One pass over `ddf` counts every column
    named (a column named twice is counted once), and only the counts of each
    partition reach the client. Raises KeyError naming the column and the available
    ones when `ddf` lacks a column, before anything is counted or fitted.
    """
    group, alone = _as_list(transformers)
    _fit(group, ddf, project=True)
    return group[0] if alone else group


# ---------------------------------------------------------------------------
# Masking


def _masked_dtype(meta, name, index):
    """The dtype the column has after the whole frame's column is assigned a draw."""
    from dask.dataframe.utils import meta_nonempty

    probe = meta_nonempty(meta[[name]])
    probe.loc[:, name] = np.asarray(index)[np.zeros(len(probe), dtype=np.intp)]
    return probe[name].dtype


class _Plan:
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


def _mask_partition(part, plan, partition_info=None):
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


def _check_fitted(group):
    for transformer in group:
        if getattr(transformer, "categories", None) is None:
            raise ValueError(
                "the transformer of %r is not fitted: call fit or fit_partitioned before "
                "masking" % (transformer.name,)
            )


def _plan_of(group, meta, seed, lengths):
    """(the masking plan, the masked frame's meta) of fitted `group` for a frame of
    `meta`, whose columns the transformers name."""
    # Each column's dtype after its assignment depends on the dtype it had before,
    # which an earlier transformer of the same column may have changed.
    meta = meta.copy()
    draws = []
    for transformer in group:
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
    return _Plan(tuple(draws), lengths, seed), meta


def _transform(group, ddf, seed, lengths):
    """The lazy masked frame of `transform_partitioned`, for the partitions' lengths
    measured already (and the columns found in `ddf`)."""
    import dask

    plan, meta = _plan_of(group, ddf._meta, seed, lengths)
    # One object of the graph; a fixed unique key spares tokenising it.
    plan = dask.delayed(plan, name="swapping-plan-" + uuid.uuid4().hex, traverse=False)
    # The partitions already hold the dtypes the input had; converting strings again
    # would change columns that the in-memory masking leaves as they are.
    with dask.config.set({"dataframe.convert-string": False}):
        if _map_partitions_takes_delayed(ddf):
            return ddf.map_partitions(_mask_partition, plan, meta=meta, enforce_metadata=False,
                                      transform_divisions=False, align_dataframes=False)
        import dask.dataframe as dd

        masked = [dask.delayed(_mask_partition, pure=True)(part, plan, {"number": number})
                  for number, part in enumerate(ddf.to_delayed())]
        return dd.from_delayed(masked, meta=meta, divisions=ddf.divisions, verify_meta=False)


def _map_partitions_takes_delayed(ddf):
    """Whether `map_partitions` hands a task the value of a Delayed argument: the
    dask-expr package that Dask used in 2024 passes the Delayed object itself (there
    each task is built by hand, beside the partition's own)."""
    return not type(ddf).__module__.startswith("dask_expr.")


def transform_partitioned(
    transformers: "Transformers", ddf: "dd.DataFrame", seed: int
) -> "dd.DataFrame":
    """Masks the columns of `transformers` (one fitted ``SwappingTransformer`` or a list
    of them) in the Dask DataFrame `ddf`; returns one lazy Dask DataFrame with the same
    partitions and divisions.

    For an int `seed` the result equals ``np.random.seed(seed)`` followed by
    ``transformer.transform(ddf.compute())`` for each transformer in the order given
    (values and dtypes), whatever the partitioning, the scheduler, or the number of
    workers and threads. All other columns, the index and the row count are unchanged,
    and `ddf` itself is never written into.

    The call measures every partition's length at once (one pass over `ddf`, whatever
    the number of transformers); the masking runs when the result is computed, one
    task per partition for all columns. A partition whose length then differs from the
    one measured raises PartitionLengthError instead of drawing wrong values. Raises
    ValueError for a transformer that was never fitted and KeyError for a missing
    column, before anything is read.
    """
    group, _ = _as_list(transformers)
    _check_fitted(group)
    for transformer in group:
        _column_key(transformer, ddf)
    lengths = [rows for rows, _ in _survey(ddf, [])]
    return _transform(group, ddf, seed, lengths)
