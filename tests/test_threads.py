"""Threads: the module's process-wide state under calls from many threads at once.

On a free-threaded build the module declares that it runs without the GIL, so
there these threads truly run side by side; with the GIL they interleave at every
switch, made as frequent as the interpreter allows. Each thread fits, transforms,
refuses and fails to bind through transformers of its own and one shared by all,
while another thread changes what the module's caches and sites depend on (the
module global np, numpy.random.choice, class attributes of the class and of a
subclass, instance dictionaries). Every result must equal what one thread alone
gets, message for message and value for value.
"""
import sys
import sysconfig
import threading
import types

import numpy
import pandas as pd
import pytest

from conftest import run_python, run_threads, thread_frame
from records import LINES, MODULE, RECORDS, module_entries
from standins import EquivalentNumpy

THREADS = 16
ROUNDS = 8

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


class ThreadNumpy:
    """A numpy whose `random` is a RandomState of the calling thread's own, so each
    thread's draws are determined by its seed whatever the others draw."""

    def __init__(self):
        self.local = threading.local()

    def seed(self, seed):
        self.local.random = numpy.random.RandomState(seed)

    @property
    def random(self):
        return self.local.random


def failures(T, shared, frame):
    """Each failure the module reports, as (type, message, traceback entries)."""
    from vorlane.transformer.exceptions import NonInvertibleTransformError

    calls = [
        (lambda: shared.inverse_transform(frame), NonInvertibleTransformError),
        (lambda: shared.fit(), TypeError),
        (lambda: shared.transform(frame, frame), TypeError),
        (lambda: T("c").transform(frame), AssertionError),
        (lambda: T.from_meta(object()), AttributeError),
        (lambda: T(3), TypeError),
    ]
    seen = []
    for call, kind in calls:
        with pytest.raises(kind) as info:
            call()
        seen.append((kind.__name__, str(info.value), module_entries(info.value)))
    return seen


EXPECTED_FAILURES = [
    ("NonInvertibleTransformError", "", [(LINES.inverse_raise, RECORDS["inverse_transform"])]),
    ("TypeError", "fit() takes exactly 2 positional arguments (1 given)", [(LINES.fit_def, RECORDS["fit"])]),
    ("TypeError", "transform() takes exactly 2 positional arguments (3 given)",
     [(LINES.transform_def, RECORDS["transform"])]),
    ("AssertionError", "", [(LINES.transform_assert, RECORDS["transform"])]),
    ("AttributeError", "'object' object has no attribute 'name'", [(LINES.from_meta_body, RECORDS["from_meta"])]),
    ("TypeError", "Argument 'name' has incorrect type (expected str, got int)", []),
]


def test_threads_get_what_one_thread_gets_while_the_guarded_sources_change(
    swapping, T, fast_switching, monkeypatch
):
    class Sub(T):
        pass

    frames = [thread_frame(i, 24, every=4) for i in range(THREADS)]
    shared = T("c").fit(frames[0])
    shared_categories = shared.categories.copy()
    shared_dict = dict(shared.__dict__)
    # References, one thread alone: each thread's fits, and its failures.
    expected_fit = [T("c").fit(f).categories for f in frames]
    expected_uniform = [Sub("c", True).fit(f).categories for f in frames]
    assert failures(T, shared, frames[0]) == EXPECTED_FAILURES
    original_choice = numpy.random.choice
    monkeypatch.setattr(swapping, "np", numpy)  # both put back at the end
    monkeypatch.setattr(numpy.random, "choice", original_choice)

    def wrapped_choice():
        def choice(*args, **kwargs):
            return original_choice(*args, **kwargs)

        return choice

    def plain_numpy(own_random):
        module = types.ModuleType("numpy")
        module.random = numpy.random
        if own_random:
            module.random = types.ModuleType("numpy.random")
            module.random.choice = wrapped_choice()
        return module

    # Each object bound below is a new one, and dies when the next replaces it:
    # a cache that kept it without a reference of its own would call freed memory.
    def change(stop):
        k = 0
        while not stop.is_set():
            k += 1
            swapping.np = EquivalentNumpy(numpy) if k % 3 == 0 else plain_numpy(k % 3 == 1)
            numpy.random.choice = wrapped_choice()
            setattr(T, "extra_%d" % (k % 4), k)
            setattr(Sub, "fit_count", k)
            shared.__dict__.update(shared_dict)  # replaces every entry with itself
            shared.unrelated = k
            numpy.random.choice = wrapped_choice()
            swapping.np = numpy
            numpy.random.choice = original_choice
            delattr(T, "extra_%d" % (k % 4))
            del shared.unrelated

    def work(i):
        own, own_uniform, frame = T("c"), Sub("c", True), frames[i]
        categories = set(frame["c"])
        for _ in range(ROUNDS):
            assert own.fit(frame) is own
            pd.testing.assert_series_equal(own.categories, expected_fit[i])
            assert own_uniform.fit(frame) is own_uniform
            pd.testing.assert_series_equal(own_uniform.categories, expected_uniform[i])
            assert shared.fit(frames[0]) is shared
            pd.testing.assert_series_equal(shared.categories, shared_categories)
            for t, learned in ((own, categories), (own_uniform, categories), (shared, set(frames[0]["c"]))):
                mine = frame.copy()
                assert t.transform(mine) is mine
                assert set(mine["c"]) <= learned
                assert list(mine["other"]) == list(frame["other"])
            assert T.from_meta(own).name == "c"
            assert failures(T, shared, frame) == EXPECTED_FAILURES

    errors = run_threads(work, THREADS, during=[change])
    assert not errors, errors[:3]
    pd.testing.assert_series_equal(shared.categories, shared_categories)


def test_threads_draw_exactly_what_their_seed_gives_while_the_classes_change(
    swapping, T, fast_switching, monkeypatch
):
    class Sub(T):
        pass

    per_thread = ThreadNumpy()
    monkeypatch.setattr(swapping, "np", per_thread)
    frames = [thread_frame(i, 40, every=4) for i in range(THREADS)]
    shared = T("c").fit(frames[0])

    def draws(i, t, seed):
        per_thread.seed(seed)
        out = frames[i].copy()
        t.transform(out)
        return list(out["c"])

    fitted = [(T("c").fit(f), Sub("c", True).fit(f)) for f in frames]
    expected = [[draws(i, t, i * 10 + r) for t in (*fitted[i], shared) for r in range(3)] for i in range(THREADS)]

    def change(stop):
        k = 0
        while not stop.is_set():
            k += 1
            setattr(Sub, "extra", k)
            setattr(T, "extra", k)
            for own, own_uniform in fitted:
                own_uniform.__dict__ = dict(own_uniform.__dict__)
            del Sub.extra
            del T.extra

    results = [None] * THREADS

    def work(i):
        for _ in range(2):
            got = [draws(i, t, i * 10 + r) for t in (*fitted[i], shared) for r in range(3)]
            assert got == expected[i]
        results[i] = got

    errors = run_threads(work, THREADS, during=[change])
    assert not errors, errors[:3]
    assert results == expected


RACED_IMPORT = """
import sys, sysconfig, threading
import pandas as pd

THREADS = 8
start, imported = threading.Barrier(THREADS), threading.Barrier(THREADS)
modules, errors, fitted, made = [], [], [], []

def first_import():
    try:
        start.wait()
        import %s as m
        modules.append(m)
        # Made on first read, by all at once: every thread must get the one made.
        imported.wait()
        made.append((m.SwappingTransformer.fit.__dict__, m.SwappingTransformer.transform.__doc__))
        df = pd.DataFrame({"c": ["a", "a", "b", None]})
        fitted.append(m.SwappingTransformer("c").fit(df).categories.to_dict())
    except BaseException as e:
        errors.append(repr(e))

threads = [threading.Thread(target=first_import) for _ in range(THREADS)]
for t in threads: t.start()
for t in threads: t.join()
gil = sys._is_gil_enabled() if hasattr(sys, "_is_gil_enabled") else None
print(errors, len(set(map(id, modules))), len(modules), len(set(map(str, fitted))),
      len({tuple(map(id, m)) for m in made}), gil)
""" % MODULE


def test_threads_racing_the_first_import_get_one_complete_module():
    out = run_python(RACED_IMPORT, "-W", "error::RuntimeWarning").stdout.split()
    gil = False if FREE_THREADED else None if sys.version_info < (3, 13) else True
    assert out == ["[]", "1", "8", "1", "1", str(gil)]


@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded build can run without the GIL")
def test_import_keeps_the_gil_off_on_a_free_threaded_build(monkeypatch):
    monkeypatch.delenv("PYTHON_GIL", raising=False)
    code = "import sys, %s; print(sys._is_gil_enabled())" % MODULE
    proc = run_python(code, "-W", "error")
    assert proc.stdout.split() == ["False"], proc.stderr
