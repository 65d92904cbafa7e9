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

``persist_evenly(ddf)`` persists a frame in a distributed cluster with its partitions
placed round-robin over the workers, so that every pass over it shares the work
evenly; the masked result of a frame so persisted is the same as of any other.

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

__all__ = ["fit_partitioned", "transform_partitioned", "persist_evenly", "PartitionLengthError"]

# How often the wait for the partitions checks that their workers are still there.
_WORKER_CHECK_SECONDS = 0.5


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


def persist_evenly(ddf: "dd.DataFrame", client=None) -> "dd.DataFrame":
    """Persists the Dask DataFrame `ddf` in the workers of `client` (a
    ``distributed.Client``; the default client when None) with its partitions placed
    round-robin over the workers in the order of their addresses: of n partitions on w
    workers each worker holds n // w or n // w + 1, and neighbouring partitions sit on
    different workers. Returns the persisted frame, with the partitions, divisions,
    dtypes and values of `ddf`, once every partition is held (an error in making a
    partition is raised here).

    ``client.persist(ddf)`` leaves the placement to the scheduler, which can give one
    worker half as many partitions again as another; each later pass over the frame
    then lasts as long as the busiest worker's share. Here each partition is made on
    its own worker, not moved there afterwards. Once all are held they are tied to no
    worker, so a partition whose worker is lost is made again wherever the scheduler
    likes, as for ``client.persist``; a worker lost before its partitions are made
    leaves them, and those not made yet, to the scheduler too. A partition that the
    cluster holds already (`ddf` persisted before) is copied to its worker instead.
    """
    import dask
    import dask.dataframe as dd
    import distributed

    if client is None:
        client = distributed.default_client()
    workers = sorted(client.nthreads())
    if not workers:
        raise ValueError("the client has no workers to hold the partitions")
    parts = ddf.to_delayed()
    futures = [None] * len(parts)
    # Every task that makes a partition is tied to that partition's worker while it runs:
    # a task merely preferred there could be stolen by a worker that ran out of work.
    keys, graphs = set(), set()
    for first, worker in enumerate(workers):
        numbers = range(first, len(parts), len(workers))
        if not numbers:
            break
        group = [parts[number] for number in numbers]
        for part in group:
            # The partitions mostly share one graph: its keys are gathered once.
            graph = part.__dask_graph__()
            if id(graph) not in graphs:
                graphs.add(id(graph))
                keys.update(graph.keys())
        made = client.compute(group, workers=[worker], allow_other_workers=False)
        for number, future in zip(numbers, made):
            futures[number] = future
    _hold(client, futures, workers, keys)
    # A partition that the cluster held already was not made again, wherever it is:
    # it is copied to its own worker (`ddf` keeps the first copy).
    present = set(client.nthreads())
    holders = client.who_has(futures)
    misplaced = [
        number for number, future in enumerate(futures)
        if workers[number % len(workers)] in present
        # Releases of distributed before 2023 name the keys by their str.
        and workers[number % len(workers)] not in (
            holders.get(future.key) or holders.get(str(future.key)) or ())]
    for number in misplaced:
        futures[number] = client.submit(_same, futures[number], pure=False,
                                        workers=[workers[number % len(workers)]],
                                        allow_other_workers=False)
    if misplaced:
        _hold(client, [futures[number] for number in misplaced], workers,
              [futures[number].key for number in misplaced])
    # The partitions hold the dtypes of `ddf` already: nothing is converted again.
    with dask.config.set({"dataframe.convert-string": False}):
        return dd.from_delayed(futures, meta=ddf._meta,
                               divisions=ddf.divisions if ddf.known_divisions else None,
                               verify_meta=False)


def _same(part):
    return part


def _hold(client, futures, workers, keys):
    """Waits for `futures`, made by the tasks of `keys` tied to some of `workers`, then
    unties those tasks; raises the error of a future that failed."""
    import distributed

    try:
        held = _wait_while_workers_stay(client, futures, workers)
    finally:
        client.run_on_scheduler(_untie_tasks(), list(keys))
    if not held:
        distributed.wait(futures)
    for future in futures:
        if future.status == "error":
            future.result()


def _wait_while_workers_stay(client, futures, workers):
    """Waits for `futures`: True once all are done, False as soon as one of `workers` has
    left (its tasks would otherwise wait for it for ever)."""
    import asyncio

    import distributed

    while True:
        try:
            distributed.wait(futures, timeout=_WORKER_CHECK_SECONDS)
            return True
        except (TimeoutError, asyncio.TimeoutError):
            pass
        if not set(workers) <= set(client.nthreads()):
            return False


def _untie_tasks():
    """A function for the scheduler that lifts the worker restrictions of those of the
    given keys that it still knows. Made here so that it is pickled by value: a
    scheduler of its own need not have this package installed."""
    def untie(keys, dask_scheduler=None):
        tasks = dask_scheduler.tasks
        # Releases of distributed before 2023 name their tasks by the key's str.
        known = {name: [] for name in (key if key in tasks else str(key) for key in keys)
                 if name in tasks}
        dask_scheduler.set_restrictions(worker=known)

    return untie
