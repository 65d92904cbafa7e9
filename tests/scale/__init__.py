"""Tests on a local Dask cluster (a package, so its conftest does not shadow the suite's)."""
