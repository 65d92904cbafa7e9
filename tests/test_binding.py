"""Argument binding of every function object: messages, counts, keyword matching and
the traceback entry a binding failure leaves."""
import functools
import sys
from types import SimpleNamespace

import pandas as pd
import pytest

from conftest import make_lambda
from records import DEFINED_AT, LINES, RECORDS, module_entries


def built(text):
    """An equal but distinct (not interned) copy of `text`."""
    copy = "".join(list(text))
    assert copy == text and copy is not sys.intern(text)
    return copy


class Sub(str):
    pass


@pytest.fixture
def df():
    return pd.DataFrame({"c": ["a", "a", "b"]})


@pytest.fixture
def c(T, df):
    from vorlane.metadata import Nominal

    fitted = T("c")
    fitted.fit(pd.DataFrame({"c": ["x", "y"]}))
    return SimpleNamespace(T=T, t=T("c"), fitted=fitted, df=df, meta=SimpleNamespace(name="m"),
                           lam=make_lambda(T, 2), Nominal=Nominal)


def count(function, word, number, given):
    plural = "" if number == 1 else "s"
    return "%s() takes %s %d positional argument%s (%d given)" % (function, word, number, plural, given)


def multiple(function, keyword):
    return "%s() got multiple values for keyword argument '%s'" % (function, keyword)


def unexpected(function, keyword):
    return "%s() got an unexpected keyword argument '%s'" % (function, keyword)


FAILURES = [
    # __init__ through the class (the class call supplies self)
    ("init-class-none", lambda c: c.T(), "__init__", count("__init__", "at least", 2, 1)),
    ("init-class-four", lambda c: c.T("c", False, 3), "__init__", count("__init__", "at most", 3, 4)),
    ("init-class-only-uniform", lambda c: c.T(uniform=True), "__init__", count("__init__", "at least", 2, 1)),
    ("init-class-four-and-keyword", lambda c: c.T("c", 1, 2, zz=1), "__init__", count("__init__", "at most", 3, 4)),
    ("init-class-stray-keyword", lambda c: c.T(zz=1), "__init__", count("__init__", "at least", 2, 1)),
    ("init-class-name-twice", lambda c: c.T("c", name="d"), "__init__", multiple("__init__", "name")),
    ("init-class-uniform-twice", lambda c: c.T("c", True, uniform=False), "__init__", multiple("__init__", "uniform")),
    ("init-class-unexpected", lambda c: c.T("c", df=1), "__init__", unexpected("__init__", "df")),
    ("init-class-kwargs-refused", lambda c: c.T("c", kwargs=1), "__init__", unexpected("__init__", "kwargs")),
    # binding comes before the type test of the column key
    ("init-class-bytes-unexpected", lambda c: c.T(b"c", zz=1), "__init__", unexpected("__init__", "zz")),
    ("init-class-str-subclass-four", lambda c: c.T(Sub("c"), 1, 2), "__init__", count("__init__", "at most", 3, 4)),
    # __init__ read from the class: self is an ordinary parameter
    ("init-none", lambda c: c.T.__init__(), "__init__", count("__init__", "at least", 2, 0)),
    ("init-only-self", lambda c: c.T.__init__(c.t), "__init__", count("__init__", "at least", 2, 1)),
    ("init-no-self", lambda c: c.T.__init__(name="c", uniform=1), "__init__", count("__init__", "at least", 2, 0)),
    ("init-self-keyword-no-name", lambda c: c.T.__init__(uniform=1, self=c.t), "__init__",
     count("__init__", "at least", 2, 1)),
    ("init-self-twice", lambda c: c.T.__init__(c.t, "c", self=c.t), "__init__", multiple("__init__", "self")),
    # fit
    ("fit-none", lambda c: c.t.fit(), "fit", count("fit", "exactly", 2, 1)),
    ("fit-three", lambda c: c.t.fit(c.df, c.df), "fit", count("fit", "exactly", 2, 3)),
    ("fit-stray-keyword", lambda c: c.t.fit(zz=1), "fit", count("fit", "exactly", 2, 1)),
    ("fit-class-only-df", lambda c: c.T.fit(df=c.df), "fit", count("fit", "exactly", 2, 0)),
    ("fit-df-twice", lambda c: c.t.fit(c.df, df=c.df), "fit", multiple("fit", "df")),
    ("fit-self-twice", lambda c: c.T.fit(c.t, c.df, self=c.t), "fit", multiple("fit", "self")),
    ("fit-unexpected", lambda c: c.t.fit(c.df, zz=1), "fit", unexpected("fit", "zz")),
    ("fit-unexpected-str-subclass", lambda c: c.t.fit(c.df, **{Sub("zz"): 1}), "fit", unexpected("fit", "zz")),
    # transform
    ("transform-none", lambda c: c.t.transform(), "transform", count("transform", "exactly", 2, 1)),
    ("transform-three", lambda c: c.t.transform(1, 2), "transform", count("transform", "exactly", 2, 3)),
    ("transform-three-and-keyword", lambda c: c.T.transform(1, 2, 3, df=1), "transform",
     count("transform", "exactly", 2, 3)),
    ("transform-class-only-df", lambda c: c.T.transform(df=c.df), "transform", count("transform", "exactly", 2, 0)),
    ("transform-only-extras", lambda c: c.t.transform(kwargs=1), "transform", count("transform", "exactly", 2, 1)),
    ("transform-self-twice", lambda c: c.fitted.transform(c.df, self=c.t), "transform", multiple("transform", "self")),
    ("transform-self-twice-same", lambda c: c.fitted.transform(c.df, self=c.fitted), "transform",
     multiple("transform", "self")),
    ("transform-df-twice", lambda c: c.fitted.transform(c.df, df=c.df), "transform", multiple("transform", "df")),
    # inverse_transform
    ("inverse-none", lambda c: c.t.inverse_transform(), "inverse_transform",
     count("inverse_transform", "exactly", 2, 1)),
    ("inverse-class-only-df", lambda c: c.T.inverse_transform(df=c.df, x=1), "inverse_transform",
     count("inverse_transform", "exactly", 2, 0)),
    ("inverse-self-twice", lambda c: c.t.inverse_transform(c.df, self=c.t), "inverse_transform",
     multiple("inverse_transform", "self")),
    # from_meta (the class method supplies cls)
    ("from-meta-none", lambda c: c.T.from_meta(), "from_meta", count("from_meta", "exactly", 2, 1)),
    ("from-meta-instance-none", lambda c: c.t.from_meta(), "from_meta", count("from_meta", "exactly", 2, 1)),
    ("from-meta-three", lambda c: c.T.from_meta(c.meta, c.meta), "from_meta", count("from_meta", "exactly", 2, 3)),
    ("from-meta-stray-keyword", lambda c: c.T.from_meta(name="c"), "from_meta", count("from_meta", "exactly", 2, 1)),
    ("from-meta-unexpected", lambda c: c.T.from_meta(c.meta, name="c"), "from_meta", unexpected("from_meta", "name")),
    ("from-meta-cls-twice", lambda c: c.T.from_meta(c.meta, cls=c.T), "from_meta", multiple("from_meta", "cls")),
    ("from-meta-nominal-unexpected", lambda c: c.T.from_meta(c.Nominal("c"), name="c"), "from_meta",
     unexpected("from_meta", "name")),
    ("from-meta-meta-twice", lambda c: c.T.from_meta(c.Nominal("c"), meta=c.Nominal("c")), "from_meta",
     multiple("from_meta", "meta")),
    # fit's lambda
    ("lambda-none", lambda c: c.lam(), "lambda", count("lambda", "exactly", 1, 0)),
    ("lambda-two", lambda c: c.lam(1, 2), "lambda", count("lambda", "exactly", 1, 2)),
    ("lambda-stray-keyword", lambda c: c.lam(y=1), "lambda", count("lambda", "exactly", 1, 0)),
    ("lambda-x-twice", lambda c: c.lam(1, x=2), "lambda", multiple("lambda", "x")),
    ("lambda-unexpected", lambda c: c.lam(1, y=2), "lambda", unexpected("lambda", "y")),
]


@pytest.mark.parametrize("call, function, message", [case[1:] for case in FAILURES],
                         ids=[case[0] for case in FAILURES])
def test_binding_failure(c, call, function, message):
    before = c.df.copy()
    for _ in range(2):  # the repeat reuses what the first failure made
        with pytest.raises(TypeError) as info:
            call(c)
        assert str(info.value) == message
        assert module_entries(info.value) == [(DEFINED_AT[function], RECORDS[function])]
    # Nothing of a refused call ran: the instances and the frame keep their state.
    assert c.t.categories is None and c.t.name == "c"
    pd.testing.assert_frame_equal(c.df, before)


U = object()  # a uniform flag that only identity can match


def init_check(name, uniform):
    def check(c, instance):
        assert instance.name == name and instance.uniform is uniform and instance.categories is None

    return check


def rerun_init(c, **kwargs):
    assert c.T.__init__(**kwargs) is None
    return c.t


def fit_check(c, result):
    assert result is c.t
    assert list(c.t.categories.index) == ["a", "b"]


def transform_check(c, result):
    assert result is c.df
    assert set(c.df["c"]) <= {"x", "y"}


def from_meta_check(c, result):
    assert type(result) is c.T and result.name == "m" and result.uniform is False


def lambda_check(c, result):
    assert type(result) is float and result == 0.5


BINDS = [
    ("init-positional", lambda c: c.T("c"), init_check("c", False)),
    ("init-name-keyword", lambda c: c.T(name="c"), init_check("c", False)),
    ("init-positional-uniform", lambda c: c.T("c", U), init_check("c", U)),
    ("init-uniform-keyword", lambda c: c.T("c", uniform=U), init_check("c", U)),
    ("init-keywords", lambda c: c.T(name="c", uniform=U), init_check("c", U)),
    ("init-keywords-reversed", lambda c: c.T(uniform=U, name="c"), init_check("c", U)),
    ("init-self-keyword", lambda c: rerun_init(c, self=c.t, name="d", uniform=U), init_check("d", U)),
    ("init-built-keywords", lambda c: c.T(**{built("name"): "c", built("uniform"): U}), init_check("c", U)),
    ("init-built-self", lambda c: rerun_init(c, **{built("self"): c.t, built("name"): "d"}), init_check("d", False)),
    ("init-str-subclass-keywords", lambda c: c.T(**{Sub("name"): "c", Sub("uniform"): U}), init_check("c", U)),
    ("fit-positional", lambda c: c.t.fit(c.df), fit_check),
    ("fit-keyword", lambda c: c.t.fit(df=c.df), fit_check),
    ("fit-class-positional", lambda c: c.T.fit(c.t, c.df), fit_check),
    ("fit-class-keywords", lambda c: c.T.fit(df=c.df, self=c.t), fit_check),
    ("fit-built-keyword", lambda c: c.t.fit(**{built("df"): c.df}), fit_check),
    ("fit-built-keywords", lambda c: c.T.fit(**{built("self"): c.t, built("df"): c.df}), fit_check),
    ("fit-str-subclass-keyword", lambda c: c.t.fit(**{Sub("df"): c.df}), fit_check),
    ("transform-extras", lambda c: c.fitted.transform(c.df, kwargs=1, other=2), transform_check),
    ("transform-df-keyword-and-kwargs", lambda c: c.fitted.transform(df=c.df, kwargs={}), transform_check),
    ("transform-class-keywords", lambda c: c.T.transform(self=c.fitted, df=c.df, x=None), transform_check),
    ("transform-built-keywords", lambda c: c.fitted.transform(**{built("df"): c.df, built("kwargs"): 0}),
     transform_check),
    ("transform-str-subclass-extra", lambda c: c.fitted.transform(c.df, **{Sub("kwargs"): 0}), transform_check),
    ("from-meta-keyword", lambda c: c.T.from_meta(meta=c.meta), from_meta_check),
    ("from-meta-instance-built-keyword", lambda c: c.t.from_meta(**{built("meta"): c.meta}), from_meta_check),
    ("from-meta-str-subclass-keyword", lambda c: c.T.from_meta(**{Sub("meta"): c.meta}), from_meta_check),
    ("lambda-positional", lambda c: c.lam(1), lambda_check),
    ("lambda-keyword", lambda c: c.lam(x=1), lambda_check),
    ("lambda-str-subclass-keyword", lambda c: c.lam(**{Sub("x"): 1}), lambda_check),
]


@pytest.mark.parametrize("call, check", [case[1:] for case in BINDS], ids=[case[0] for case in BINDS])
def test_binds(c, call, check):
    check(c, call(c))


@pytest.mark.parametrize("call", [
    lambda c: c.t.inverse_transform(c.df, kwargs=1, other=2),
    lambda c: c.T.inverse_transform(df=c.df, self=c.t, kwargs=0),
    lambda c: c.t.inverse_transform(**{built("df"): c.df, Sub("kwargs"): 0}),
], ids=["extras", "class-keywords", "built-and-subclass"])
def test_inverse_transform_collects_extra_keywords(swapping, c, call):
    # Binding succeeds, so the body's refusal is what comes out.
    with pytest.raises(swapping.NonInvertibleTransformError) as info:
        call(c)
    assert module_entries(info.value) == [(LINES.inverse_raise, RECORDS["inverse_transform"])]


NON_STRING_KEYWORDS = [
    ("init", lambda c: c.T.__init__, lambda c: (c.t, "other")),
    ("fit", lambda c: c.T.fit, lambda c: (c.t, c.df)),
    ("transform", lambda c: c.T.transform, lambda c: (c.fitted, c.df)),
    ("inverse-transform", lambda c: c.T.inverse_transform, lambda c: (c.t, c.df)),
    ("from-meta", lambda c: c.T.__dict__["from_meta"].__func__, lambda c: (c.T, c.meta)),
    ("lambda", lambda c: c.lam, lambda c: (1,)),
]


@pytest.mark.parametrize("through_slot", [False, True], ids=["call", "tp-call"])
@pytest.mark.parametrize("function, args", [case[1:] for case in NON_STRING_KEYWORDS],
                         ids=[case[0] for case in NON_STRING_KEYWORDS])
def test_non_string_keyword_refused_before_binding(c, function, args, through_slot):
    # "kwargs" would be collected by transform; the non-str key refuses the whole call
    # before any binding. Calling through type(f).__call__ reaches the module's own
    # conversion on every version (3.9+ reject plain calls in the interpreter).
    f = function(c)
    target = functools.partial(type(f).__call__, f) if through_slot else f
    before = list(c.df["c"])
    with pytest.raises(TypeError) as info:
        target(*args(c), **{"kwargs": 0, 1: 2})
    assert str(info.value) == "keywords must be strings"
    assert module_entries(info.value) == []
    assert c.t.name == "c" and c.t.categories is None and list(c.df["c"]) == before


def test_class_call_with_non_string_keyword(c):
    with pytest.raises(TypeError) as info:
        c.T("c", **{1: 2})
    assert str(info.value) == "keywords must be strings"
    assert module_entries(info.value) == []


class Touchy(str):
    """Equal in content to the plain string, with a different hash; any rich
    comparison fails."""

    def __eq__(self, other):
        raise RuntimeError("compared")

    def __hash__(self):
        return str.__hash__(self) ^ 1


@pytest.mark.parametrize("touchy_first", [True, False], ids=["touchy-first", "identical-first"])
def test_identical_keyword_found_before_equal_one(c, touchy_first):
    # The parameter's own interned name is found by identity before the equal string
    # standing earlier is compared; the remaining keywords are then bound again in
    # order by content, so the later one's value stays.
    other = pd.DataFrame({"c": ["q"]})
    identical = sys.intern("df")
    pairs = [(Touchy("df"), other), (identical, c.df)]
    if not touchy_first:
        pairs.reverse()
    assert c.t.fit(**dict(pairs)) is c.t
    assert list(c.t.categories.index) == (["a", "b"] if touchy_first else ["q"])


class Oracle(str):
    """A keyword name whose equality with anything is whatever `answer` says."""

    answer = None

    def __eq__(self, other):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer

    __hash__ = str.__hash__


class BadTruth:
    def __bool__(self):
        raise LookupError("no truth")


@pytest.mark.parametrize("answer, outcome", [
    (True, "binds"),
    (1, "binds"),
    (False, "missing"),
    (None, "missing"),
    (0, "missing"),
    (RuntimeError("eq failed"), RuntimeError),
    (BadTruth(), LookupError),
], ids=["True", "one", "False", "None", "zero", "eq-raises", "truth-raises"])
def test_keyword_of_str_subclass_matched_by_rich_comparison(c, answer, outcome):
    name = type("Named", (Oracle,), {"answer": answer})("zz")
    if outcome == "binds":
        assert c.t.fit(**{name: c.df}) is c.t
        assert list(c.t.categories.index) == ["a", "b"]
        return
    expected = TypeError if outcome == "missing" else outcome
    with pytest.raises(expected) as info:
        c.t.fit(**{name: c.df})
    if outcome == "missing":
        assert str(info.value) == count("fit", "exactly", 2, 1)
    elif isinstance(answer, Exception):
        assert info.value is answer
    else:
        assert str(info.value) == "no truth"
    assert module_entries(info.value) == [(LINES.fit_def, RECORDS["fit"])]
    assert c.t.categories is None


FIT_PATHS = {
    "class-function": lambda T, t: functools.partial(T.fit, t),
    "bound-method": lambda T, t: t.fit,
    "partial-of-bound": lambda T, t: functools.partial(t.fit),
    "get": lambda T, t: T.fit.__get__(t),
    "get-with-class": lambda T, t: T.fit.__get__(t, T),
    "getattr": lambda T, t: getattr(t, "fit"),
    "tp-call": lambda T, t: functools.partial(type(T.fit).__call__, T.fit, t),
}

FIT_CALLS = [
    ("positional", lambda df: ((df,), {}), None),
    ("keyword", lambda df: ((), {"df": df}), None),
    ("none", lambda df: ((), {}), count("fit", "exactly", 2, 1)),
    ("three", lambda df: ((df, df), {}), count("fit", "exactly", 2, 3)),
    ("stray-keyword", lambda df: ((), {"zz": 1}), count("fit", "exactly", 2, 1)),
    ("df-twice", lambda df: ((df,), {"df": df}), multiple("fit", "df")),
    ("self-twice", lambda df: ((df,), {"self": df}), multiple("fit", "self")),
    ("unexpected", lambda df: ((df,), {"zz": 1}), unexpected("fit", "zz")),
]


@pytest.mark.parametrize("arguments, message", [case[1:] for case in FIT_CALLS], ids=[case[0] for case in FIT_CALLS])
@pytest.mark.parametrize("path", list(FIT_PATHS))
def test_call_paths_agree(c, path, arguments, message):
    f = FIT_PATHS[path](c.T, c.t)
    args, kwargs = arguments(c.df)
    if message is None:
        assert f(*args, **kwargs) is c.t
        assert list(c.t.categories.index) == ["a", "b"]
        return
    with pytest.raises(TypeError) as info:
        f(*args, **kwargs)
    assert str(info.value) == message
    assert module_entries(info.value) == [(LINES.fit_def, RECORDS["fit"])]
    assert c.t.categories is None
