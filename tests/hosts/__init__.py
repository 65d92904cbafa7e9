"""Tests across hosts of their own in network namespaces (a package, so that its
conftest does not shadow the suite's)."""
