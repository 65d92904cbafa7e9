"""Shared fixtures: the module, small frames, running code in a fresh interpreter,
and running code in many threads at once. Record names, lines and the traceback
helpers are in records.py; stand-ins for pandas and numpy in standins.py."""
import atexit
import importlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading

import pytest

import standins

# On the path of every subprocess, so that it can import records and standins.
TESTS = os.path.dirname(os.path.abspath(__file__))

PROBE = "vorlane.privacy.masking._swapping_probe"


def pytest_sessionstart(session):
    """Test builds carry the probe module and their runner sets SWAPPING_REQUIRE_PROBE=1;
    there a missing or broken probe fails the run instead of skipping the tests
    that use it (they skip only against a release build, which has none)."""
    if os.environ.get("SWAPPING_REQUIRE_PROBE") != "1":
        return
    try:
        importlib.import_module(PROBE)
    except ImportError as exc:
        raise pytest.UsageError("SWAPPING_REQUIRE_PROBE=1, but %s does not import: %s" % (PROBE, exc))


@pytest.fixture(scope="session")
def swapping():
    import vorlane.privacy.masking.swapping as module

    return module


@pytest.fixture(scope="session")
def T(swapping):
    return swapping.SwappingTransformer


# `python -c` puts its working directory first on sys.path; an empty one keeps a
# source tree's vorlane/ from hiding the installed package.
_EMPTY_CWD = tempfile.mkdtemp(prefix="swapping-tests-")
atexit.register(shutil.rmtree, _EMPTY_CWD, True)


def run_python(code, *options, env=None, check=True):
    """Runs `code` in a fresh interpreter, this directory on its path; returns the
    completed process."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")]))
    full_env.update(env or {})
    proc = subprocess.run(
        [sys.executable, *options, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        cwd=_EMPTY_CWD,
        timeout=300,
    )
    if check and proc.returncode != 0:
        raise AssertionError("subprocess failed:\n" + proc.stdout + proc.stderr)
    return proc


class Tripwire:
    """Records every ordinary attribute read, and its length taken, and refuses both."""

    def __init__(self):
        object.__setattr__(self, "reads", [])

    def __getattribute__(self, name):
        if name == "reads" or name.startswith("__"):
            return object.__getattribute__(self, name)
        self.reads.append(name)
        raise AssertionError("touched: " + name)

    def __len__(self):
        self.reads.append("__len__")
        raise AssertionError("len taken")


def make_lambda(T, categories=2):
    """A fresh lambda of `fit`: the one a uniform fit on a stand-in frame hands to
    its counts' `apply`. The frame goes when this returns, so the caller's
    reference is the only one."""
    frame = standins.Frame(["c%d" % i for i in range(categories)])
    T("c", uniform=True).fit(frame)
    return frame.counts.handed


# Code run by `run_with_base`: the real `vorlane.transformer.base` is replaced in
# sys.modules by an empty module `base` before anything imports the module.
BASE_PRELUDE = """
import json, sys, types
import vorlane.metadata, vorlane.transformer, vorlane.transformer.exceptions
import vorlane.transformer.base as REAL_BASE
from records import module_entries as entries
base = types.ModuleType("vorlane.transformer.base")
sys.modules["vorlane.transformer.base"] = base

def failure(exc):
    return [type(exc).__name__, str(exc), entries(exc)]

def import_module():
    import vorlane.privacy.masking.swapping as module
    return module

def import_with_real_base():
    sys.modules["vorlane.transformer.base"] = REAL_BASE
    return import_module()
"""


def run_with_base(code):
    """Runs BASE_PRELUDE and then `code` in a fresh interpreter; `code` ends by
    assigning `result`, which comes back decoded from JSON."""
    proc = run_python(BASE_PRELUDE + textwrap.dedent(code) + "\nprint(json.dumps(result))\n")
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.fixture
def fast_switching():
    """Threads switch as often as the interpreter allows while the test runs, so that
    with the GIL they interleave inside the module's calls too."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(old)


def run_threads(target, count, *, during=(), timeout=120):
    """Runs target(i) in `count` threads started together, and each of `during`,
    called with a stop event, in a thread of its own beside them until they end;
    returns the errors raised, by thread (its index, or the function's name)."""
    start = threading.Barrier(count + len(during))
    stop = threading.Event()
    errors = []

    def guarded(name, body):
        try:
            start.wait()
            body()
        except BaseException as e:  # reported by the caller's thread
            errors.append((name, e))

    threads = [threading.Thread(target=guarded, args=(i, lambda i=i: target(i))) for i in range(count)]
    threads += [threading.Thread(target=guarded, args=(f.__name__, lambda f=f: f(stop))) for f in during]
    for t in threads:
        t.start()
    for t in threads[:count]:
        t.join(timeout=timeout)
    stop.set()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    return errors


def thread_frame(i, rows, every):
    """A frame of three categories of thread i's own, so that a draw tells which
    fit it came from; the first of them on every `every`-th row and otherwise in turn."""
    import pandas as pd

    values = ["t%d-%s" % (i, c) for c in "abc"]
    return pd.DataFrame({"c": [values[k % 3] if k % every else values[0] for k in range(rows)],
                         "other": range(rows)})
