"""Reference leaks: every operation and every failure path, run many times, leaves
the reference counts of what it touches (the frame and its parts, the instance,
the class, the module and its globals, the arguments) and the interpreter's
allocated memory blocks where they were.

The checker's own tests come first: each plants a leak on purpose (a stand-in that
keeps what it is handed, a reference taken and never released) and requires the
checker to report it.
"""
import ctypes
import json
import types

import pytest

import robust_faults as R
import robust_leakcheck as L
import standins as S
from robust_leakcheck import raising


@pytest.fixture
def m(swapping, monkeypatch):
    """The module with a stand-in numpy bound as its global np."""
    monkeypatch.setattr(swapping, "np", S.fake_numpy())
    return swapping


@pytest.fixture
def w(m):
    """The objects every check watches, and the pieces the actions use."""
    from vorlane.transformer.base import Transformer
    from vorlane.transformer.exceptions import NonInvertibleTransformError

    T = m.SwappingTransformer
    frame = S.Frame(("a", "b"), (0.75, 0.25))
    name = "".join(["c"])  # a key of its own, so its count is the module's doing
    t = T(name)
    t.fit(frame)
    tu = T(name, True)
    watched = {
        "module": m, "globals": vars(m), "class": T, "base": Transformer,
        "refusal": NonInvertibleTransformError, "np": m.np, "random": m.np.random,
        "drawn": m.np.random.drawn, "frame": frame, "loc": frame.loc, "column": frame.column,
        "counts": frame.counts, "uniform counts": frame.uniform_counts, "t": t, "tu": tu,
        "name": name, "flag": True, "meta": S.Meta(name),
    }
    return type("W", (), dict(T=T, frame=frame, t=t, tu=tu, name=name, watched=watched, m=m))


def check(w, action, **extra):
    watched = dict(w.watched, **extra)
    return L.check(action, watched)


# --- the checker catches leaks planted on purpose ---------------------------------


KEPT = []


class KeepingCounts(S.Counts):
    def apply(self, function):
        KEPT.append(function)  # the lambda outlives fit
        return self.applied


class KeepingLoc(S.Loc):
    def __setitem__(self, key, value):
        KEPT.append(value)  # the draw outlives transform
        self.stored = value


class KeepingNewObjects(S.Column):
    def value_counts(self, normalize, sort, dropna):
        KEPT.append(object())  # nothing watched, only memory
        return self.counts


needs_block_counts = pytest.mark.skipif(
    not L.BLOCKS_COUNTED,
    reason="no allocated-block counts to compare (PYTHONMALLOC=malloc, or a free-threaded build)")


@pytest.fixture
def kept():
    yield KEPT
    KEPT.clear()


def test_checker_reports_a_stand_in_keeping_the_lambda(w, kept):
    frame = S.Frame(("a", "b"))
    frame.counts.__class__ = KeepingCounts
    with pytest.raises(L.Leak, match=r"'globals': %d" % L.ROUNDS):
        check(w, lambda: w.tu.fit(frame))


def test_checker_reports_a_stand_in_keeping_the_draw(w, kept):
    w.frame.loc.__class__ = KeepingLoc
    with pytest.raises(L.Leak, match=r"'drawn': %d" % L.ROUNDS):
        check(w, lambda: w.t.transform(w.frame))


def test_checker_reports_a_reference_never_released(w):
    # What a missing Py_DECREF does: one reference to the frame per call.
    take = ctypes.pythonapi.Py_IncRef
    take.argtypes = [ctypes.py_object]
    leaked = []

    def transform_and_keep_a_reference():
        w.t.transform(w.frame)
        take(w.frame)
        leaked.append(1)

    try:
        with pytest.raises(L.Leak, match=r"'frame': %d" % L.ROUNDS):
            check(w, transform_and_keep_a_reference)
    finally:
        release = ctypes.pythonapi.Py_DecRef
        release.argtypes = [ctypes.py_object]
        for _ in leaked:
            release(w.frame)


@needs_block_counts
def test_checker_reports_memory_kept_by_nothing_watched(w, kept):
    frame = S.Frame(("a", "b"))
    frame.column.__class__ = KeepingNewObjects
    with pytest.raises(L.Leak, match=r"allocated blocks moved \+\d+"):
        check(w, lambda: w.t.fit(frame))


@needs_block_counts
def test_checker_reports_leaks_on_failure_paths_under_failed_allocations():
    result = R.leak_sweep("planted_leak")
    assert result["rest"] > 2 * result["ends_at"] and result["single"] > 2 * result["ends_at"], result


# --- operations that succeed --------------------------------------------------------


def test_construction(w):
    flag = w.watched["flag"]
    check(w, lambda: w.T(w.name, flag))


def test_construction_from_a_keyword_dictionary(w):
    keywords = {"".join(["na", "me"]): w.name, "uniform": True}
    check(w, lambda: w.T(**keywords), keywords=keywords)


def test_reinitialisation(w):
    def reinit():
        w.t.__init__(w.name, True)
        w.t.categories = w.frame.counts

    check(w, reinit)


def test_fit_proportional(w):
    check(w, lambda: w.t.fit(w.frame))


def test_fit_uniform(w):
    check(w, lambda: w.tu.fit(w.frame))


def test_fit_through_the_class_with_keywords(w):
    check(w, lambda: w.T.fit(self=w.t, df=w.frame))


def test_transform(w):
    check(w, lambda: w.t.transform(w.frame, extra=1, other=w.name))


def test_transform_through_the_class(w):
    check(w, lambda: w.T.transform(w.t, df=w.frame))


@pytest.mark.parametrize("uniform", [False, True], ids=["proportional", "uniform"])
def test_fit_and_transform_on_stand_ins_without_instance_dictionaries(w, monkeypatch, uniform):
    np = S.slotted_numpy()
    monkeypatch.setattr(w.m, "np", np)
    frame = S.SlottedFrame(("a", "b"), (0.75, 0.25))
    t = w.T(w.name, uniform)
    parts = {"slotted frame": frame, "slotted loc": frame.loc, "slotted column": frame.column,
             "slotted counts": frame.counts, "slotted np": np, "slotted random": np.random}
    check(w, lambda: (t.fit(frame), t.transform(frame)), **parts)


def retiring(owner):
    """Gives `owner` a new value before each call: every cache read through it
    must then record its guard anew (the same value again is no change from 3.12)."""
    marks = [object(), object()]

    def retire():
        owner.generation = marks[owner.__dict__.get("generation") is marks[0]]

    return retire


def test_transform_recording_np_random_choice_anew(w, monkeypatch):
    np = types.ModuleType("numpy")
    np.random = types.ModuleType("numpy.random")
    np.random.choice = w.m.np.random.choice
    monkeypatch.setattr(w.m, "np", np)
    retire = retiring(np.random)

    def transform():
        retire()
        w.t.transform(w.frame)

    check(w, transform, np_module=np, random_module=np.random)


def test_fit_recording_the_attribute_and_super_sites_anew(w):
    # Another class than the sites recorded, call after call.
    classes = [type("First", (w.T,), {}), type("Second", (w.T,), {})]
    t = classes[0](w.name, True)

    def fit():
        t.__class__ = classes[type(t) is classes[0]]
        t.fit(w.frame)

    check(w, fit, first=classes[0], second=classes[1], t_alternating=t)


def test_fit_and_transform_recording_the_method_sites_anew(w, monkeypatch):
    # The column's, the counts' and np.random's classes alternate between two
    # subclasses, call after call: every site records its type guard anew.
    np = S.slotted_numpy()
    monkeypatch.setattr(w.m, "np", np)
    frame = S.SlottedFrame(("a", "b"), (0.75, 0.25))
    parts = [frame.column, frame.counts, np.random]
    pairs = [[type("First", (type(o),), {"__slots__": ()}), type("Second", (type(o),), {"__slots__": ()})]
             for o in parts]
    t = w.T(w.name, True)

    def fit_and_transform():
        for o, pair in zip(parts, pairs):
            o.__class__ = pair[type(o) is pair[0]]
        t.fit(frame)
        t.transform(frame)

    check(w, fit_and_transform, slotted_frame=frame, slotted_np=np, slotted_random=np.random,
          classes=pairs)


def test_from_meta(w):
    meta = w.watched["meta"]
    check(w, lambda: w.T.from_meta(meta))


def test_the_lambda_of_fit(w):
    frame = S.Frame(("a", "b", "c"))
    w.tu.fit(frame)
    lam = frame.counts.handed

    def call():
        lam(0)
        lam(x=w.name)

    check(w, call, lam=lam)


# --- failure paths -------------------------------------------------------------------


BINDING = [
    ("too few", lambda w: w.t.fit()),
    ("too many", lambda w: w.T("a", 1, 2)),
    ("missing with keywords", lambda w: w.T(uniform=True)),
    ("missing self by keyword", lambda w: w.T.transform(df=w.frame)),
    ("multiple values", lambda w: w.t.transform(w.frame, self=1)),
    ("multiple values, equal name", lambda w: w.T.__init__(w.t, "c", **{"".join(["na", "me"]): "d"})),
    ("unexpected keyword", lambda w: w.T.from_meta(S.Meta("m"), name="x")),
    ("non-str keyword", lambda w: w.t.fit(**{1: 2})),
    ("type test", lambda w: w.T(b"c")),
    ("lambda", lambda w: make_lambda(w)(1, 2)),
]


def make_lambda(w):
    frame = S.Frame(("a", "b"))
    w.tu.fit(frame)
    return frame.counts.handed


@pytest.mark.parametrize("kind, call", BINDING, ids=[k for k, _ in BINDING])
def test_binding_failures(w, kind, call):
    check(w, raising(lambda: call(w), TypeError))


class Failing:
    """Stand-ins whose one method raises."""

    class Loc(S.Loc):
        def __getitem__(self, key):
            raise KeyError(key[1])

        def __setitem__(self, key, value):
            raise ValueError("cannot set")

    class Column(S.Column):
        def value_counts(self, normalize, sort, dropna):
            raise RuntimeError("no counts")

    class Counts(S.Counts):
        def apply(self, function):
            raise RuntimeError("no apply")

    class Random(S.Random):
        def choice(self, a, size, p):
            raise ValueError("probabilities do not sum to 1")

    class Frame(S.Frame):
        def __len__(self):
            raise TypeError("no length")

    class Truth:
        def __bool__(self):
            raise RuntimeError("no truth")


def frame_with(part, cls):
    frame = S.Frame(("a", "b"))
    getattr(frame, part).__class__ = cls
    return frame


def test_fit_with_a_missing_column(w):
    frame = frame_with("loc", Failing.Loc)
    check(w, raising(lambda: w.t.fit(frame), KeyError), stand_in=frame)
    assert w.t.categories is w.frame.counts


def test_fit_with_value_counts_raising(w):
    frame = frame_with("column", Failing.Column)
    check(w, raising(lambda: w.t.fit(frame), RuntimeError), stand_in=frame)


def test_fit_with_a_truth_test_raising(w):
    t = w.T(w.name, Failing.Truth())
    check(w, raising(lambda: t.fit(w.frame), RuntimeError), t2=t)


def test_fit_of_an_empty_column_in_uniform_mode(w):
    frame = S.Frame((), ())
    check(w, raising(lambda: w.tu.fit(frame), ZeroDivisionError), stand_in=frame)


def test_fit_with_apply_raising(w):
    frame = frame_with("counts", Failing.Counts)
    check(w, raising(lambda: w.tu.fit(frame), RuntimeError), stand_in=frame)


def test_fit_with_the_lambda_refusing_its_call(w):
    frame = frame_with("counts", S.CallingBadly)
    check(w, raising(lambda: w.tu.fit(frame), TypeError), stand_in=frame)


def test_fit_with_the_base_fit_raising(w, monkeypatch):
    from vorlane.transformer.base import Transformer

    def refuse(self, df):
        raise RuntimeError("base refuses")

    monkeypatch.setattr(Transformer, "fit", refuse)
    check(w, raising(lambda: w.tu.fit(w.frame), RuntimeError))


def test_init_with_the_base_init_raising(w, monkeypatch):
    from vorlane.transformer.base import Transformer

    def refuse(self, name):
        raise RuntimeError("base refuses")

    monkeypatch.setattr(Transformer, "__init__", refuse)
    check(w, raising(lambda: w.T(w.name), RuntimeError))


def test_init_on_an_object_that_is_no_instance(w):
    other = S.Meta("x")
    check(w, raising(lambda: w.T.__init__(other, w.name), TypeError), other=other)


def test_transform_of_an_unfitted_instance(w):
    t = w.T(w.name)
    check(w, raising(lambda: t.transform(w.frame), AssertionError), t2=t)


def test_transform_without_np(w):
    del w.m.np
    check(w, raising(lambda: w.t.transform(w.frame), NameError))


def test_transform_with_np_lacking_random(w, monkeypatch):
    monkeypatch.setattr(w.m, "np", S.Meta("not numpy"))
    check(w, raising(lambda: w.t.transform(w.frame), AttributeError))


def test_fit_and_transform_of_something_without_loc(w):
    other = S.Meta("no loc")
    check(w, raising(lambda: w.t.fit(other), AttributeError), other=other)
    check(w, raising(lambda: w.t.transform(other), TypeError), other=other)  # len() first


def test_transform_with_choice_raising(w):
    w.m.np.random.__class__ = Failing.Random
    check(w, raising(lambda: w.t.transform(w.frame), ValueError))


def test_transform_without_a_length(w):
    frame = S.Frame(("a", "b"))
    frame.__class__ = Failing.Frame
    check(w, raising(lambda: w.t.transform(frame), TypeError), stand_in=frame)


def test_transform_with_the_assignment_raising(w):
    frame = frame_with("loc", Failing.Loc)
    check(w, raising(lambda: w.t.transform(frame), ValueError), stand_in=frame)


def test_transform_with_categories_lacking_index(w):
    t = w.T(w.name)
    t.categories = object()
    check(w, raising(lambda: t.transform(w.frame), AttributeError), t2=t)


def test_inverse_transform(w):
    check(w, raising(lambda: w.t.inverse_transform(w.frame, extra=1), w.watched["refusal"]))


def test_inverse_transform_raising_a_rebound_instance(w, monkeypatch):
    instance = ValueError("rebound")
    monkeypatch.setattr(w.m, "NonInvertibleTransformError", instance)

    def refuse():
        try:
            w.t.inverse_transform(w.frame)
        except ValueError as e:
            assert e is instance
        # A raised instance keeps the traceback it was raised with (as `raise e`
        # does); clear it, or each raise would add to the last one's.
        instance.__traceback__ = None

    check(w, refuse, instance=instance)


def test_inverse_transform_with_a_global_that_cannot_be_raised(w, monkeypatch):
    monkeypatch.setattr(w.m, "NonInvertibleTransformError", 5)
    check(w, raising(lambda: w.t.inverse_transform(w.frame), TypeError))


def test_inverse_transform_without_the_global(w, monkeypatch):
    monkeypatch.delattr(w.m, "NonInvertibleTransformError")
    check(w, raising(lambda: w.t.inverse_transform(w.frame), NameError))


def test_from_meta_without_a_name(w):
    meta = object()
    check(w, raising(lambda: w.T.from_meta(meta), AttributeError))


def test_from_meta_with_a_name_of_the_wrong_type(w):
    meta = S.Meta(b"c")
    check(w, raising(lambda: w.T.from_meta(meta), TypeError), bad_meta=meta)


# --- real pandas and numpy -------------------------------------------------------------


@pytest.fixture
def df():
    import pandas as pd

    return pd.DataFrame({"c": ["a", "a", "b", None], "other": [1, 2, 3, 4]})


@pytest.mark.parametrize("uniform", [False, True], ids=["proportional", "uniform"])
def test_pandas_fit_and_transform_keep_no_reference(swapping, df, uniform):
    # pandas keeps caches of its own whose memory varies from call to call, so
    # with real frames only the reference counts are compared.
    T = swapping.SwappingTransformer
    t = T("c", uniform)
    watched = {"df": df, "t": t, "class": T, "globals": vars(swapping), "np": swapping.np}

    def fit_and_transform():
        t.fit(df)
        t.transform(df)

    deltas, _ = L.measure(fit_and_transform, watched, rounds=200)
    assert not {k: v for k, v in deltas.items() if v}, deltas


# --- failure paths under failed allocations --------------------------------------------


LEAK_SWEPT = [op for op in R.operations()[0] if op not in ("import", "recorder_cold_line")]


@needs_block_counts
@pytest.mark.parametrize("operation", LEAK_SWEPT)
def test_failure_paths_under_failed_allocations_keep_no_memory(operation):
    # Every run that fails (from the n-th allocation on, or only the n-th), again
    # and again: ten more passes over them allocate nothing that stays. (One block
    # is the reading itself.)
    result = R.leak_sweep(operation)
    R.report({"kind": "leaks", "operation": operation, "result": result})
    assert abs(result["rest"]) <= 2 and abs(result["single"]) <= 2, result


# --- start-up that fails, again and again ------------------------------------------------


@needs_block_counts
def test_failed_start_ups_keep_no_memory():
    from conftest import run_python

    code = """
    import gc, json, sys, types
    import standins as S
    S.install_fake_numpy_and_pandas()
    import vorlane.metadata, vorlane.transformer, vorlane.transformer.exceptions
    import vorlane.privacy.masking
    # A host framework without Transformer: start-up fails at the class statement.
    sys.modules["vorlane.transformer.base"] = types.ModuleType("vorlane.transformer.base")

    def fail():
        try:
            import vorlane.privacy.masking.swapping
        except ImportError:
            return
        raise AssertionError("start-up did not fail")

    for _ in range(300):
        fail()
    moved = []
    for window in range(20):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(400):
            fail()
        gc.collect()
        moved.append(sys.getallocatedblocks() - before)
    print(json.dumps(moved))
    """
    # The interpreter's caches settle over the first windows (by up to a hundred
    # blocks, in steps) and then wander by a few blocks either way, with now and
    # then one late step of their own; a leak per failed start-up would move every
    # window by 400 or more, and a leak in one start-up of a hundred any nine of the
    # last ten windows together by 36.
    moved = json.loads(run_python(code).stdout.split("\n")[-2])
    settled = sorted(moved[10:])[:-1]  # all but the one largest
    assert max(moved) < 200 and sum(settled) < 30, moved
