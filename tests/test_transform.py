"""SwappingTransformer.transform: redrawing one column in place."""
import builtins
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import standins as S
from conftest import Tripwire, run_python
from records import LINES, RECORDS, last_entry

TRANSFORM = RECORDS["transform"]


@pytest.fixture
def fitted(T):
    t = T("c")
    t.fit(pd.DataFrame({"c": ["a", "a", "b", "c", None]}))
    return t


@pytest.fixture
def df():
    return pd.DataFrame({"c": ["z"] * 50, "o": range(50)})


def fake_numpy():
    """A numpy whose random.choice keeps its calls and draws with the real one."""
    return S.recording_numpy(np.random.choice)


def assert_drawn_from(t, column):
    assert set(column) <= set(t.categories.index)


# --- main path ------------------------------------------------------------------


def test_overwrites_column_in_place(fitted, df):
    other = df["o"].copy()
    result = fitted.transform(df)
    assert result is df
    assert len(df) == 50 and list(df.columns) == ["c", "o"]
    assert "z" not in set(df["c"])
    assert_drawn_from(fitted, df["c"])
    pd.testing.assert_series_equal(df["o"], other)


@pytest.mark.parametrize(
    "call",
    [
        lambda t, df: t.transform(df),
        lambda t, df: t.transform(df=df),
        lambda t, df: t.transform(df, extra=1, more="x"),
        lambda t, df: t.transform(df=df, kwargs={}),
        lambda t, df: type(t).transform(t, df),
        lambda t, df: type(t).transform(self=t, df=df),
    ],
    ids=["positional", "df-keyword", "extra-keywords", "kwargs-keyword", "through-class", "all-keywords"],
)
def test_call_forms_draw_alike(fitted, df, call):
    np.random.seed(7)
    expected = fitted.transform(df.copy())
    np.random.seed(7)
    assert call(fitted, df) is df
    pd.testing.assert_frame_equal(df, expected)


@pytest.mark.parametrize("rows", [0, 1, 6])
def test_choice_arguments(fitted, monkeypatch, swapping, rows):
    fake = fake_numpy()
    monkeypatch.setattr(swapping, "np", fake)
    frame = pd.DataFrame({"c": pd.Series(["z"] * rows, dtype=object)})
    assert fitted.transform(frame) is frame
    ((args, kwargs),) = fake.random.calls
    assert args == ()
    assert list(kwargs) == ["a", "size", "p"]
    assert kwargs["a"] is fitted.categories.index
    assert type(kwargs["size"]) is int and kwargs["size"] == rows
    assert np.array_equal(kwargs["p"], fitted.categories.values)
    assert len(frame) == rows
    assert_drawn_from(fitted, frame["c"])


def test_rebinding_np_takes_effect_at_once(fitted, df, monkeypatch, swapping):
    fitted.transform(df)  # the real numpy first
    fake = fake_numpy()
    monkeypatch.setattr(swapping, "np", fake)
    fitted.transform(df)
    fitted.transform(df)
    assert len(fake.random.calls) == 2
    monkeypatch.undo()
    fitted.transform(df)
    assert len(fake.random.calls) == 2


def test_np_deleted(fitted, df, monkeypatch, swapping):
    monkeypatch.delattr(builtins, "np", raising=False)
    monkeypatch.delattr(swapping, "np")
    before = df.copy()
    with pytest.raises(NameError, match="^name 'np' is not defined$") as info:
        fitted.transform(df)
    assert last_entry(info.value) == (LINES.transform_assign, TRANSFORM)
    pd.testing.assert_frame_equal(df, before)


def test_np_from_builtins(fitted, df, monkeypatch, swapping):
    monkeypatch.delattr(swapping, "np")
    fake = fake_numpy()
    monkeypatch.setattr(builtins, "np", fake, raising=False)
    assert fitted.transform(df) is df
    assert len(fake.random.calls) == 1
    other = fake_numpy()
    monkeypatch.setattr(builtins, "np", other)
    fitted.transform(df)
    assert (len(fake.random.calls), len(other.random.calls)) == (1, 1)


def test_module_np_hides_builtin(fitted, df, monkeypatch, swapping):
    builtin, module = fake_numpy(), fake_numpy()
    monkeypatch.setattr(builtins, "np", builtin, raising=False)
    monkeypatch.setattr(swapping, "np", module)
    fitted.transform(df)
    assert (len(module.random.calls), len(builtin.random.calls)) == (1, 0)


# --- unfitted instances -----------------------------------------------------------


def test_unfitted_asserts_before_touching_np(T, df, monkeypatch, swapping):
    wire = Tripwire()
    monkeypatch.setattr(swapping, "np", wire)
    before = df.copy()
    t = T("c")
    with pytest.raises(AssertionError) as info:
        t.transform(df)
    assert type(info.value) is AssertionError
    assert str(info.value) == "" and info.value.args == ()
    assert last_entry(info.value) == (LINES.transform_assert, TRANSFORM)
    assert wire.reads == []
    pd.testing.assert_frame_equal(df, before)


def test_without_categories_attribute(T, df):
    t = T("c")
    del t.categories
    with pytest.raises(AttributeError, match="categories") as info:
        t.transform(df)
    assert last_entry(info.value) == (LINES.transform_assert, TRANSFORM)


OPTIMIZED = """
import pandas as pd, sys
import vorlane.privacy.masking.swapping as swapping
from records import last_entry
assert sys.flags.optimize

def attempt(t):
    df = pd.DataFrame({"c": ["z", "y"]})
    try:
        t.transform(df)
    except AttributeError as e:
        return [str(e), last_entry(e), list(df["c"])]
    return "no error"

unfitted = swapping.SwappingTransformer("c")
missing = swapping.SwappingTransformer("c")
del missing.categories
print([attempt(unfitted), attempt(missing)])
"""


def test_optimized_interpreter_skips_assertion():
    unfitted, missing = eval(run_python(OPTIMIZED, "-O").stdout)
    at = (LINES.transform_arguments, TRANSFORM)
    assert unfitted[1:] == [at, ["z", "y"]]
    assert "NoneType" in unfitted[0] and "index" in unfitted[0]
    assert missing[1:] == [at, ["z", "y"]]
    assert "categories" in missing[0]


# --- failures after the assertion ---------------------------------------------------


def test_probabilities_rejected_by_numpy(T, df):
    t = T("c")
    t.categories = pd.Series([0.5, 0.6], index=["a", "b"])
    before = df.copy()
    with pytest.raises(ValueError) as info:
        t.transform(df)
    with pytest.raises(ValueError) as direct:
        np.random.choice(a=t.categories.index, size=len(df), p=t.categories.values)
    assert str(info.value) == str(direct.value)
    assert last_entry(info.value) == (LINES.transform_assign, TRANSFORM)
    pd.testing.assert_frame_equal(df, before)


class Refusing:
    def __setitem__(self, key, value):
        self.key = key
        raise IndexError("no assignment")


class FrameWithLoc:
    def __init__(self):
        self.loc = Refusing()

    def __len__(self):
        return 3


class FrameWithoutLength:
    def __len__(self):
        raise OSError("no length")


def test_assignment_failure(fitted):
    frame = FrameWithLoc()
    with pytest.raises(IndexError, match="^no assignment$") as info:
        fitted.transform(frame)
    assert last_entry(info.value) == (LINES.transform_assign, TRANSFORM)
    assert frame.loc.key == (slice(None, None, None), "c")


def test_length_failure(fitted):
    with pytest.raises(OSError, match="^no length$") as info:
        fitted.transform(FrameWithoutLength())
    assert last_entry(info.value) == (LINES.transform_arguments, TRANSFORM)


@pytest.mark.parametrize(
    "categories, missing",
    [
        (SimpleNamespace(values=np.array([1.0])), "index"),
        (SimpleNamespace(index=pd.Index(["a"])), "values"),
    ],
    ids=["no-index", "no-values"],
)
def test_categories_without_parts(T, df, categories, missing):
    t = T("c")
    t.categories = categories
    before = df.copy()
    with pytest.raises(AttributeError, match=missing) as info:
        t.transform(df)
    assert last_entry(info.value) == (LINES.transform_arguments, TRANSFORM)
    pd.testing.assert_frame_equal(df, before)


# --- the drawing ------------------------------------------------------------------


def proportions(column, keys):
    counts = column.value_counts(normalize=True)
    return [counts.get(k, 0.0) for k in keys]


def test_follows_learned_proportions(T):
    t = T("c")
    t.fit(pd.DataFrame({"c": ["a"] * 7 + ["b"] * 2 + ["c"]}))
    np.random.seed(12345)
    frame = t.transform(pd.DataFrame({"c": ["?"] * 100_000}))
    assert proportions(frame["c"], ["a", "b", "c"]) == pytest.approx([0.7, 0.2, 0.1], abs=0.01)


def test_uniform_ignores_skew(T):
    t = T("c", True)
    t.fit(pd.DataFrame({"c": ["a"] * 80 + ["b"] * 15 + ["c"] * 5}))
    np.random.seed(12345)
    frame = t.transform(pd.DataFrame({"c": ["?"] * 100_000}))
    assert proportions(frame["c"], ["a", "b", "c"]) == pytest.approx([1 / 3] * 3, abs=0.01)


def test_equal_seeds_equal_draws(fitted):
    draws = []
    for seed in (3, 3, 4):
        np.random.seed(seed)
        draws.append(list(fitted.transform(pd.DataFrame({"c": ["?"] * 200}))["c"]))
    assert draws[0] == draws[1]
    assert draws[0] != draws[2]


def test_every_call_draws_afresh(fitted):
    np.random.seed(5)
    frame = pd.DataFrame({"c": ["?"] * 200})
    first = list(fitted.transform(frame)["c"])
    second = list(fitted.transform(frame)["c"])
    assert first != second


@pytest.mark.parametrize(
    "column",
    [
        pd.Series(["a", "b", "b", "c"], dtype=object),
        pd.Series(["a", "b", "b", "c"], dtype="string"),
        pd.Series(["a", "b", "b", "c"], dtype="category"),
        pd.Series([3, 1, 1, 2], dtype="int64"),
        pd.Series([True, False, False, True], dtype=bool),
    ],
    ids=["object", "string", "category", "int64", "bool"],
)
def test_dtypes_behave_as_pandas_does(T, column):
    frame = pd.DataFrame({"c": column, "o": range(len(column))})
    t = T("c")
    t.fit(frame.copy())
    expected = frame.copy()
    np.random.seed(99)
    expected.loc[:, "c"] = np.random.choice(a=t.categories.index, size=len(expected), p=t.categories.values)
    np.random.seed(99)
    assert t.transform(frame) is frame
    assert frame["c"].dtype == expected["c"].dtype
    pd.testing.assert_frame_equal(frame, expected)
    assert_drawn_from(t, frame["c"])
