"""Fault injection: every operation of the module with its n-th memory allocation
failing, for every n until the operation gets to its end.

Each operation is swept twice, each sweep in a subprocess of its own (see
fault_child.py): failing every allocation from the n-th on, and failing only the
n-th; start-up once more with every n in a fresh interpreter. Every run must end in the operation's result or in an exception (MemoryError,
or the error the operation documents, with its message and traceback entries),
never in a crash, a fatal error or a SystemError, and must leave the state the
failing statement leaves (categories, the frame's column, sys.modules).
"""
import sys

import pytest

import robust_faults as R

OPERATIONS, ONCE_PER_PROCESS, MAY_NEED_NO_ALLOCATION = R.operations()

# CPython 3.13.0 itself corrupts a dictionary when an insertion into it fails for
# want of memory (the count of items runs ahead of the entries; the next resize
# reads past them). Readying a type with many descriptors hits that: importing
# the standard library's array, _pickle, _elementtree or _ssl with one failed
# allocation crashes 3.13.0 the same way. 3.12 and 3.13.1+ with the GIL are not
# affected; the free-threaded 3.13 still is (robust_faults.START_UP_UNSWEEPABLE).
CPYTHON_DICT_BUG = sys.version_info[:3] == (3, 13, 0)


def swept(operation, variant, last=R.LIMIT):
    summary = R.sweep(operation, variant, last=last, once_per_process=operation in ONCE_PER_PROCESS)
    R.report(summary)
    if summary.get("skipped"):
        pytest.skip(summary["skipped"])
    return summary


def assert_clean(summary):
    assert not summary["crashes"], "\n".join(summary["crashes"])
    assert not summary["problems"], summary["problems"]


def planted_faults_missed():
    """The planted faults that the sweeps do not report on this interpreter."""
    missed = []
    summary = R.sweep("planted_crash", "rest", last=200)
    if len(summary["crashes"]) != 1:
        missed.append(("planted_crash", summary))
    summary = R.sweep("planted_column_change", "rest", last=200)
    if not summary["problems"]:
        missed.append(("planted_column_change", summary))
    summary = R.sweep("planted_system_error", "rest", last=20)
    if not summary["problems"]:
        missed.append(("planted_system_error", summary))
    return missed


@pytest.fixture(scope="module")
def sweeps_catch_planted_faults():
    # A clean sweep counts only where the same sweep reports the faults planted
    # for it: an interpreter that changes what allocates (3.15 caches more small
    # ints) can leave a sweep that injects nowhere and so finds nothing.
    missed = planted_faults_missed()
    assert not missed, "the sweeps miss planted faults on this interpreter: %r" % (missed,)


@pytest.mark.parametrize("operation", OPERATIONS)
def test_every_failed_allocation_ends_in_a_result_or_a_documented_error(operation, sweeps_catch_planted_faults):
    rest = swept(operation, "rest")
    assert_clean(rest)
    if rest["ended_at"] == 0 and operation in MAY_NEED_NO_ALLOCATION:
        assert rest["runs"] == 1 and rest["completed"] == 1, rest
        return
    # The sweep got to the end, and failing allocations did break the operation
    # before that (the injection reached it).
    assert rest["ended_at"] is not None and rest["ended_at"] >= 1, rest
    assert rest["outcomes"].get("MemoryError", 0) >= 1, rest
    if operation == "import" and CPYTHON_DICT_BUG:
        pytest.skip("CPython 3.13.0 crashes in PyType_Ready when one dict insertion fails")
    # Only the n-th: every n up to where the operation needs no more allocations.
    single = swept(operation, "single", last=rest["ended_at"] + 2)
    assert_clean(single)
    assert single["runs"] == rest["ended_at"] + 3, single
    assert single["completed"] >= 1, single


def test_import_in_a_fresh_interpreter_for_every_n(sweeps_catch_planted_faults):
    # Each n in a new process, so that every run is the first start-up attempt of
    # its interpreter (the sweep above retries in one process after each failure).
    fresh = swept("import", "fresh")
    assert_clean(fresh)
    assert fresh["ended_at"] is not None and fresh["outcomes"].get("MemoryError", 0) >= 1, fresh
    assert fresh["runs"] == fresh["ended_at"] + 1


# --- the sweep itself catches what it is there to catch -------------------------


def test_a_crash_is_reported_with_its_n_and_the_sweep_goes_on():
    summary = R.sweep("planted_crash", "rest", last=200)
    assert len(summary["crashes"]) == 1 and "at n=1" in summary["crashes"][0]
    assert summary["ended_at"] is not None and summary["ended_at"] > 1


def test_a_state_change_left_by_a_failure_is_reported():
    summary = R.sweep("planted_column_change", "rest", last=200)
    assert summary["problems"], summary
    assert all(p == "a failed transform assigned the column" for _, p in summary["problems"])


def test_an_error_return_without_exception_is_reported():
    # "error return without exception set", or before 3.8 "<...> returned NULL
    # without setting an error": every SystemError is reported.
    summary = R.sweep("planted_system_error", "rest", last=20)
    assert summary["problems"] and all(p.startswith("SystemError: ") for _, p in summary["problems"])
