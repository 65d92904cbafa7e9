"""Shared fixtures: the module, small frames, and running code in a fresh interpreter."""
import os
import subprocess
import sys
import textwrap
import traceback

import pytest

MODULE = "vorlane.privacy.masking.swapping"
FILE = "vorlane\\\\privacy\\\\masking\\\\swapping"
RECORD = MODULE + ".SwappingTransformer."
INIT_RECORD = "init " + MODULE


@pytest.fixture(scope="session")
def swapping():
    import vorlane.privacy.masking.swapping as module

    return module


@pytest.fixture(scope="session")
def T(swapping):
    return swapping.SwappingTransformer


def module_entry(exc):
    """(file, line, name) of the last traceback entry the module added, or None."""
    entries = [e for e in traceback.extract_tb(exc.__traceback__) if e.filename == FILE]
    return (entries[-1].filename, entries[-1].lineno, entries[-1].name) if entries else None


def module_entries(exc):
    return [(e.lineno, e.name) for e in traceback.extract_tb(exc.__traceback__) if e.filename == FILE]


def run_python(code, *options, env=None, check=True):
    """Runs `code` in a fresh interpreter; returns the completed process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    proc = subprocess.run(
        [sys.executable, *options, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=300,
    )
    if check and proc.returncode != 0:
        raise AssertionError("subprocess failed:\n" + proc.stdout + proc.stderr)
    return proc
