"""A real local Dask cluster on the loopback interface, shared by the tests here.

The directory is skipped where the `dask` extra is not installed.
"""
import pytest

pytest.importorskip("dask.dataframe", reason="the dask extra is not installed")
distributed = pytest.importorskip("distributed", reason="the dask extra is not installed")


def start_cluster(n_workers, threads_per_worker):
    """A LocalCluster of worker processes on 127.0.0.1."""
    return distributed.LocalCluster(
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


@pytest.fixture(scope="session")
def cluster_factory():
    """Starts further clusters (use as a context manager) for a test of its own."""
    return start_cluster


@pytest.fixture(scope="session")
def cluster():
    with start_cluster(n_workers=3, threads_per_worker=2) as cluster:
        yield cluster


@pytest.fixture(scope="session")
def client(cluster):
    with distributed.Client(cluster) as client:
        yield client
