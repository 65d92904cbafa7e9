"""The module's function objects as Python code sees them: attributes, binding,
identity, `__reduce__`, garbage collection, docstrings and code objects. Pickling
and copying them is in test_persistence.py."""
import ctypes
import gc
import re
import sys
import types
import weakref

import pytest

from conftest import make_lambda
from records import DEFINED_AT, MODULE, SOURCE_FILE

METHODS = ["__init__", "fit", "transform", "inverse_transform", "from_meta"]


def text(*rows):
    """Lines given as (leading spaces, text), joined by single line feeds."""
    return "\n".join(" " * spaces + line for spaces, line in rows)


CLASS_DOC = text(
    (0, ""),
    (4, "Transforms by shuffling the categories around for a given column."),
    (0, ""),
    (4, "Examples:"),
    (8, "'a' -> 'b' ('a' and 'b' are both existing values.)"),
    (0, ""),
    (4, "Attributes:"),
    (8, "name (str) : the data frame column to transform."),
    (8, "uniform (bool) : if True, then distribute all the categories uniformly,"),
    (25, "if False, then maintain their existing proportion"),
    (4, ""),
)


def method_doc(first, arg, returns):
    return text((0, first), (0, ""), (8, "Args:"), (12, arg), (0, ""), (8, "Returns:"), (12, returns), (8, ""))


FIT_DOC = method_doc("Fits the given dataframe to the transformer", "df: Dataset to fit", "self")
TRANSFORM_DOC = method_doc("Transforms the given dataframe using fitted transformer", "df: Dataset to transform",
                           "Transformed dataset")

FRAME_ANNOTATIONS = [("df", "pd.DataFrame"), ("return", "pd.DataFrame")]
EXPECTED = {
    # name: (qualified name, docstring, defaults, annotations in order, has a code object)
    "__init__": ("SwappingTransformer.__init__", None, (False,), [("name", "str"), ("uniform", "bool")], True),
    "fit": ("SwappingTransformer.fit", FIT_DOC, None, FRAME_ANNOTATIONS, True),
    "transform": ("SwappingTransformer.transform", TRANSFORM_DOC, None, FRAME_ANNOTATIONS, True),
    "inverse_transform": ("SwappingTransformer.inverse_transform", None, None, FRAME_ANNOTATIONS, True),
    "from_meta": ("SwappingTransformer.from_meta", None, None,
                  [("meta", "Nominal"), ("return", "'SwappingTransformer'")], True),
    "lambda": ("SwappingTransformer.fit.<locals>.<lambda>", None, None, [], False),
}


def function(T, name):
    if name == "lambda":
        return make_lambda(T)
    if name == "from_meta":
        return T.__dict__["from_meta"].__func__
    return T.__dict__[name]


@pytest.fixture
def lam(T):
    return make_lambda(T)


@pytest.fixture
def restore():
    """save(obj, attr) puts the attribute back as it was when the test ends."""
    saved = []
    yield lambda obj, attr: saved.append((obj, attr, getattr(obj, attr)))
    for obj, attr, value in reversed(saved):
        setattr(obj, attr, value)


@pytest.mark.parametrize("name", list(EXPECTED))
def test_attributes_read(swapping, T, name):
    qualname, doc, defaults, annotations, has_code = EXPECTED[name]
    f = function(T, name)
    assert type(f) is type(T.fit)
    assert f.__name__ == name
    assert f.__qualname__ == qualname
    assert f.__module__ == MODULE
    assert f.__doc__ == doc
    assert f.__defaults__ == defaults
    assert f.__kwdefaults__ is None
    assert f.__closure__ is None
    assert f.__globals__ is vars(swapping)
    assert f._is_coroutine is False
    assert [(k, v) for k, v in f.__annotations__.items()] == annotations
    assert all(type(v) is str for v in f.__annotations__.values())
    assert (type(f.__code__) is types.CodeType) if has_code else (f.__code__ is None)


@pytest.mark.parametrize("name", list(EXPECTED))
def test_values_made_once_and_kept(T, name):
    f = function(T, name)
    assert f.__name__ is f.__name__ is sys.intern(name)
    assert f.__doc__ is f.__doc__
    assert f.__dict__ is f.__dict__
    assert f.__annotations__ is f.__annotations__
    assert f.__code__ is f.__code__
    assert f.__defaults__ is f.__defaults__


def test_lambda_annotations_made_empty_and_stored(lam):
    first = lam.__annotations__
    assert type(first) is dict and first == {}
    first["x"] = "y"
    assert lam.__annotations__ is first


ALIASES = [("func_name", "__name__"), ("func_doc", "__doc__"), ("func_dict", "__dict__"),
           ("func_globals", "__globals__"), ("func_closure", "__closure__"), ("func_code", "__code__"),
           ("func_defaults", "__defaults__")]


@pytest.mark.parametrize("name", ["__init__", "fit", "lambda"])
@pytest.mark.parametrize("alias, attr", ALIASES, ids=[a for a, _ in ALIASES])
def test_alias_reads_same_value(T, name, alias, attr):
    f = function(T, name)
    assert getattr(f, alias) is getattr(f, attr)


@pytest.mark.parametrize("alias, attr, value", [
    ("func_name", "__name__", "renamed"),
    ("func_doc", "__doc__", "documented"),
    ("func_dict", "__dict__", {"a": 1}),
    ("func_defaults", "__defaults__", (1, 2)),
], ids=["func_name", "func_doc", "func_dict", "func_defaults"])
def test_alias_assignment_writes_attribute(lam, alias, attr, value):
    setattr(lam, alias, value)
    assert getattr(lam, attr) is value


class StrSub(str):
    pass


class DictSub(dict):
    pass


class TupleSub(tuple):
    pass


SAME = object()  # read back is the assigned object
NEW_EMPTY = object()  # read back is a new empty dict, kept for later reads
DELETE = object()
NOTHING = object()


def name_error(attr):
    return TypeError, "%s must be set to a string object" % attr


SETS = [
    # attribute, first assigned, then assigned (or DELETE), expected read back or (error, message)
    ("__name__", NOTHING, "n", SAME),
    ("__name__", NOTHING, StrSub("n"), SAME),
    ("__name__", NOTHING, 5, name_error("__name__")),
    ("__name__", NOTHING, DELETE, name_error("__name__")),
    ("__qualname__", NOTHING, "q", SAME),
    ("__qualname__", NOTHING, StrSub("q"), SAME),
    ("__qualname__", NOTHING, b"q", name_error("__qualname__")),
    ("__qualname__", NOTHING, DELETE, name_error("__qualname__")),
    ("__doc__", NOTHING, 5, SAME),
    ("__doc__", "d", DELETE, None),
    ("__module__", NOTHING, 5, SAME),
    ("__module__", NOTHING, DELETE, None),
    ("__dict__", NOTHING, {"a": 1}, SAME),
    ("__dict__", NOTHING, DictSub(a=1), SAME),
    ("__dict__", NOTHING, [], (TypeError, "setting function's dictionary to a non-dict")),
    ("__dict__", NOTHING, DELETE, (TypeError, "function's dictionary may not be deleted")),
    ("__defaults__", NOTHING, (1,), SAME),
    ("__defaults__", NOTHING, TupleSub((1,)), SAME),
    ("__defaults__", (1,), None, None),
    ("__defaults__", (1,), [1], (TypeError, "__defaults__ must be set to a tuple object")),
    ("__defaults__", (1,), DELETE, None),
    ("__kwdefaults__", NOTHING, {"a": 1}, SAME),
    ("__kwdefaults__", NOTHING, DictSub(a=1), SAME),
    ("__kwdefaults__", {"a": 1}, None, None),
    ("__kwdefaults__", {"a": 1}, 1, (TypeError, "__kwdefaults__ must be set to a dict object")),
    ("__kwdefaults__", {"a": 1}, DELETE, None),
    ("__annotations__", NOTHING, {"a": 1}, SAME),
    ("__annotations__", NOTHING, DictSub(a=1), SAME),
    ("__annotations__", {"a": 1}, None, NEW_EMPTY),
    ("__annotations__", {"a": 1}, 1, (TypeError, "__annotations__ must be set to a dict object")),
    ("__annotations__", {"a": 1}, DELETE, NEW_EMPTY),
]


def set_id(case):
    attr, _, value, _ = case
    return "%s-%s" % (attr, "del" if value is DELETE else type(value).__name__)


@pytest.mark.parametrize("attr, preset, value, expected", SETS, ids=[set_id(case) for case in SETS])
def test_assign_and_delete(lam, attr, preset, value, expected):
    if preset is not NOTHING:
        setattr(lam, attr, preset)
    before = getattr(lam, attr)
    change = (lambda: delattr(lam, attr)) if value is DELETE else (lambda: setattr(lam, attr, value))
    if isinstance(expected, tuple):
        error, message = expected
        with pytest.raises(error) as info:
            change()
        assert str(info.value) == message
        assert getattr(lam, attr) is before
        return
    change()
    after = getattr(lam, attr)
    if expected is SAME:
        assert after is value
    elif expected is NEW_EMPTY:
        assert type(after) is dict and after == {} and after is not before
        assert getattr(lam, attr) is after
    else:
        assert after is expected


def test_fit_doc_deleted_and_name_refused(T, restore):
    # Deleting the docstring of a method that has one must not bring it back on the
    # next read; a refused name leaves the old one.
    restore(T.fit, "__doc__")
    restore(T.fit, "__annotations__")
    name = T.fit.__name__
    del T.fit.__doc__
    assert T.fit.__doc__ is None
    with pytest.raises(TypeError, match="^__name__ must be set to a string object$"):
        T.fit.__name__ = 5
    assert T.fit.__name__ is name
    old = T.fit.__annotations__
    del T.fit.__annotations__
    assert T.fit.__annotations__ == {} and T.fit.__annotations__ is not old


READ_ONLY = ["__globals__", "func_globals", "__closure__", "func_closure", "__code__", "func_code", "_is_coroutine"]


@pytest.mark.parametrize("name", ["fit", "lambda"])
@pytest.mark.parametrize("attr", READ_ONLY)
def test_read_only_attributes(T, name, attr):
    f = function(T, name)
    before = getattr(f, attr)
    kind = type(f)
    message = "attribute '%s' of '%s.%s' objects is not writable" % (attr, kind.__module__, kind.__name__)
    for change in (lambda: setattr(f, attr, None), lambda: delattr(f, attr)):
        with pytest.raises(AttributeError) as info:
            change()
        assert str(info.value) == message
    assert getattr(f, attr) is before


def test_other_attributes_live_in_dict(lam):
    lam.extra = 1
    assert lam.__dict__ == {"extra": 1}
    lam.__dict__["other"] = 2
    assert lam.other == 2
    del lam.extra
    assert "extra" not in lam.__dict__
    with pytest.raises(AttributeError):
        del lam.extra
    replacement = {"k": 3}
    lam.__dict__ = replacement
    assert lam.k == 3 and not hasattr(lam, "other")


@pytest.mark.parametrize("name", ["__init__", "fit", "transform", "inverse_transform", "lambda"])
def test_get_binds_to_instances_only(T, name):
    f = function(T, name)
    t = T("c")
    for bound in (f.__get__(t), f.__get__(t, T)):
        assert type(bound) is types.MethodType
        assert bound.__self__ is t and bound.__func__ is f
    assert f.__get__(None, T) is f
    if name != "lambda":
        assert getattr(T, name) is f
        assert getattr(t, name).__func__ is f


def test_from_meta_is_a_class_method(T):
    wrapper = T.__dict__["from_meta"]
    assert type(wrapper) is classmethod
    assert type(wrapper.__func__) is type(T.fit)

    class Sub(T):
        pass

    for owner, bound in ((T, T.from_meta), (T, T("c").from_meta), (Sub, Sub.from_meta), (Sub, Sub("c").from_meta)):
        assert type(bound) is types.MethodType
        assert bound.__self__ is owner and bound.__func__ is wrapper.__func__
    made = Sub.from_meta(types.SimpleNamespace(name="m"))
    assert type(made) is Sub and made.name == "m"


def test_weak_references(T):
    assert weakref.ref(T.fit)() is T.fit
    f = make_lambda(T)
    ref = weakref.ref(f)
    assert ref() is f
    del f
    assert ref() is None


def test_equality_and_hash_by_identity(T):
    first, second = make_lambda(T), make_lambda(T)
    assert first == first and first != second
    assert T.fit == T.__dict__["fit"] and T.fit != T.transform
    for f in (T.fit, first):
        assert hash(f) == object.__hash__(f)
    assert {T.fit: 1, T.transform: 2}[T.fit] == 1


@pytest.mark.parametrize("name", list(EXPECTED))
def test_repr_shows_qualname_and_address(T, name):
    f = function(T, name)
    shown = repr(f)
    assert EXPECTED[name][0] in shown
    addresses = re.findall(r"0x[0-9a-fA-F]+", shown)
    assert [int(a, 16) for a in addresses] == [id(f)]


@pytest.mark.parametrize("name", list(EXPECTED))
def test_reduce_gives_qualname(T, name):
    f = function(T, name)
    assert f.__reduce__() == EXPECTED[name][0]
    assert f.__reduce__(1, "two") == EXPECTED[name][0]
    f.__qualname__ = renamed = StrSub("Elsewhere.thing")
    try:
        assert f.__reduce__() is renamed
    finally:
        f.__qualname__ = EXPECTED[name][0]


def test_type_cannot_be_subclassed(T):
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Derived", (type(T.fit),), {})


class Holder(str):
    """A qualified name that refers back to its function."""

    def __new__(cls, value, held):
        self = str.__new__(cls, value)
        self.held = held
        return self


CYCLE_HOSTS = {
    "__dict__": lambda f: setattr(f, "me", f),
    "__defaults__": lambda f: setattr(f, "__defaults__", (f,)),
    "__kwdefaults__": lambda f: setattr(f, "__kwdefaults__", {"me": f}),
    "__annotations__": lambda f: setattr(f, "__annotations__", {"me": f}),
    "__doc__": lambda f: setattr(f, "__doc__", [f]),
    "__module__": lambda f: setattr(f, "__module__", [f]),
    "__qualname__": lambda f: setattr(f, "__qualname__", Holder("q", f)),
}


@pytest.mark.parametrize("host", list(CYCLE_HOSTS))
def test_cycle_through_function_object_is_collected(T, host):
    f = make_lambda(T)
    assert gc.is_tracked(f) and gc.is_tracked(T.fit)
    CYCLE_HOSTS[host](f)
    ref = weakref.ref(f)
    gc.disable()
    try:
        del f
        assert ref() is not None  # only the cycle keeps it now
        gc.collect()
        assert ref() is None
    finally:
        gc.enable()


def test_defaults_assignment_does_not_change_binding(T, restore):
    restore(T.__init__, "__defaults__")
    T.__init__.__defaults__ = (True,)
    assert T.__init__.__defaults__ == (True,)
    assert T("c").uniform is False
    T.__init__.__defaults__ = None
    assert T("c").uniform is False


def test_docstrings(T):
    assert len(CLASS_DOC) == 378 and len(FIT_DOC) == 133 and len(TRANSFORM_DOC) == 166
    assert T.__doc__ == CLASS_DOC
    assert T.fit.__doc__ == FIT_DOC
    assert T.transform.__doc__ == TRANSFORM_DOC


CO_NOFREE = 64  # added by 3.7 to 3.10 to code objects without free variables

CODES = [
    ("__init__", ("self", "name", "uniform"), 3, 3, 3, DEFINED_AT["__init__"]),
    ("fit", ("self", "df", "p"), 2, 3, 3, DEFINED_AT["fit"]),
    ("transform", ("self", "df", "kwargs"), 2, 3, 11, DEFINED_AT["transform"]),
    ("inverse_transform", ("self", "df", "kwargs"), 2, 3, 11, DEFINED_AT["inverse_transform"]),
    ("from_meta", ("cls", "meta"), 2, 2, 3, DEFINED_AT["from_meta"]),
]


@pytest.mark.parametrize("name, varnames, argcount, nlocals, flags, firstlineno", CODES,
                         ids=[case[0] for case in CODES])
def test_code_objects(T, name, varnames, argcount, nlocals, flags, firstlineno):
    code = function(T, name).__code__
    assert code.co_name == name
    assert code.co_varnames == varnames
    assert code.co_argcount == argcount
    assert code.co_kwonlyargcount == 0
    assert code.co_nlocals == nlocals
    assert code.co_flags & ~CO_NOFREE == flags
    assert code.co_firstlineno == firstlineno
    assert code.co_filename == SOURCE_FILE
    assert code.co_consts == () and code.co_names == ()
    assert code.co_freevars == () and code.co_cellvars == ()


def test_cleared_function_object_keeps_str_names(T):
    # The collector clears a function object caught in a cycle, and code run while
    # it takes the cycle apart may still reach the object: here a finalizer that
    # the clearing itself sets off, given the object's address by a finalizer of
    # the cycle (those run before anything is cleared). Not a weak reference:
    # from 3.14 the collector also clears those that finalizers made to the
    # garbage before it clears the garbage. The address stays valid: a tuple
    # subclass without slots has nothing to clear, so the function's own clear
    # breaks the cycle, and the collector holds the function while it runs.
    held = {}

    class LateFinalizer:
        def __del__(self):
            held["cleared"] = ctypes.cast(self.address, ctypes.py_object).value

    class Cycle(tuple):
        __slots__ = ()

        def __del__(self):
            self[1].address = id(self[0])
            del held["late"]

    held["late"] = late = LateFinalizer()
    f = make_lambda(T)
    f.__module__ = Cycle((f, late))
    del f, late
    gc.collect()
    cleared = held.pop("cleared")
    assert cleared.__module__ is None and cleared.__globals__ is None  # it was cleared
    assert cleared.__name__ == "" and cleared.__qualname__ == ""
    assert cleared.__reduce__() == ""
    assert re.fullmatch(r"<swapping_function  at 0x[0-9a-fA-F]+>", repr(cleared))
