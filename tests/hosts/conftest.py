"""Hosts of their own in network namespaces (scripts/lib/rehearsal.py): skipped where
the machine cannot make them (not root, no ip, tc, openssl, unshare or nsenter), and
on interpreters that VORLANE_HOST_TESTS_ON does not list, where it is set."""
import os
import sys

import pytest

LIB = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                   "scripts", "lib")
if LIB not in sys.path:
    sys.path.insert(0, LIB)

try:
    import rehearsal  # noqa: E402
except ImportError:  # a tree without scripts/, as the sdist is: test_hosts says so and skips
    rehearsal = None


def pytest_collection_modifyitems(config, items):
    reason = rehearsal.missing() if rehearsal is not None else None
    chosen = os.environ.get("VORLANE_HOST_TESTS_ON")
    minor = "%d.%d" % sys.version_info[:2]
    if reason is None and chosen is not None and minor not in chosen.split():
        reason = "runs on %s only (VORLANE_HOST_TESTS_ON)" % chosen
    if reason is None:
        return
    here = os.path.dirname(os.path.abspath(__file__))
    for item in items:
        if str(item.fspath).startswith(here) and "needs_hosts" in item.keywords:
            item.add_marker(pytest.mark.skip(reason="host rehearsal: " + reason))


def pytest_configure(config):
    config.addinivalue_line("markers", "needs_hosts: makes network namespaces (root)")
