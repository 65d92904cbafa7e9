"""Creation of SwappingTransformer at start-up: bases, metaclass, namespace, and the
failures of each step. Anything that needs another Transformer runs in a fresh
interpreter with `vorlane.transformer.base` replaced before the module is imported."""
import functools

import pytest

from conftest import run_with_base
from records import DEFINED_AT, INIT_RECORD, LINES, MODULE, RECORDS

METHOD_KEYS = ["__init__", "fit", "transform", "inverse_transform", "from_meta"]
# The module's traceback entries of a start-up that fails at the class statement.
AT_CLASS_STATEMENT = [[LINES.class_statement, INIT_RECORD]]


def test_class_facts(swapping, T):
    from vorlane.transformer.base import Transformer

    assert T.__bases__ == (Transformer,)
    assert T.__mro__ == (T,) + Transformer.__mro__
    assert type(T) is type(Transformer)
    assert T.__module__ == MODULE
    assert T.__qualname__ == T.__name__ == "SwappingTransformer"
    assert swapping.SwappingTransformer is T
    assert swapping.Transformer is Transformer
    # Nothing beyond the class statement's own entries; no __orig_bases__ since the
    # base is a class. (copyreg caches __slotnames__ in any class once one of its
    # instances is pickled, as the pipeline's tests do in this process.)
    assert [key for key in vars(T) if key != "__slotnames__"] == (
        ["__module__", "__doc__"] + METHOD_KEYS)


# A Transformer whose metaclass prepares a dict subclass recording every store.
PREPARED = """
seen = {}

class Recorder(dict):
    def __init__(self):
        super().__init__()
        self.keys = []

    def __setitem__(self, key, value):
        self.keys.append(key)
        super().__setitem__(key, value)

class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases, **kwargs):
        namespace = Recorder()
        namespace["__preset__"] = 1
        if name == "SwappingTransformer":
            seen["prepare"] = (name, bases, kwargs)
        return namespace

    def __new__(mcls, name, bases, namespace, **kwargs):
        if name == "SwappingTransformer":
            seen["new"] = (name, bases, namespace, kwargs)
        return super().__new__(mcls, name, bases, namespace)

class Transformer(metaclass=Meta):
    def __init__(self, name=None):
        self.name = name

base.Transformer = Transformer
module = import_module()
T = module.SwappingTransformer
name, bases, kwargs = seen["prepare"]
new_name, new_bases, ns, new_kwargs = seen["new"]
result = {
    "prepare": [name, type(bases) is tuple and bases == (Transformer,), kwargs],
    "new": [new_name, new_bases is bases, type(ns) is Recorder, new_kwargs],
    "keys": ns.keys,
    "values": [ns["__module__"], ns["__qualname__"], ns["__doc__"] == T.__doc__ and len(T.__doc__)],
    "from_meta": type(ns["from_meta"]) is classmethod,
    "functions": [type(ns[k]) is type(ns["fit"]) for k in ["__init__", "transform", "inverse_transform"]],
    "class": [type(T) is Meta, T.__bases__ == (Transformer,), T("c").name],
}
"""


def test_prepare_namespace_receives_every_store_in_order():
    result = run_with_base(PREPARED)
    assert result["prepare"] == ["SwappingTransformer", True, {}]
    assert result["new"] == ["SwappingTransformer", True, True, {}]
    assert result["keys"] == ["__preset__", "__module__", "__qualname__", "__doc__"] + METHOD_KEYS
    assert result["values"] == [MODULE, "SwappingTransformer", 378]
    assert result["from_meta"] is True
    assert result["functions"] == [True, True, True]
    # The metaclass made the class, and zero-argument super() in __init__ sees it.
    assert result["class"] == [True, True, "c"]


MRO_ENTRIES = """
class RealBase:
    def __init__(self, name=None):
        self.name = name

class M1(type): pass
class M2(type): pass
class M3(M1): pass
class A(metaclass=M1): pass
class B(metaclass=M2): pass
class C(metaclass=M3): pass
class TupleSub(tuple): pass

calls = []

class Alias:
    def __mro_entries__(self, bases):
        calls.append(bases)
        return %s

alias = Alias()
base.Transformer = alias
try:
    T = import_module().SwappingTransformer
except Exception as exc:
    outcome = failure(exc)
else:
    orig = T.__dict__.get("__orig_bases__")
    outcome = {
        "bases": [b.__name__ for b in T.__bases__],
        "metaclass": type(T).__name__,
        "orig_bases": type(orig) is tuple and orig == (alias,),
        "keys": list(vars(T)),
        "made": T("c").name if RealBase in T.__bases__ else None,
    }
result = {
    "outcome": outcome,
    "calls": [type(b) is tuple and b == (alias,) for b in calls],
    "recovered": isinstance(outcome, dict) or
                 import_with_real_base().SwappingTransformer.__bases__ == (REAL_BASE.Transformer,),
}
"""

CONFLICT = ("metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass "
            "of the metaclasses of all its bases")


@pytest.mark.parametrize("entries, expected", [
    ("(RealBase,)", {"bases": ["RealBase"], "metaclass": "type", "made": "c"}),
    ("TupleSub((RealBase,))", {"bases": ["RealBase"], "metaclass": "type", "made": "c"}),
    ("()", {"bases": ["object"], "metaclass": "type", "made": None}),
    ("(A, C)", {"bases": ["A", "C"], "metaclass": "M3", "made": None}),
    ("(C, A)", {"bases": ["C", "A"], "metaclass": "M3", "made": None}),
    ("[RealBase]", ["TypeError", "__mro_entries__ must return a tuple", AT_CLASS_STATEMENT]),
    ("(A, B)", ["TypeError", CONFLICT, AT_CLASS_STATEMENT]),
    ("1 / 0", ["ZeroDivisionError", "division by zero", AT_CLASS_STATEMENT]),
], ids=["tuple", "tuple-subclass", "empty", "derived-metaclass-second", "derived-metaclass-first", "list",
        "metaclass-conflict", "raises"])
def test_base_resolved_through_mro_entries(entries, expected):
    result = run_with_base(MRO_ENTRIES % entries)
    assert result["calls"] == [True]  # called once, with the unresolved bases tuple
    outcome = result["outcome"]
    if isinstance(expected, dict):
        assert outcome["orig_bases"] is True
        assert {k: outcome[k] for k in expected} == expected
        if entries == "(RealBase,)":
            assert outcome["keys"] == ["__module__", "__doc__", "__orig_bases__"] + METHOD_KEYS
    else:
        assert outcome == expected
        # A failed start-up leaves the module importable again.
        assert result["recovered"] is True


STORE_FAILS = """
class Refusing(dict):
    def __setitem__(self, key, value):
        if key == %r:
            raise KeyError("refused " + key)
        super().__setitem__(key, value)

class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases, **kwargs):
        return Refusing() if name == "SwappingTransformer" else {}

class Transformer(metaclass=Meta):
    pass

base.Transformer = Transformer
try:
    import_module()
except Exception as exc:
    outcome = failure(exc)
T = import_with_real_base().SwappingTransformer
later = {}
for key, call in [("__init__", lambda: T()), ("fit", lambda: T("c").fit()),
                  ("transform", lambda: T("c").transform()),
                  ("inverse_transform", lambda: T("c").inverse_transform()),
                  ("from_meta", lambda: T.from_meta())]:
    try:
        call()
    except TypeError as exc:
        later[key] = entries(exc)
result = {"outcome": outcome, "later": later}
"""


@functools.lru_cache(maxsize=None)
def refused_store(key):
    return run_with_base(STORE_FAILS % key)


STORE_LINES = [("__module__", LINES.class_statement), ("__doc__", LINES.class_statement)]
STORE_LINES += [(method, DEFINED_AT[method]) for method in METHOD_KEYS]


@pytest.mark.parametrize("key, line", STORE_LINES, ids=[k for k, _ in STORE_LINES])
def test_namespace_store_failure(key, line):
    result = refused_store(key)
    assert result["outcome"] == ["KeyError", repr("refused " + key), [[line, INIT_RECORD]]]


@pytest.mark.parametrize("key, line", STORE_LINES[2:], ids=[k for k, _ in STORE_LINES[2:]])
def test_definition_line_entries_keep_each_functions_own_name(key, line):
    # Start-up recorded first at the method's definition line; a later binding
    # failure at that line is still named after the method itself.
    result = refused_store(key)
    assert result["outcome"][2] == [[line, INIT_RECORD]]
    assert sorted(result["later"]) == sorted(METHOD_KEYS)
    for method, entries in result["later"].items():
        assert entries == [[DEFINED_AT[method], RECORDS[method]]], method


FAILURES = {
    "transformer-missing": ("", ["ImportError", "cannot import name Transformer",
                                 [[LINES.import_transformer, INIT_RECORD]]]),
    "prepare-raises": ("""
        class Meta(type):
            @classmethod
            def __prepare__(mcls, name, bases, **kwargs):
                if name == "SwappingTransformer":
                    raise LookupError("prepare failed")
                return {}

        class Transformer(metaclass=Meta):
            pass

        base.Transformer = Transformer
    """, ["LookupError", "prepare failed", AT_CLASS_STATEMENT]),
    "prepare-lookup-raises": ("""
        class MetaMeta(type):
            def __getattribute__(cls, name):
                if name == "__prepare__":
                    raise LookupError("no looking")
                return type.__getattribute__(cls, name)

        class Meta(type, metaclass=MetaMeta):
            pass

        base.Transformer = Meta("Transformer", (), {})
    """, ["LookupError", "no looking", AT_CLASS_STATEMENT]),
    "metaclass-call-raises": ("""
        class Meta(type):
            def __new__(mcls, name, bases, namespace):
                if name == "SwappingTransformer":
                    started = sys.modules["vorlane.privacy.masking.swapping"]
                    half_made.extend(["Transformer" in vars(started), "SwappingTransformer" in vars(started)])
                    raise LookupError("no class")
                return super().__new__(mcls, name, bases, namespace)

        class Transformer(metaclass=Meta):
            pass

        base.Transformer = Transformer
    """, ["LookupError", "no class", AT_CLASS_STATEMENT]),
}

FAILING_START = """
import textwrap
half_made = []
exec(textwrap.dedent(%r))
try:
    import_module()
    outcome = None
except Exception as exc:
    outcome = failure(exc)
result = {
    "outcome": outcome,
    "half_made": half_made,
    "recovered": import_with_real_base().SwappingTransformer.__bases__ == (REAL_BASE.Transformer,),
}
"""


@pytest.mark.parametrize("case", list(FAILURES))
def test_start_up_failure_then_recovery(case):
    setup, expected = FAILURES[case]
    result = run_with_base(FAILING_START % setup)
    assert result["outcome"] == expected
    if case == "metaclass-call-raises":
        # The class is bound only after the metaclass call succeeded.
        assert result["half_made"] == [True, False]
    assert result["recovered"] is True
