"""How the benchmark's clusters start their workers, and what it reads from them.

Two set-ups of the workers' environment, both with numpy's thread pools at one thread:

- ``"project"``: the set-up of the clusters the package starts itself
  (``mask_cluster.worker_environment()``);
- ``"distributed default"``: distributed's own, ``MALLOC_TRIM_THRESHOLD_=65536``, which
  turns off glibc's adaptive mmap threshold in the workers.

distributed copies the variables of a cluster's workers into the environment of the
process that starts them, where the next cluster's workers would find them (and a
variable of that environment wins over the configuration); each cluster here starts
from the benchmark's own environment as it was, and leaves it so.
"""
import contextlib
import os
import resource

import dask

THREAD_LIMITS = {"OMP_NUM_THREADS": 1, "MKL_NUM_THREADS": 1, "OPENBLAS_NUM_THREADS": 1}
DISTRIBUTED_DEFAULT = {**THREAD_LIMITS, "MALLOC_TRIM_THRESHOLD_": 65536}
# What either set-up may put into the environment.
_VARIABLES = ("MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TOP_PAD_",
              "MALLOC_ARENA_MAX", *THREAD_LIMITS)


def _environ_config(environ):
    # pre-spawn-environ reaches the worker's allocator (set before the process
    # starts); releases of distributed that do not know it read environ.
    return {"distributed.nanny.pre-spawn-environ": dict(environ),
            "distributed.nanny.environ": dict(environ)}


# Both thresholds high: large arrays come from the heap, which keeps their pages.
_HIGH_THRESHOLDS = {**THREAD_LIMITS, "MALLOC_MMAP_THRESHOLD_": 32 << 20,
                    "MALLOC_TRIM_THRESHOLD_": 64 << 20}


def project_config():
    """The Dask configuration of the package's own clusters' workers."""
    from vorlane.privacy.masking import mask_cluster

    if hasattr(mask_cluster, "worker_environment"):
        return mask_cluster.worker_environment()
    # A package from before its clusters set their workers' allocator: the same
    # set-up made here, so that the figures say what the set-up gives.
    return _environ_config(_HIGH_THRESHOLDS)


def project_setup_is_the_package_own():
    from vorlane.privacy.masking import mask_cluster

    return hasattr(mask_cluster, "worker_environment")


SETUPS = {
    "project": project_config,
    "distributed default": lambda: _environ_config(DISTRIBUTED_DEFAULT),
}


@contextlib.contextmanager
def worker_setup(name):
    """Clusters made inside start their workers with set-up `name` (of SETUPS)."""
    saved = {key: os.environ[key] for key in _VARIABLES if key in os.environ}
    for key in saved:
        del os.environ[key]
    try:
        with dask.config.set(SETUPS[name]()):
            yield
    finally:
        for key in _VARIABLES:
            os.environ.pop(key, None)
        os.environ.update(saved)


def local_cluster(workers, memory_limit=0):
    """A LocalCluster of single-threaded worker processes, every server on 127.0.0.1."""
    from distributed import LocalCluster

    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                        host="127.0.0.1", dashboard_address="127.0.0.1:0",
                        worker_dashboard_address="127.0.0.1:0", memory_limit=memory_limit)


def allocator_environment():
    """The allocator variables this process started with (read in a worker)."""
    return {key: os.environ[key] for key in _VARIABLES if key.startswith("MALLOC_") and key in os.environ}


def minor_faults():
    """Minor page faults of this process so far."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def load():
    """The machine's load averages over 1, 5 and 15 minutes."""
    return list(os.getloadavg())
