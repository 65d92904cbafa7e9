"""A real local Dask cluster on the loopback interface, shared by the tests here.

Its test modules skip where the `dask` extra is not installed; distributed is imported
only when a cluster starts, so that this file loads without it.
"""
import functools

import pytest


def start_cluster(n_workers, threads_per_worker, local_directory):
    """A LocalCluster of worker processes on 127.0.0.1, their scratch space in
    `local_directory` (older releases put it in the working directory)."""
    import dask
    import distributed

    # The scheduler's scratch space and Dask's lock files too, which would otherwise
    # be left in the machine's temporary directory.
    with dask.config.set({"temporary-directory": local_directory}):
        return distributed.LocalCluster(
            local_directory=local_directory,
            host="127.0.0.1",
            n_workers=n_workers,
            threads_per_worker=threads_per_worker,
            processes=True,
            # Every server, the HTTP ones included, listens on the loopback interface only.
            dashboard_address="127.0.0.1:0",
            worker_dashboard_address="127.0.0.1:0",
            # Tests compare exact values; worker memory limits would only add noise.
            memory_limit=0,
        )


@pytest.fixture(scope="session", autouse=True)
def worker_processes_environment():
    """The workers of every cluster here start as the command's do (one thread for
    numpy, allocator thresholds that keep large arrays' pages)."""
    from vorlane.privacy.masking.mask_cluster import worker_processes_environment

    with worker_processes_environment():
        yield


@pytest.fixture(scope="session")
def cluster_factory(tmp_path_factory):
    """Starts further clusters (use as a context manager) for a test of its own."""
    return functools.partial(start_cluster, local_directory=str(tmp_path_factory.mktemp("dask")))


@pytest.fixture(scope="session")
def cluster(cluster_factory):
    with cluster_factory(n_workers=3, threads_per_worker=2) as cluster:
        yield cluster


@pytest.fixture(scope="session")
def client(cluster):
    import distributed

    with distributed.Client(cluster) as client:
        yield client
