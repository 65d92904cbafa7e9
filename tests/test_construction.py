"""SwappingTransformer.__init__: what construction stores, the type test on the
column key, the call of the base class's initialiser and each statement's failure."""
import pandas as pd
import pytest

from conftest import run_with_base
from records import LINES, RECORDS, module_entries

INIT = RECORDS["__init__"]


class StrSub(str):
    pass


@pytest.fixture
def fitted(T):
    t = T("c", uniform=True)
    t.fit(pd.DataFrame({"c": ["a", "b", "b"]}))
    assert t.categories is not None
    return t


def test_column_key_only(T):
    t = T("c")
    assert t.name == "c"
    assert t.uniform is False
    assert t.categories is None


MARK = object()


@pytest.mark.parametrize("uniform", [1, 0, "", "yes", None, True, MARK], ids=repr)
def test_uniform_stored_as_passed(T, uniform):
    for t in (T("c", uniform), T("c", uniform=uniform)):
        assert t.uniform is uniform
        assert t.categories is None


def test_none_column_key(T):
    t = T(None)
    assert t.name is None and t.uniform is False and t.categories is None


@pytest.mark.parametrize("key, type_name", [
    (b"c", "bytes"),
    (StrSub("c"), "StrSub"),
    (5, "int"),
    (bytearray(b"c"), "bytearray"),
], ids=["bytes", "str-subclass", "int", "bytearray"])
def test_column_key_type_test(T, fitted, key, type_name):
    message = "Argument 'name' has incorrect type (expected str, got %s)" % type_name
    calls = [lambda: T(key), lambda: T(name=key, uniform=True), lambda: T.__init__(fitted, key)]
    for call in calls:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
        assert module_entries(info.value) == []
    # The test runs before the body: the re-initialised instance is untouched.
    assert fitted.name == "c" and fitted.uniform is True and fitted.categories is not None


def test_reinit_returns_to_unfitted(T, fitted):
    assert T.__init__(fitted, "d") is None
    assert fitted.name == "d" and fitted.uniform is False and fitted.categories is None


def test_super_rejects_foreign_self(T):
    with pytest.raises(TypeError) as expected:
        super(T, object())
    with pytest.raises(TypeError) as info:
        T.__init__(object(), "c")
    assert str(info.value) == str(expected.value)
    assert module_entries(info.value) == [(LINES.init_super, INIT)]


def test_base_initialiser_failure(T):
    from vorlane.transformer.base import Transformer

    class Refusing(Transformer):
        def __init__(self, *args, **kwargs):
            raise LookupError("base refused")

    class Sub(T, Refusing):  # super(T, self) reaches Refusing first
        pass

    instance = Sub.__new__(Sub)
    with pytest.raises(LookupError, match="^base refused$") as info:
        Sub.__init__(instance, "c", True)
    assert module_entries(info.value) == [(LINES.init_super, INIT)]
    assert "uniform" not in vars(instance) and "categories" not in vars(instance)


def refusing(attr):
    def refuse(self, value):
        raise LookupError("no " + attr)

    return property(lambda self: None, refuse)


@pytest.mark.parametrize("attr, line", [("uniform", LINES.init_uniform), ("categories", LINES.init_categories)])
def test_attribute_assignment_failure(T, attr, line):
    Sub = type("Sub", (T,), {attr: refusing(attr)})
    instance = Sub.__new__(Sub)
    with pytest.raises(LookupError, match="^no %s$" % attr) as info:
        Sub.__init__(instance, "c", MARK)
    assert module_entries(info.value) == [(line, INIT)]
    # What ran before the failing statement stays in effect.
    assert instance.name == "c"
    if attr == "categories":
        assert vars(instance)["uniform"] is MARK
    else:
        assert "categories" not in vars(instance)


RECORDING_BASE = """
calls = []

class Transformer:
    def __init__(self, *args, **kwargs):
        calls.append((args, kwargs))
        self.name = kwargs.get("name")
        self.uniform = self.categories = "set by the base"

base.Transformer = Transformer
T = import_module().SwappingTransformer
result = {}
for case, make in [("key", lambda: T("c")), ("none", lambda: T(None)),
                   ("keywords", lambda: T(uniform=1, name="k")), ("positional", lambda: T("p", True))]:
    del calls[:]
    t = make()
    result[case] = repr([calls, t.name, t.uniform, t.categories])
"""


@pytest.fixture(scope="module")
def recorded():
    return run_with_base(RECORDING_BASE)


@pytest.mark.parametrize("case, key, uniform", [
    ("key", "c", False),
    ("none", None, False),
    ("keywords", "k", 1),
    ("positional", "p", True),
])
def test_base_receives_only_the_name_keyword(recorded, case, key, uniform):
    # The base is called once with no positional arguments and {'name': key};
    # uniform and categories are assigned after it, over what it set.
    assert recorded[case] == repr([[((), {"name": key})], key, uniform, None])
