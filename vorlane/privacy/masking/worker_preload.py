"""Imported by every worker of `vorlane-mask`'s local cluster as it starts (distributed's
worker `preload`): the worker imports what its tasks need while the command's own
process imports the same, instead of in its first task.

This module itself stays light, because distributed imports it before the worker
registers with the scheduler, and the cluster's start waits for every worker to
register. The heavy imports run once the worker is registered, on the worker's event
loop thread, in one go:

- no other thread of the worker imports meanwhile: the executor's threads only run
  tasks, a task reaches them only through the event loop, and the imports start only
  while no task is running (a worker that replaces one that died may be given tasks as
  soon as it registers: if one has started, its tasks import as they go, as they would
  without this module); from then on the loop is busy with the imports until they are
  done; the worker's other threads (the watches over its nanny and its parent
  process, the resolver's pool, older distributed's profiler) wait on pipes and queues
  of plain messages or read frames and source lines, with modules distributed imported
  before;
- so the worker's imports are made one at a time, by one thread, as in a plain
  process: no two threads ever hold import locks of modules that import each other,
  and CPython never hands out a partly initialised module to break such a cycle.

Tasks that reach the worker while it imports wait until the imports are done.
"""
import asyncio
import importlib

# What a masking run's tasks import: the reading, counting and masking modules
# bring pandas and numpy; pyarrow and its Parquet modules are there for Parquet input
# or output (and absent from a CSV-only installation).
MODULES = (
    "numpy",
    "pandas",
    "dask.dataframe",
    "pyarrow",
    "pyarrow.parquet",
    "vorlane.privacy.masking.swapping",
    "vorlane.privacy.masking.reading",
    "vorlane.privacy.masking.pipeline",
)
# Turns of the event loop to let pass after registering, so that the worker first
# tells its nanny that it is up: the cluster's start need not wait for these imports.
LOOP_TURNS = 20


def import_modules():
    """Imports MODULES, leaving out any not installed; the names imported."""
    imported = []
    for name in MODULES:
        try:
            importlib.import_module(name)
        except ImportError:
            continue
        imported.append(name)
    if "pyarrow" in imported and "pandas" in imported:
        # pyarrow looks pandas up on its first conversion, which is not safe between
        # threads: done here, before any task can run.
        import pandas as pd
        import pyarrow as pa

        pa.Table.from_pandas(pd.DataFrame({"a": [1]}))
    return imported


async def _once_registered(worker):
    from distributed.core import Status

    ended = {getattr(Status, name) for name in ("closing", "closed", "failed",
                                                 "closing_gracefully")
             if hasattr(Status, name)}
    while worker.status != Status.running:
        if worker.status in ended:
            return
        await asyncio.sleep(0.005)
    for _ in range(LOOP_TURNS):
        await asyncio.sleep(0)
    # Checked in the same turn of the loop as the imports begin: no task can start
    # in between.
    if _executing(worker) == 0:
        import_modules()


def _executing(worker):
    """Tasks the worker is running (where older distributed keeps the count)."""
    return getattr(getattr(worker, "state", worker), "executing_count", 0)


def dask_setup(worker):
    # Called on the worker's event loop as it starts, before it registers.
    asyncio.ensure_future(_once_registered(worker))
