"""SwappingTransformer.fit: learning the category distribution of one column."""
import math

import numpy as np
import pandas as pd
import pytest

import standins as S
from conftest import run_python
from records import LINES, RECORDS, last_entry, module_entries

FIT = RECORDS["fit"]
LAMBDA = RECORDS["lambda"]


def probabilities(series):
    return list(series.index), list(series.values)


def frame_of(n, apply_error=None):
    """A stand-in frame that keeps what fit hands it, its column of n categories."""
    return S.RecordingFrame(["k%d" % i for i in range(n)], apply_error)


@pytest.fixture
def base_fit(monkeypatch):
    """Replaces Transformer.fit by a recorder returning a sentinel."""
    from vorlane.transformer.base import Transformer

    calls = []
    sentinel = object()

    def fake_fit(self, *args, **kwargs):
        calls.append((self, args, kwargs))
        return sentinel

    monkeypatch.setattr(Transformer, "fit", fake_fit)
    return calls, sentinel


def captured_lambda(T, n, name="c"):
    t = T(name, True)
    frame = frame_of(n)
    t.fit(frame)
    ((args, kwargs),) = frame.counts.calls
    assert kwargs == {} and len(args) == 1
    return t, frame, args[0]


# --- the learned distribution -------------------------------------------------


@pytest.mark.parametrize(
    "uniform, expected",
    [(False, [2 / 3, 1 / 3]), (True, [0.5, 0.5])],
    ids=["proportional", "uniform"],
)
def test_learns_categories(T, uniform, expected):
    t = T("c", uniform)
    t.fit(pd.DataFrame({"c": ["a", "a", "b"], "other": [1, 2, 3]}))
    index, values = probabilities(t.categories)
    assert index == ["a", "b"]
    assert values == pytest.approx(expected, rel=0, abs=1e-15)
    assert isinstance(t.categories, pd.Series)


@pytest.mark.parametrize(
    "column, p",
    [(["x", "y", "y", "z", "z", "z"], 0.3333333333333333), ([1, 2, 3], 1.0 / 3.0), (["x", "x"], 1.0)],
    ids=["three", "three-ints", "one"],
)
def test_uniform_probability_is_exact(T, column, p):
    t = T("c", True)
    t.fit(pd.DataFrame({"c": column}))
    assert sorted(t.categories.index) == sorted(set(column))
    assert list(t.categories.values) == [p] * len(set(column))


@pytest.mark.parametrize("missing", [None, np.nan], ids=["None", "NaN"])
@pytest.mark.parametrize(
    "uniform, expected", [(False, {"a": 0.5, "b": 0.25, "nan": 0.25}), (True, {"a": 1 / 3, "b": 1 / 3, "nan": 1 / 3})]
)
def test_missing_values_are_a_category(T, missing, uniform, expected):
    t = T("c", uniform)
    t.fit(pd.DataFrame({"c": ["a", missing, "a", "b"]}))
    learned = {}
    for key, value in t.categories.items():
        learned["nan" if not isinstance(key, str) and pd.isna(key) else key] = value
    assert learned == pytest.approx(expected)


def test_empty_column_uniform_divides_by_zero(T):
    t = T("c", True)
    with pytest.raises(ZeroDivisionError, match="^float division$") as info:
        t.fit(pd.DataFrame({"c": pd.Series([], dtype=object)}))
    assert last_entry(info.value) == (LINES.fit_divide, FIT)
    assert isinstance(t.categories, pd.Series) and len(t.categories) == 0


def test_empty_column_proportional_fits(T, base_fit):
    calls, sentinel = base_fit
    t = T("c")
    df = pd.DataFrame({"c": pd.Series([], dtype=object)})
    assert t.fit(df) is sentinel
    assert len(t.categories) == 0
    assert calls == [(t, (df,), {})]


# --- failures and what they leave in categories -------------------------------


def test_missing_column_on_fresh_instance(T):
    t = T("absent")
    df = pd.DataFrame({"c": [1, 2]})
    with pytest.raises(KeyError) as info:
        t.fit(df)
    # pandas' own error for the key
    with pytest.raises(KeyError) as direct:
        df.loc[:, "absent"]
    assert info.value.args == direct.value.args
    assert last_entry(info.value) == (LINES.fit_select, FIT)
    assert t.categories is None


def test_missing_column_keeps_previous_fit(T):
    t = T("c")
    t.fit(pd.DataFrame({"c": [1, 1, 2]}))
    before = t.categories
    with pytest.raises(KeyError) as info:
        t.fit(pd.DataFrame({"d": [1, 2]}))
    assert last_entry(info.value) == (LINES.fit_select, FIT)
    assert t.categories is before


@pytest.mark.parametrize(
    "flag, uniform",
    [(True, True), (1, True), ("x", True), ([0], True), (False, False), (0, False), ("", False), (None, False), ([], False)],
)
def test_uniform_truth_value(T, flag, uniform):
    t = T("c", flag)
    t.fit(pd.DataFrame({"c": ["a", "a", "b"]}))
    assert list(t.categories.values) == pytest.approx([0.5, 0.5] if uniform else [2 / 3, 1 / 3])
    assert t.uniform is flag


class Unanswerable:
    def __bool__(self):
        raise RuntimeError("no truth")


def test_uniform_truth_test_raising(T):
    t = T("c", Unanswerable())
    with pytest.raises(RuntimeError, match="^no truth$") as info:
        t.fit(pd.DataFrame({"c": ["a", "a", "b"]}))
    assert last_entry(info.value) == (LINES.fit_uniform_test, FIT)
    assert probabilities(t.categories) == (["a", "b"], pytest.approx([2 / 3, 1 / 3]))


def test_returns_what_base_fit_returns(T, base_fit):
    calls, sentinel = base_fit
    t = T("c", True)
    df = pd.DataFrame({"c": ["a", "b"]})
    assert t.fit(df) is sentinel
    assert calls == [(t, (df,), {})]


@pytest.mark.parametrize("uniform, expected", [(False, [2 / 3, 1 / 3]), (True, [0.5, 0.5])])
def test_base_fit_raising(T, monkeypatch, uniform, expected):
    from vorlane.transformer.base import Transformer

    def failing(self, df):
        raise LookupError("base")

    monkeypatch.setattr(Transformer, "fit", failing)
    t = T("c", uniform)
    with pytest.raises(LookupError, match="^base$") as info:
        t.fit(pd.DataFrame({"c": ["a", "a", "b"]}))
    assert last_entry(info.value) == (LINES.fit_base, FIT)
    assert list(t.categories.values) == pytest.approx(expected)


# --- what fit hands to pandas ---------------------------------------------------


@pytest.mark.parametrize("uniform", [False, True])
def test_column_selection_and_counting(T, base_fit, uniform):
    t = T("col", uniform)
    frame = frame_of(2)
    t.fit(frame)
    assert frame.loc.keys == [(slice(None, None, None), "col")]
    ((args, kwargs),) = frame.column.calls
    assert args == ()
    assert list(kwargs.items()) == [("normalize", True), ("sort", True), ("dropna", False)]
    assert all(type(v) is bool for v in kwargs.values())
    if uniform:
        assert t.categories is frame.counts.applied and len(frame.counts.calls) == 1
    else:
        assert t.categories is frame.counts
        assert frame.counts.calls == []


def test_the_lambda(T, base_fit):
    _, _, f = captured_lambda(T, 4)
    first, second, by_keyword = f(1), f("anything"), f(x=None)
    assert type(first) is float and first == 0.25
    assert second == 0.25 and by_keyword == 0.25
    assert first is not second
    assert f.__name__ == "lambda"
    assert f.__qualname__ == "SwappingTransformer.fit.<locals>.<lambda>"
    assert f.__code__ is None and f.__closure__ is None and f.__doc__ is None


def test_kept_lambda_keeps_its_own_p(T, base_fit):
    _, _, third = captured_lambda(T, 3)
    _, _, seventh = captured_lambda(T, 7)
    assert third(0) == 1.0 / 3.0
    assert seventh(0) == 1.0 / 7.0
    assert third(0) == 1.0 / 3.0


def test_apply_raising(T, base_fit):
    calls, _ = base_fit
    t = T("c", True)
    frame = frame_of(3, apply_error=OverflowError("apply"))
    with pytest.raises(OverflowError, match="^apply$") as info:
        t.fit(frame)
    assert last_entry(info.value) == (LINES.fit_apply, FIT)
    assert t.categories is frame.counts
    assert calls == []


# --- one line, two functions: fit's apply step and its lambda -----------------


def test_error_from_lambda_through_apply_collects_both_records(T):
    frame = S.Frame(("a", "b"))
    frame.counts.__class__ = S.CallingBadly
    t = T("c", True)
    with pytest.raises(TypeError, match=r"^lambda\(\) takes exactly 1 positional argument \(2 given\)$") as info:
        t.fit(frame)
    assert module_entries(info.value) == [(LINES.fit_apply, FIT), (LINES.lambda_def, LAMBDA)]


RECORD_ORDER = """
import standins as S
import vorlane.privacy.masking.swapping as swapping
from records import module_entries

def records(call):
    try:
        call()
    except Exception as e:
        return module_entries(e)
    raise SystemExit("no failure")

t = swapping.SwappingTransformer("c", True)
frame = S.Frame(("a", "b"))
t.fit(frame)
f = frame.counts.handed
from_lambda = lambda: records(lambda: f(1, 2))
from_apply = lambda: records(lambda: t.fit(S.RecordingFrame(apply_error=ValueError("apply"))))
order = [from_lambda, from_apply] if LAMBDA_FIRST else [from_apply, from_lambda]
print([step() for step in order + order])
"""


@pytest.mark.parametrize("lambda_first", [True, False], ids=["lambda-first", "fit-first"])
def test_line_43_keeps_each_record_name(lambda_first):
    # A fresh interpreter, so that whichever function fails first is the first to
    # record at that line.
    code = "LAMBDA_FIRST = %r\n" % lambda_first + RECORD_ORDER
    results = eval(run_python(code).stdout)
    lam, fit = [(LINES.lambda_def, LAMBDA)], [(LINES.fit_apply, FIT)]
    assert results == ([lam, fit] if lambda_first else [fit, lam]) * 2


def test_many_fits_reuse_records_safely(T, base_fit):
    kept = []
    for n in range(1, 41):
        t, _, f = captured_lambda(T, n)
        if n % 5 == 0:
            kept.append((n, f))
        assert f(None) == 1.0 / n
    for n in range(1, 30):
        t = T("c", True)
        t.fit(pd.DataFrame({"c": list(range(n))}))
        assert set(t.categories.values) == {1.0 / n}
    for n, f in kept:
        assert f(None) == 1.0 / n
    assert math.isclose(sum(t.categories.values), 1.0)
