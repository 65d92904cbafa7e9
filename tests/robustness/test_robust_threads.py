"""Threads: several threads fit and transform shared and separate instances on real
pandas frames, another raises the module's errors over and over, and another
rebinds the module global np to an equivalent object and back, each time a new
one, so that a stale cached np would be a freed object. No crash, no error, every
transformed column holds only learned categories, and the last assignment to the
shared instance's categories is what it holds at the end.
"""
import os
import threading
import time

import numpy
import pytest

from conftest import run_threads, thread_frame
from standins import EquivalentNumpy

WORKERS = 4
ROUNDS = int(os.environ.get("SWAPPING_THREAD_ROUNDS", "60"))


def test_threads_fit_and_transform_while_np_is_rebound(swapping, fast_switching, monkeypatch):
    T = swapping.SwappingTransformer
    log_lock = threading.Lock()
    assignments = []

    class Logged(T):
        """Records every assignment to categories, in the order they happen."""

        @property
        def categories(self):
            return self.__dict__["categories"]

        @categories.setter
        def categories(self, value):
            with log_lock:
                assignments.append((self, value))
                self.__dict__["categories"] = value

    shared = Logged("c")
    shared_uniform = Logged("c", True)
    expected_writes = {"shared": 0, "shared_uniform": 0}
    count_lock = threading.Lock()
    learned = set()  # every category any fit of the shared instances saw

    def worker(i):
        own = T("c", i % 2 == 1)
        frame = thread_frame(i, 30, every=5)
        categories = set(frame["c"])
        with count_lock:
            learned.update(categories)
        for r in range(ROUNDS):
            # A separate instance: its column holds its own categories only.
            assert own.fit(frame) is own
            expected = frame["c"].value_counts(normalize=True, sort=True, dropna=False)
            if own.uniform:
                expected = expected.apply(lambda x: 1.0 / len(expected))
            assert list(own.categories.index) == list(expected.index)
            assert list(own.categories.values) == pytest.approx(list(expected.values))
            mine = frame.copy()
            assert own.transform(mine) is mine
            assert set(mine["c"]) <= categories, set(mine["c"]) - categories
            assert list(mine["other"]) == list(frame["other"])
            # The shared instances: fitted by everyone, in any order.
            target, key = (shared, "shared") if r % 2 else (shared_uniform, "shared_uniform")
            assert target.fit(frame) is target
            with count_lock:
                expected_writes[key] += 2 if target.uniform else 1
            theirs = frame.copy()
            assert target.transform(theirs) is theirs
            assert set(theirs["c"]) <= learned, set(theirs["c"]) - learned

    def refuser(stop):
        from vorlane.transformer.exceptions import NonInvertibleTransformError

        unfitted = T("c")
        frame = thread_frame(9, 30, every=5)
        while not stop.is_set():
            with pytest.raises(NonInvertibleTransformError):
                shared.inverse_transform(frame)
            with pytest.raises(TypeError, match=r"^fit\(\) takes exactly 2"):
                shared.fit()
            with pytest.raises(AssertionError):
                unfitted.transform(frame)

    rebinds = [0]

    def rebinder(stop):
        while not stop.is_set():
            swapping.np = EquivalentNumpy(numpy)  # a new object each time: the old one dies
            time.sleep(0)  # let the others run while it is bound
            swapping.np = numpy
            time.sleep(0)
            rebinds[0] += 1

    monkeypatch.setattr(swapping, "np", numpy)
    EquivalentNumpy.uses = 0
    errors = run_threads(worker, WORKERS, during=[refuser, rebinder], timeout=300)
    assert not errors, errors
    # The rebinding went on throughout, and transforms drew through both objects.
    assert rebinds[0] > 0 and EquivalentNumpy.uses > 0, (rebinds, EquivalentNumpy.uses)

    # Every fit's assignments happened, no more and no fewer (a uniform fit writes
    # its proportional result, then the flat one), and each shared instance holds
    # the last value assigned to it.
    for instance, key in ((shared, "shared"), (shared_uniform, "shared_uniform")):
        written = [value for owner, value in assignments if owner is instance]
        assert len(written) == expected_writes[key] + 1  # + 1: None, from __init__
        assert instance.categories is written[-1]
        assert set(instance.categories.index) <= learned
    # Every frame has three categories, so every flat result holds 1/3 throughout.
    assert list(shared_uniform.categories.values) == pytest.approx([1.0 / 3.0] * 3)
