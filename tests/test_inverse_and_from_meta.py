"""inverse_transform (always refuses) and the class method from_meta."""
import builtins
from types import SimpleNamespace

import pandas as pd
import pytest

from conftest import Tripwire
from records import LINES, RECORDS, last_entry, module_entries

INVERSE = RECORDS["inverse_transform"]
FROM_META = RECORDS["from_meta"]


@pytest.fixture
def NonInvertible():
    from vorlane.transformer.exceptions import NonInvertibleTransformError

    return NonInvertibleTransformError


def fitted(T):
    t = T("c")
    t.fit(pd.DataFrame({"c": ["a", "b"]}))
    return t


# --- inverse_transform ---------------------------------------------------------


@pytest.mark.parametrize("state", [lambda T: T("c"), fitted], ids=["unfitted", "fitted"])
@pytest.mark.parametrize(
    "call",
    [
        lambda t, df: t.inverse_transform(df),
        lambda t, df: t.inverse_transform(df=df),
        lambda t, df: t.inverse_transform(df, extra=1, kwargs=2),
        lambda t, df: type(t).inverse_transform(t, df),
    ],
    ids=["positional", "keyword", "extra-keywords", "through-class"],
)
def test_inverse_transform_refuses(T, NonInvertible, state, call):
    t = state(T)
    categories = t.categories
    df = Tripwire()
    with pytest.raises(NonInvertible) as info:
        call(t, df)
    assert type(info.value) is NonInvertible and info.value.args == ()
    assert module_entries(info.value) == [(LINES.inverse_raise, INVERSE)]
    assert df.reads == []
    assert t.categories is categories


def test_each_refusal_is_a_new_instance(T, NonInvertible):
    t = T("c")
    with pytest.raises(NonInvertible) as first:
        t.inverse_transform(None)
    with pytest.raises(NonInvertible) as second:
        t.inverse_transform(None)
    assert first.value is not second.value


class Other(Exception):
    pass


class ReturnsNonException(Exception):
    def __new__(cls, *args):
        return 5


def test_rebound_to_another_class(T, swapping, monkeypatch):
    monkeypatch.setattr(swapping, "NonInvertibleTransformError", Other)
    with pytest.raises(Other) as info:
        T("c").inverse_transform(None)
    assert type(info.value) is Other and info.value.args == ()
    assert last_entry(info.value) == (LINES.inverse_raise, INVERSE)


def test_rebound_to_an_instance(T, swapping, monkeypatch):
    instance = Other("kept", 1)
    monkeypatch.setattr(swapping, "NonInvertibleTransformError", instance)
    with pytest.raises(Other) as info:
        T("c").inverse_transform(None)
    assert info.value is instance and instance.args == ("kept", 1)
    assert last_entry(info.value) == (LINES.inverse_raise, INVERSE)


@pytest.mark.parametrize(
    "bound, message",
    [
        (
            ReturnsNonException,
            "calling %r should have returned an instance of BaseException, not %r" % (ReturnsNonException, int),
        ),
        (7, "raise: exception class must be a subclass of BaseException"),
        (str, "raise: exception class must be a subclass of BaseException"),
    ],
    ids=["class-returning-int", "int", "non-exception-class"],
)
def test_rebound_to_something_unraisable(T, swapping, monkeypatch, bound, message):
    monkeypatch.setattr(swapping, "NonInvertibleTransformError", bound)
    with pytest.raises(TypeError) as info:
        T("c").inverse_transform(None)
    assert str(info.value) == message
    assert last_entry(info.value) == (LINES.inverse_raise, INVERSE)


def test_deleted(T, swapping, monkeypatch):
    monkeypatch.delattr(builtins, "NonInvertibleTransformError", raising=False)
    monkeypatch.delattr(swapping, "NonInvertibleTransformError")
    with pytest.raises(NameError, match="^name 'NonInvertibleTransformError' is not defined$") as info:
        T("c").inverse_transform(None)
    assert last_entry(info.value) == (LINES.inverse_raise, INVERSE)


def test_deleted_falls_back_to_builtins_each_call(T, swapping, monkeypatch):
    class First(Exception):
        pass

    class Second(Exception):
        pass

    monkeypatch.delattr(swapping, "NonInvertibleTransformError")
    t = T("c")
    for raised in (First, Second, First):
        monkeypatch.setattr(builtins, "NonInvertibleTransformError", raised, raising=False)
        with pytest.raises(Exception) as info:
            t.inverse_transform(None)
        assert type(info.value) is raised
        assert last_entry(info.value) == (LINES.inverse_raise, INVERSE)


# --- from_meta ------------------------------------------------------------------------


@pytest.fixture(scope="module")
def Subclass(T):
    return type("Subclass", (T,), {})


def nominal(name):
    from vorlane.metadata import Nominal

    return Nominal(name)


@pytest.mark.parametrize(
    "owner, expected",
    [
        (lambda T, S: T, lambda T, S: T),
        (lambda T, S: S, lambda T, S: S),
        (lambda T, S: T("other", True), lambda T, S: T),
        (lambda T, S: S("other"), lambda T, S: S),
    ],
    ids=["class", "subclass", "instance", "subclass-instance"],
)
@pytest.mark.parametrize("make_meta", [nominal, lambda n: SimpleNamespace(name=n)], ids=["Nominal", "any-object"])
def test_from_meta(T, Subclass, owner, expected, make_meta):
    t = owner(T, Subclass).from_meta(make_meta("colour"))
    assert type(t) is expected(T, Subclass)
    assert (t.name, t.uniform, t.categories) == ("colour", False, None)
    assert t.uniform is False


def test_from_meta_result_fits_and_transforms(T):
    t = T.from_meta(nominal("c"))
    df = pd.DataFrame({"c": ["a", "b", "b"]})
    t.fit(df)
    assert list(t.categories.index) == ["b", "a"]
    assert set(t.transform(df)["c"]) <= {"a", "b"}


def test_from_meta_name_of_wrong_type(T):
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got int\)$") as info:
        T.from_meta(SimpleNamespace(name=5))
    assert module_entries(info.value) == [(LINES.from_meta_body, FROM_META)]


def test_from_meta_without_name(T):
    with pytest.raises(AttributeError, match="name") as info:
        T.from_meta(object())
    assert module_entries(info.value) == [(LINES.from_meta_body, FROM_META)]
