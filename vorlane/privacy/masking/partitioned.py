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
from typing import TYPE_CHECKING, Sequence, Union

from vorlane.privacy.masking.pipeline import (
    PartitionLengthError, check_columns, count, masked_frame, measure)

if TYPE_CHECKING:
    import dask.dataframe as dd

    from vorlane.privacy.masking.swapping import SwappingTransformer

    Transformers = Union[SwappingTransformer, Sequence[SwappingTransformer]]

__all__ = ["fit_partitioned", "transform_partitioned", "PartitionLengthError"]


def _as_list(transformers):
    """(the transformers as a list, whether a single one was given)."""
    if isinstance(transformers, (list, tuple)):
        if not transformers:
            raise ValueError("no transformers given")
        return list(transformers), False
    return [transformers], True


def _check_fitted(group):
    for transformer in group:
        if getattr(transformer, "categories", None) is None:
            raise ValueError(
                "the transformer of %r is not fitted: call fit or fit_partitioned before "
                "masking" % (transformer.name,)
            )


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
    # Only the counts are kept: the reader may leave the other columns out.
    count(group, ddf, project=True)
    return group[0] if alone else group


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
    check_columns(group, ddf)
    return masked_frame(group, ddf, seed, measure(ddf))
