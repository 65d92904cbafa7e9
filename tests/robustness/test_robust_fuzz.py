"""Binding fuzzed: random call shapes against every function object of the module,
the outcome (which values the body got, or the exception, its message and the
module's traceback entries) compared with the model of robust_binding_model.

Call shapes: 0 to 4 positional values; keyword names drawn from the parameter
names and a few others, each as the interned string, an equal string built at run
time, str subclasses (plain, with a hash of their own so that a name can be given
twice, with an == that is always true, returns a non-bool or raises), or a key that
is no str at all; through the function object itself, a bound method, the class
method and the class call. The bodies run on cheap stand-ins, so 100,000 calls take
seconds.
"""
import os
import random
import sys

import pytest

import robust_binding_model as M
import robust_faults as R
import standins as S
from records import LINES, module_entries

CALLS = int(os.environ.get("SWAPPING_FUZZ_CALLS", "100000"))
SEED = int(os.environ.get("SWAPPING_FUZZ_SEED", "20261222"))


# --- keyword names ---------------------------------------------------------------------


class Sub(str):
    pass


class OwnHash(str):
    """Equal to the plain name but hashed apart from it: both can be keys of one
    dictionary, so the call gives the name twice."""

    def __hash__(self):
        return hash(("own", str.__str__(self)))


class EqualToAll(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


class EqualAsNumber(str):
    """== gives 1 or 0 (not a bool): the truth test decides."""

    def __eq__(self, other):
        return int(str.__eq__(self, other))

    __hash__ = str.__hash__


class Undecided:
    def __bool__(self):
        raise RuntimeError("undecided")


class EqualUndecided(str):
    """== gives an object whose truth test raises."""

    def __eq__(self, other):
        return Undecided()

    __hash__ = str.__hash__


class EqualRaising(str):
    def __eq__(self, other):
        raise LookupError("no comparison")

    __hash__ = str.__hash__


TEXTS = ["self", "name", "uniform", "df", "cls", "meta", "x", "kwargs", "other", "", "df ", "Self"]
NON_STR = [1, b"df", None, (1,)]


def built(text):
    return "".join(list(text))


VARIANTS = [
    (sys.intern, 30),
    (built, 10),
    (Sub, 6),
    (OwnHash, 6),
    (EqualToAll, 1),
    (EqualAsNumber, 3),
    (EqualUndecided, 1),
    (EqualRaising, 1),
]


def keyword_name(rng, parameters):
    """A name, most often one of the function's own parameters."""
    if rng.random() < 0.02:
        return rng.choice(NON_STR)
    text = rng.choice(parameters if rng.random() < 0.75 else TEXTS)
    make = rng.choices([v for v, _ in VARIANTS], [w for _, w in VARIANTS])[0]
    return make(text)


def dictionary_key(name):
    """How a key collides in a dictionary: by hash and equality, as the dict sees it."""
    if isinstance(name, OwnHash):
        return ("own", str.__str__(name))
    if isinstance(name, str):
        return ("str", str.__str__(name))
    if isinstance(name, bytes):  # hashed as the str of the same text
        return ("str", name.decode())
    return ("other", repr(name))


# --- values the bodies can run on ------------------------------------------------------


def values_for(T):
    class Dual(T):
        """An instance of the class that is also a frame and fitted: any value
        binding puts anywhere runs the body."""

        def __len__(self):
            return 3

    pool = []
    for i in range(6):
        d = Dual.__new__(Dual)
        d.name = "n%d" % i
        d.uniform = False
        d.frame = S.Frame(("a%d" % i, "b%d" % i))
        d.loc = d.frame.loc
        d.categories = d.frame.counts
        pool.append(d)
    return Dual, pool


class Maker:
    """`cls` and `meta` of from_meta at once: callable, and has a name."""

    def __init__(self, i):
        self.name = "m%d" % i

    def __call__(self, name):
        return ("made", self, name)


class Draw(S.Random):
    def choice(self, a, size, p):
        return a


# --- the harness -----------------------------------------------------------------------

NEW = object()  # the instance a class call makes


def module_lines(exc):
    return [line for line, _ in module_entries(exc)]


class Fuzz:
    def __init__(self, swapping, rng):
        self.m = swapping
        self.T = swapping.SwappingTransformer
        self.rng = rng
        self.Dual, self.duals = values_for(self.T)
        self.makers = [Maker(i) for i in range(4)]
        frame = S.Frame(("a", "b", "c", "d"))
        self.T("c", True).fit(frame)
        self.lam = frame.counts.handed
        fns = vars(self.T)
        self.functions = {
            "__init__": fns["__init__"], "fit": fns["fit"], "transform": fns["transform"],
            "inverse_transform": fns["inverse_transform"], "from_meta": fns["from_meta"].__func__,
            "lambda": self.lam,
        }
        self.names_bytes = [b"c", Sub("c")]
        self.calls = 0
        self.by_outcome = {}

    # The forms a call takes: (function name, callable, values prepended by the form).
    def form(self):
        kind = self.rng.choice(["function", "function", "bound", "class call", "class method", "lambda"])
        if kind == "lambda":
            return "lambda", self.lam, []
        if kind == "class call":
            return "__init__", self.T, [NEW]
        if kind == "class method":
            return "from_meta", self.T.from_meta, [self.T]
        name = self.rng.choice(["__init__", "fit", "transform", "inverse_transform", "from_meta"])
        if kind == "bound" and name != "from_meta":
            d = self.rng.choice(self.duals)
            return name, getattr(d, name), [d]
        return name, self.functions[name], []

    def value(self, name):
        rng = self.rng
        if name == "from_meta":
            return rng.choice(self.makers)
        if name == "__init__" and rng.random() < 0.5:
            return rng.choice(["c", "d", None, True, 0] + self.names_bytes)
        return rng.choice(self.duals)

    def reset(self):
        for i, d in enumerate(self.duals):
            d.name = "n%d" % i
            d.uniform = False
            d.categories = d.frame.counts
            d.frame.loc.stored = d.frame.loc.stored_key = S.UNSET

    # --- the model's expectation ---

    def expect(self, name, prepended, args, keywords):
        s = M.SIGNATURES[name]
        try:
            slots, _ = M.bind_call(s, prepended + args, keywords)
        except M.Refused as r:
            return ("raises", type(r.error).__name__, str(r.error), [s.line] if r.entry else [])
        return self.expect_body(name, slots)

    def expect_body(self, name, slots):
        if name == "__init__":
            self_, key, uniform = slots
            if key is not None and type(key) is not str:
                return ("raises", "TypeError", "Argument 'name' has incorrect type (expected str, got %s)"
                        % type(key).__name__, [])
            if self_ is NEW:
                return ("ok", "init", "new", key, uniform)
            if not isinstance(self_, self.T):
                # What super() and the base class make of a value that is not an
                # instance is the interpreter's business: ask it.
                try:
                    # Two statements: from 3.12 the compiler turns `super(C, o).attr`
                    # into an instruction of its own, stricter than calling super.
                    proxy = super(self.T, self_)
                    proxy.__init__(name=key)
                except Exception as e:
                    return ("raises", type(e).__name__, str(e), [LINES.init_super])
                raise AssertionError("the base initialiser accepted %r" % (self_,))
            return ("ok", "init", id(self_), key, uniform)
        if name == "fit":
            return ("ok", "fit", id(slots[0]), id(slots[1]))
        if name == "transform":
            return ("ok", "transform", id(slots[1]), slots[0].name)
        if name == "inverse_transform":
            return ("raises", "NonInvertibleTransformError", "", [LINES.inverse_raise])
        if name == "from_meta":
            cls, meta = slots
            if cls is self.T:
                return ("ok", "constructed", meta.name)
            return ("ok", "made", id(cls), meta.name)
        return ("ok", "lambda", 0.25)

    # --- what the module does ---

    def observe(self, name, function, prepended, args, keywords):
        try:
            result = function(*args, **keywords)
        except Exception as e:
            return ("raises", type(e).__name__, str(e), module_lines(e))
        if name == "__init__":
            if function is self.T:
                return ("ok", "init", "new", result.name, result.uniform)
            self_ = prepended[0] if prepended else None
            if self_ is None:  # called on the function: find which value was initialised
                touched = [d for d in self.duals if d.categories is None]
                assert len(touched) == 1, touched
                self_ = touched[0]
            assert result is None and self_.categories is None
            return ("ok", "init", id(self_), self_.name, self_.uniform)
        if name == "fit":
            self_, df = result
            assert self_.categories is df.frame.counts
            return ("ok", "fit", id(self_), id(df))
        if name == "transform":
            key = result.frame.loc.stored_key
            assert result.frame.loc.stored is not S.UNSET
            return ("ok", "transform", id(result), key[1])
        if name == "from_meta":
            if isinstance(result, self.T):
                return ("ok", "constructed", result.name)
            return ("ok", "made", id(result[1]), result[2])
        return ("ok", "lambda", result)

    def one(self):
        rng = self.rng
        name, function, prepended = self.form()
        parameters = M.SIGNATURES[name].parameters
        count = len(parameters) - len(prepended)
        args = [self.value(name) for _ in range(max(0, rng.randint(-1, count + 1)))]
        keywords, seen = {}, set()
        for _ in range(rng.choice([0, 1, 1, 2, 2, 3])):
            key = keyword_name(rng, parameters)
            names = [key]
            if isinstance(key, str) and rng.random() < 0.1:
                names.append(OwnHash(key))  # the same name twice
            for key in names:
                if dictionary_key(key) not in seen:
                    seen.add(dictionary_key(key))
                    keywords[key] = self.value(name)
        expected = self.expect(name, prepended, args, keywords)
        observed = self.observe(name, function, prepended, args, keywords)
        self.reset()
        self.calls += 1
        kind = outcome_kind(expected)
        self.by_outcome[kind] = self.by_outcome.get(kind, 0) + 1
        if observed != expected:
            return "call %s(%r, %r) with %s: expected %r, got %r" % (
                name, prepended, args, {repr(k) + ":" + type(k).__name__: v for k, v in keywords.items()},
                expected, observed)
        return None


TYPE_ERRORS = [
    ("positional argument", "count"),
    ("multiple values", "multiple values"),
    ("unexpected keyword", "unexpected keyword"),
    ("keywords must be strings", "non-str keyword"),
    ("incorrect type", "type test"),
    ("super", "super"),
]


def outcome_kind(outcome):
    if outcome[0] == "ok":
        return "bound"
    if outcome[1] == "TypeError":
        for text, kind in TYPE_ERRORS:
            if text in outcome[2]:
                return kind
    return outcome[1]


@pytest.fixture
def fuzz(swapping, monkeypatch):
    from vorlane.transformer.base import Transformer

    monkeypatch.setattr(Transformer, "fit", lambda self, df: (self, df))
    np = S.fake_numpy()
    np.random.__class__ = Draw
    monkeypatch.setattr(swapping, "np", np)
    return Fuzz(swapping, random.Random(SEED))


def test_binding_agrees_with_the_model(fuzz):
    mismatches = []
    for _ in range(CALLS):
        problem = fuzz.one()
        if problem:
            mismatches.append(problem)
            if len(mismatches) >= 10:
                break
    R.report({"kind": "fuzz", "calls": fuzz.calls, "seed": SEED, "outcomes": fuzz.by_outcome})
    assert not mismatches, "\n".join(mismatches)
    assert fuzz.calls == CALLS
    # The calls reached every kind of outcome, not only the easy ones.
    kinds = {"bound", "RuntimeError", "LookupError", "NonInvertibleTransformError"} | {k for _, k in TYPE_ERRORS}
    assert kinds <= set(fuzz.by_outcome), fuzz.by_outcome


def test_the_model_tells_a_wrong_binding_apart(fuzz, monkeypatch):
    # The comparison can fail: a model that binds keywords by position gets caught.
    real = M.bind

    def swapped(s, args, names, values):
        slots, extra = real(s, args, names, values)
        if s.name in ("fit", "transform") and names:
            slots[0], slots[1] = slots[1], slots[0]
        return slots, extra

    monkeypatch.setattr(M, "bind", swapped)
    problems = [p for p in (fuzz.one() for _ in range(2000)) if p]
    assert problems
