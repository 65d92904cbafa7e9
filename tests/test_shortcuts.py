"""Where the module's shortcuts must give way: super() calls made without the
proxy, the reads and stores of self's attributes through the instance
dictionary, the cached np.random.choice, and what one failure's traceback frame
may carry into the next.

Every case first runs the operation so that each shortcut is in place for the
instance's type, then changes what the shortcut relies on, and checks that the
operation now does what the same class written in Python does."""
import gc
import sys
import sysconfig
import traceback

import pandas as pd
import pytest

import standins
from conftest import run_python
from records import FILE, LINES, RECORDS, module_entries
from vorlane.transformer.base import Transformer

PROPORTIONAL = [2 / 3, 1 / 3]
UNIFORM = [0.5, 0.5]


def frame():
    return pd.DataFrame({"c": ["a", "b", "b"], "d": ["x", "x", "y"]})


def learned(t):
    return sorted(t.categories.values, reverse=True)


@pytest.fixture
def Sub(T):
    """A fresh subclass per test, so that changing it reaches no other test."""
    return type("Sub", (T,), {})


def warmed(cls, uniform=False):
    t = cls("c", uniform)
    df = frame()
    assert t.fit(df) is t and learned(t) == (UNIFORM if uniform else PROPORTIONAL)
    t.transform(df)
    return t


# --- self's attributes -------------------------------------------------------------


def add_uniform_property(Sub, t, monkeypatch):
    Sub.uniform = property(lambda self: True)


def add_uniform_property_to_base(Sub, t, monkeypatch):
    monkeypatch.setattr(Transformer, "uniform", property(lambda self: True), raising=False)


def add_getattr_for_removed_uniform(Sub, t, monkeypatch):
    del t.__dict__["uniform"]
    Sub.__getattr__ = lambda self, name: True if name == "uniform" else object.__getattribute__(self, name)


def add_own_getattribute(Sub, t, monkeypatch):
    def __getattribute__(self, name):
        return True if name == "uniform" else object.__getattribute__(self, name)

    Sub.__getattribute__ = __getattribute__


def reassign_class(Sub, t, monkeypatch):
    t.__class__ = type("Uniform", (Sub,), {"uniform": property(lambda self: True)})


def replace_instance_dict(Sub, t, monkeypatch):
    t.__dict__ = {"name": "c", "uniform": True, "categories": None}


@pytest.mark.parametrize("change", [
    add_uniform_property,
    add_uniform_property_to_base,
    add_getattr_for_removed_uniform,
    add_own_getattribute,
    reassign_class,
    replace_instance_dict,
], ids=lambda f: f.__name__)
def test_fit_sees_a_changed_uniform(Sub, monkeypatch, change):
    t = warmed(Sub)
    change(Sub, t, monkeypatch)
    assert t.fit(frame()) is t
    assert learned(t) == UNIFORM
    assert type(t).__dict__.get("categories") is None  # stored on the instance


def dictionary_before_fit(t):
    return vars(t), None


def uniform_written_into_the_dictionary(t):
    d = vars(t)
    d["uniform"] = True
    return d, None


def dictionary_after_fit(t):
    return None, vars


@pytest.mark.parametrize("make", [dictionary_before_fit, uniform_written_into_the_dictionary,
                                  dictionary_after_fit], ids=lambda f: f.__name__)
def test_the_instance_dictionary_and_the_attributes_agree(Sub, make):
    # The attributes live in the instance's values until a dictionary is made of
    # them; reads and stores on either side must meet.
    t = warmed(Sub)
    d, later = make(t)
    uniform = d is not None and d["uniform"] is True
    for _ in range(2):
        assert t.fit(frame()) is t
    d = d if later is None else later(t)
    assert d["categories"] is t.categories
    assert learned(t) == (UNIFORM if uniform else PROPORTIONAL)
    t.uniform = not uniform  # a store beside the dictionary is read back by fit
    t.fit(frame())
    assert d["uniform"] is (not uniform) and learned(t) == (PROPORTIONAL if uniform else UNIFORM)


def test_class_attribute_answers_once_the_instance_entry_is_gone(Sub):
    t = warmed(Sub)
    del t.__dict__["name"]
    Sub.name = "d"  # a plain class attribute: the instance entry would win over it
    t.fit(frame())
    assert list(t.categories.index) == ["x", "y"]


def test_replaced_instance_dict_receives_the_stores(Sub):
    t = warmed(Sub)
    new = {"name": "c", "uniform": False, "categories": None}
    t.__dict__ = new
    t.fit(frame())
    assert new["categories"] is t.categories and learned(t) == PROPORTIONAL


def test_stores_go_through_a_property_added_later(Sub):
    t = warmed(Sub)
    stored = []
    Sub.categories = property(lambda self: stored[-1] if stored else None, lambda self, v: stored.append(v))
    t.fit(frame())
    assert len(stored) == 1 and "categories" in t.__dict__  # the old entry is shadowed, not rewritten
    assert t.categories is stored[0] and t.__dict__["categories"] is not stored[0]


def test_slots_subclass_keeps_categories_in_its_slot(T):
    warmed(T)
    Slotted = type("Slotted", (T,), {"__slots__": ("categories",)})
    t = warmed(Slotted)
    assert "categories" not in vars(t)
    assert learned(t) == PROPORTIONAL


def test_every_read_of_categories_reaches_a_property(Sub):
    t = warmed(Sub)
    reads = []
    counts = t.categories

    def read(self):
        reads.append(1)
        return counts

    Sub.categories = property(read, lambda self, v: None)
    t.transform(frame())
    # The assertion, then `index` and `values` for the draw (the assertion only
    # without -O, which the suite does not use).
    assert len(reads) == 3


# --- super() -----------------------------------------------------------------------


def test_base_method_replaced_after_the_first_call(T, monkeypatch):
    t = warmed(T)
    monkeypatch.setattr(Transformer, "fit", lambda self, df: ("replaced", self, df))
    df = frame()
    assert t.fit(df) == ("replaced", t, df)


def test_base_method_that_is_not_a_plain_function(T, monkeypatch):
    t = warmed(T)
    monkeypatch.setattr(Transformer, "fit", classmethod(lambda cls, df: ("class", cls)))
    assert t.fit(frame()) == ("class", T)


def test_name_missing_along_the_mro_raises_as_the_proxy_does(T, monkeypatch):
    t = warmed(T)
    monkeypatch.delattr(Transformer, "fit")
    with pytest.raises(AttributeError) as expected:
        super(T, t).fit
    with pytest.raises(AttributeError) as info:
        t.fit(frame())
    assert str(info.value) == str(expected.value)
    assert module_entries(info.value) == [(LINES.fit_base, RECORDS["fit"])]


def test_reassigned_class_changes_what_follows_in_the_mro(T):
    t = warmed(T)

    class Mixin(Transformer):
        def fit(self, df):
            return "mixin"

        def __init__(self, name):
            self.name = "from mixin"

    t.__class__ = type("Both", (T, Mixin), {})
    assert t.fit(frame()) == "mixin"
    T.__init__(t, "c")
    assert t.name == "from mixin"


def test_super_replaced_before_import_is_called():
    # The import system itself calls super() on newer versions, so the module is
    # created and executed directly, with the replacement in place only meanwhile.
    proc = run_python("""
        import _imp, builtins, importlib.util
        import numpy, pandas as pd, typing, vorlane.metadata, vorlane.transformer.base
        import vorlane.transformer.exceptions, vorlane.privacy.masking
        origin = importlib.util.find_spec("vorlane.privacy.masking.swapping").origin
        spec = importlib.util.spec_from_file_location("vorlane.privacy.masking.swapping", origin)
        m = _imp.create_dynamic(spec)
        real = builtins.super
        seen = []

        def recording(*args):
            seen.append([a.__name__ if isinstance(a, type) else type(a).__name__ for a in args])
            return real(*args)

        builtins.super = recording
        try:
            _imp.exec_dynamic(m)
        finally:
            builtins.super = real
        t = m.SwappingTransformer("c")
        t.fit(pd.DataFrame({"c": ["a"]}))
        print(seen)
    """)
    assert proc.stdout.splitlines()[-1] == str([["SwappingTransformer", "SwappingTransformer"]] * 2)


# --- traceback frames ---------------------------------------------------------------


def refusal(t):
    try:
        t.inverse_transform(None)
    except Exception as e:
        return e
    raise AssertionError("no refusal")


def module_frame(e):
    return e.__traceback__.tb_next.tb_frame


def test_a_frame_still_held_is_not_handed_out_again(T):
    t = T("c")
    first = refusal(t)
    second = refusal(t)
    assert module_frame(first) is not module_frame(second)
    for e in (first, second):
        assert module_entries(e) == [(LINES.inverse_raise, RECORDS["inverse_transform"])]


def write_locals(f):
    f.f_locals["row"] = "secret"


def read_locals(f):
    assert f.f_locals == {}


def set_trace(f):
    f.f_trace = print


def clear_trace_lines(f):
    f.f_trace_lines = False


def set_trace_opcodes(f):
    f.f_trace_opcodes = True


def all_of_them(f):
    write_locals(f)
    set_trace(f)
    clear_trace_lines(f)
    set_trace_opcodes(f)


@pytest.mark.parametrize("handle", [write_locals, read_locals, set_trace, clear_trace_lines,
                                    set_trace_opcodes, all_of_them], ids=lambda f: f.__name__)
def test_the_next_failure_carries_nothing_a_handler_left_on_a_frame(T, swapping, handle):
    t = T("c")
    e = refusal(t)
    handle(module_frame(e))
    del e
    gc.collect()
    g = module_frame(refusal(t))
    assert (g.f_locals, g.f_trace, g.f_trace_lines, g.f_trace_opcodes) == ({}, None, True, False)
    assert "row" not in vars(swapping)
    assert g.f_globals is vars(swapping)


def test_entries_stay_right_after_the_frames_were_cleared(T, swapping):
    t = T("c")
    e = refusal(t)
    traceback.clear_frames(e.__traceback__)
    del e
    gc.collect()
    e = refusal(t)
    entry = e.__traceback__.tb_next
    assert (entry.tb_frame.f_code.co_filename, entry.tb_lineno) == (FILE, LINES.inverse_raise)
    assert entry.tb_frame.f_globals is vars(swapping)
    assert module_entries(e) == [(LINES.inverse_raise, RECORDS["inverse_transform"])]


# --- np.random.choice --------------------------------------------------------------


class RecordingChoice:
    def __init__(self):
        self.calls = 0

    def __call__(self, a, size, p):
        self.calls += 1
        return ["a"] * size


def replace_choice(swapping, monkeypatch, choice):
    monkeypatch.setattr(swapping.np.random, "choice", choice)


def replace_random(swapping, monkeypatch, choice):
    monkeypatch.setattr(swapping.np, "random", type(swapping.np)("random"))
    swapping.np.random.choice = choice


def replace_np(swapping, monkeypatch, choice):
    fake = type(swapping.np)("numpy")
    fake.random = type(swapping.np)("random")
    fake.random.choice = choice
    monkeypatch.setattr(swapping, "np", fake)


def reassign_module_class(swapping, monkeypatch, choice):
    class Shadowing(type(swapping.np)):
        random = property(lambda self: type("R", (), {"choice": staticmethod(choice)}))

    monkeypatch.setattr(swapping.np, "__class__", Shadowing)


@pytest.mark.parametrize("change", [replace_choice, replace_random, replace_np, reassign_module_class],
                         ids=lambda f: f.__name__)
def test_transform_draws_with_what_np_random_choice_now_is(T, swapping, monkeypatch, change):
    t = warmed(T)
    choice = RecordingChoice()
    change(swapping, monkeypatch, choice)
    df = frame()
    t.transform(df)
    assert choice.calls == 1 and list(df["c"]) == ["a"] * 3


# --- attributes and methods of the frame, its parts and np.random ------------------


class World:
    """The frame, its `loc`, the column, the categories and np.random as stand-ins
    of classes made for each test, so that changing a class reaches no other
    test. Every result is made beforehand, so plain Python's reading of the same
    expression gives the same object; `choice` hands back its arguments, so that
    what the module passed compares with what plain Python passes."""

    def __init__(self):
        made = standins.stand_in_classes()
        self.classes = {"Counts": made.Counts, "Column": made.Column, "Loc": made.Loc, "Frame": made.Frame,
                        "Random": made.Random}
        self.df = made.Frame(("a", "b"), (0.7, 0.3), rows=3)
        self.counts = self.df.counts
        self.np = made.fake_numpy(echo=True)
        # What the changed lookups give instead.
        replaced = made.Counts(("r",), (1.0,))
        self.replacement = {
            "loc": made.Loc(made.Column(replaced)),
            "value_counts": lambda normalize, sort, dropna: replaced,
            "apply": lambda function: replaced,
            "index": ("r",),
            "values": (1.0,),
            "choice": lambda a, size, p: ("replaced", size),
        }


# (name, the class that holds it, the object read, the operation that reads it)
SITES = [
    ("loc", "Frame", lambda w, t: w.df, "fit"),
    ("value_counts", "Column", lambda w, t: w.df.loc.column, "fit"),
    ("apply", "Counts", lambda w, t: w.counts, "fit_uniform"),
    ("index", "Counts", lambda w, t: t.categories, "transform"),
    ("values", "Counts", lambda w, t: t.categories, "transform"),
    ("choice", "Random", lambda w, t: w.np.random, "transform"),
]


def as_data_descriptor(cls, obj, name, value):
    setattr(cls, name, property(lambda self: value))


def as_instance_entry(cls, obj, name, value):
    vars(obj)[name] = value


def as_class_attribute_rebound(cls, obj, name, value):
    # A method rebound on the class; a plain value on the class would lose to
    # the instance entry, so there the instance entry goes.
    if callable(value):
        setattr(cls, name, lambda self, *args, **kwargs: value(*args, **kwargs))
    else:
        vars(obj).pop(name)
        setattr(cls, name, value)


def as_instance_store(cls, obj, name, value):
    # Stored as Python stores it: into the instance's inline values where it keeps
    # them, with no dictionary made.
    setattr(obj, name, value)


def as_replaced_dict(cls, obj, name, value):
    # The values move into a dictionary of the instance's own.
    obj.__dict__ = dict(vars(obj), **{name: value})


def as_getattribute(cls, obj, name, value):
    def __getattribute__(self, attribute):
        return value if attribute == name else object.__getattribute__(self, attribute)

    cls.__getattribute__ = __getattribute__


def as_getattr(cls, obj, name, value):
    vars(obj).pop(name, None)
    if name in vars(cls):
        delattr(cls, name)

    def __getattr__(self, attribute):
        if attribute == name:
            return value
        raise AttributeError(attribute)

    cls.__getattr__ = __getattr__


def as_reassigned_class(cls, obj, name, value):
    obj.__class__ = type("Changed", (cls,), {name: property(lambda self: value)})


def as_slots_subclass(cls, obj, name, value):
    # A type whose instances have no dictionary: what the class holds answers.
    obj.__class__ = type("Slotted", (cls,), {"__slots__": (), name: property(lambda self: value)})


def run_operation(T, world, operation, t=None):
    if t is None:
        t = T("c", operation == "fit_uniform")
    if operation == "transform":
        return t, t.transform(world.df)
    return t, t.fit(world.df)


def python_result(world, t, operation):
    """What the operation's statements give in plain Python, on the objects as
    they are now."""
    df, np = world.df, world.np
    counts = df.loc[:, "c"].value_counts(normalize=True, sort=True, dropna=False)
    if operation == "fit":
        return counts
    if operation == "fit_uniform":
        return counts.apply(lambda x: 0.5)
    return np.random.choice(a=t.categories.index, size=len(df), p=t.categories.values)


@pytest.mark.parametrize("change", [as_data_descriptor, as_instance_entry, as_instance_store, as_replaced_dict,
                                    as_class_attribute_rebound, as_getattribute, as_getattr,
                                    as_reassigned_class],
                         ids=lambda f: f.__name__[3:])
@pytest.mark.parametrize("name, owner, target, operation", SITES, ids=[s[0] for s in SITES])
def test_a_site_gives_way_to_what_the_lookup_now_finds(T, swapping, monkeypatch, change, name, owner, target,
                                                         operation):
    world = World()
    monkeypatch.setattr(swapping, "np", world.np)
    t = T("c", operation == "fit_uniform")
    for _ in range(2):  # the site recorded for these classes, then used
        t.fit(world.df)
        t.transform(world.df)
    obj = target(world, t)
    change(world.classes[owner], obj, name, world.replacement[name])
    if operation == "transform":
        assert t.transform(world.df) is world.df
        assert world.df.loc.stored == python_result(world, t, operation)
        assert world.df.loc.stored != (("a", "b"), 3, (0.7, 0.3))  # the change took effect
    else:
        assert t.fit(world.df) is t
        assert t.categories is python_result(world, t, operation)
        assert t.categories.index == ("r",)


@pytest.mark.parametrize("name, owner, target, operation", SITES, ids=[s[0] for s in SITES])
def test_a_site_answers_for_instances_without_a_dictionary(T, swapping, monkeypatch, name, owner, target,
                                                           operation):
    world = World()
    monkeypatch.setattr(swapping, "np", world.np)
    t = T("c", operation == "fit_uniform")
    t.fit(world.df)
    t.transform(world.df)
    as_slots_subclass(world.classes[owner], target(world, t), name, world.replacement[name])
    run_operation(T, world, operation, t)
    if operation == "transform":
        assert world.df.loc.stored == python_result(world, t, operation)
    else:
        assert t.categories is python_result(world, t, operation) and t.categories.index == ("r",)


INSTANCE_SITES = [s for s in SITES if s[0] in ("loc", "index", "values")]


@pytest.mark.parametrize("name, owner, target, operation", INSTANCE_SITES, ids=[s[0] for s in INSTANCE_SITES])
def test_a_deleted_instance_attribute_raises_as_python_does(T, swapping, monkeypatch, name, owner, target,
                                                            operation):
    world = World()
    monkeypatch.setattr(swapping, "np", world.np)
    t = T("c", operation == "fit_uniform")
    for _ in range(2):
        t.fit(world.df)
        t.transform(world.df)
    obj = target(world, t)
    delattr(obj, name)
    with pytest.raises(AttributeError) as expected:
        getattr(obj, name)
    with pytest.raises(AttributeError) as raised:
        run_operation(T, world, operation, t)
    assert str(raised.value) == str(expected.value)
    setattr(obj, name, world.replacement[name])  # stored again where it was
    run_operation(T, world, operation, t)
    if operation == "transform":
        assert world.df.loc.stored == python_result(world, t, operation)
    else:
        assert t.categories is python_result(world, t, operation)


def test_an_instance_entry_compared_with_a_failing_key_raises_as_python_does(T, swapping, monkeypatch):
    class Key(str):
        # Equal in hash to "value_counts", so the instance dictionary compares them.
        def __hash__(self):
            return hash("value_counts")

        def __eq__(self, other):
            raise RuntimeError("compared")

    world = World()
    monkeypatch.setattr(swapping, "np", world.np)
    t = T("c")
    t.fit(world.df)
    column = world.df.loc.column
    vars(column)[Key("k")] = 1
    try:
        column.value_counts  # 3.7 ignores the failed comparison
    except RuntimeError:
        with pytest.raises(RuntimeError, match="compared") as info:
            t.fit(world.df)
        assert module_entries(info.value) == [(LINES.fit_select, RECORDS["fit"])]
    else:
        assert t.fit(world.df) is t and t.categories is world.counts


# --- item reads and stores, and the length, through the class's own methods -------


def replaced_getitem(world):
    column = world.replacement["loc"].column
    return lambda self, key: column


def replaced_setitem(world):
    def __setitem__(self, key, value):
        self.stored = ("replaced", value)

    return __setitem__


def replaced_len(world):
    return lambda self: 5


# (special method, the class that holds it, the object, the operation, the replacement)
SPECIAL_SITES = [
    ("__getitem__", "Loc", lambda w: w.df.loc, "fit", replaced_getitem),
    ("__setitem__", "Loc", lambda w: w.df.loc, "transform", replaced_setitem),
    ("__len__", "Frame", lambda w: w.df, "transform", replaced_len),
]


def special_on_class(cls, obj, name, function):
    setattr(cls, name, function)


def special_as_property(cls, obj, name, function):
    setattr(cls, name, property(lambda self: function.__get__(self)))


def special_on_instance(cls, obj, name, function):
    # Special methods are looked up on the type: plain Python ignores this.
    vars(obj)[name] = function.__get__(obj)


def special_on_reassigned_class(cls, obj, name, function):
    obj.__class__ = type("Changed", (cls,), {name: function})


@pytest.mark.parametrize("change", [special_on_class, special_as_property, special_on_instance,
                                    special_on_reassigned_class], ids=lambda f: f.__name__[8:])
@pytest.mark.parametrize("name, owner, target, operation, replacement", SPECIAL_SITES,
                         ids=[s[0] for s in SPECIAL_SITES])
def test_a_special_method_site_gives_way_to_what_the_type_now_holds(T, swapping, monkeypatch, change, name, owner,
                                                                    target, operation, replacement):
    world = World()
    monkeypatch.setattr(swapping, "np", world.np)
    t = T("c")
    for _ in range(2):
        t.fit(world.df)
        t.transform(world.df)
    change(world.classes[owner], target(world), name, replacement(world))
    if operation == "fit":
        t.fit(world.df)
        assert t.categories is python_result(world, t, "fit")
        return
    expected = python_result(world, t, "transform")
    probe = World()  # plain Python's assignment, on a loc changed the same way
    change(probe.classes[owner], target(probe), name, replacement(probe))
    probe.df.loc[:, "c"] = expected
    t.transform(world.df)
    assert world.df.loc.stored == probe.df.loc.stored


class Index:
    def __index__(self):
        return 4


@pytest.mark.parametrize("length", [0, 3, True, Index(), -1, 2 ** 70, 1.5, "3"], ids=repr)
def test_the_length_is_taken_as_len_takes_it(T, swapping, monkeypatch, length):
    world = World()
    monkeypatch.setattr(swapping, "np", world.np)
    t = T("c")
    t.fit(world.df)
    t.transform(world.df)  # the site recorded for this frame's class
    world.classes["Frame"].__len__ = lambda self: length
    try:
        expected = len(world.df)
    except Exception as e:
        with pytest.raises(type(e)) as info:
            t.transform(world.df)
        assert str(info.value) == str(e)
        assert module_entries(info.value) == [(LINES.transform_arguments, RECORDS["transform"])]
    else:
        t.transform(world.df)
        assert world.df.loc.stored[1] == expected
# A key that is not a str, with the hash of the name it sits beside, is compared
# with that name by every lookup of it: its __eq__ runs in the middle of the
# lookup. At its k-th comparison it rebinds np.random to a module whose choice
# records the draws. Whichever lookup that lands in, every transform that starts
# after it must draw from the new module. A lookup that runs code is never
# cached, so the module compares as often as plain Python and draws as it does,
# call for call.
REBINDING_LOOKUP = """
    import sys, types
    import numpy as np, pandas as pd
    import vorlane.privacy.masking.swapping as swapping

    def recording(label, log):
        def choice(a, size, p):
            log.append(label)
            return ["a"] * size
        module = types.ModuleType("random")
        module.choice = choice
        return module

    class Rebinding:
        def __init__(self, name, new_random):
            self.hash, self.new_random = hash(name), new_random
            self.at, self.compared = None, 0  # unarmed

        def __hash__(self):
            return self.hash

        def __eq__(self, other):
            if self.at is not None:
                self.compared += 1
                if self.compared == self.at:
                    np.random = self.new_random
            return False

    PLAIN = "def transform(t, df):\\n    df.loc[:, t.name] = np.random.choice(" \\
            "a=t.categories.index, size=len(df), p=t.categories.values)\\n    return df\\n"

    def run(where, name, at, globals_, transform):
        real = np.random
        log = []
        old, new = recording("old", log), recording("new", log)
        np.random = old
        t = swapping.SwappingTransformer("c")
        df = pd.DataFrame({"c": ["x", "y", "y"]})
        t.fit(df)
        transform(t, df)  # every cache filled with the old module
        dict_ = {"globals": globals_, "np": vars(np), "random": vars(old)}[where]
        key = Rebinding(name, new)
        value = dict_.pop(name)  # back in after the key: the key comes first in the probe
        dict_[key] = None
        dict_[name] = value
        key.at = at
        draws = []
        for _ in range(4):
            fired = key.compared >= at
            transform(t, df)
            draws.append((log[-1], fired))
        del dict_[key]
        np.random = real
        return draws, key.compared

    plain_globals = {"np": np}
    exec(PLAIN, plain_globals)
    for where, name in [("globals", "np"), ("np", "random"), ("random", "choice")]:
        for at in (1, 2, 3):
            module = run(where, name, at, vars(swapping), swapping.SwappingTransformer.transform)
            plain = run(where, name, at, plain_globals, plain_globals["transform"])
            print(repr((where, at, module, plain)))
"""


@pytest.mark.parametrize("seed", ["0", "1", "2", "3"])
def test_a_lookup_that_rebinds_np_random_leaves_the_draws_to_the_new_module(seed):
    proc = run_python(REBINDING_LOOKUP, env={"PYTHONHASHSEED": seed})
    results = [eval(line) for line in proc.stdout.splitlines()]
    assert len(results) == 9, proc.stdout + proc.stderr
    for where, at, module, plain in results:
        assert module == plain, (where, at, module, plain)
        draws, compared = module
        assert compared >= at and all(label == "new" for label, fired in draws if fired), (where, at, module)


# The same kind of key in the module's globals beside NonInvertibleTransformError,
# which answers equal at its k-th comparison (the lookup then gives the key's
# value), and in the base class's dictionary beside fit, which rebinds the base
# fit at its k-th comparison. Neither lookup may be cached: the module looks the
# global up on every call, and its super() calls and compares as plain Python's.
CODE_RUNNING_LOOKUPS = """
    import gc
    import pandas as pd
    import vorlane.privacy.masking.swapping as swapping
    from vorlane.transformer.base import Transformer
    from vorlane.transformer.exceptions import NonInvertibleTransformError

    class Key:
        def __init__(self, name, action):
            self.hash, self.action = hash(name), action
            self.at, self.compared = None, 0  # unarmed

        def __hash__(self):
            return self.hash

        def __eq__(self, other):
            if self.at is None:
                return False
            self.compared += 1
            return self.compared == self.at and self.action()

    class Other(Exception):
        pass

    def refusals(at, globals_, inverse):
        key = Key("NonInvertibleTransformError", lambda: True)
        value = globals_.pop("NonInvertibleTransformError")
        globals_[key] = Other
        globals_["NonInvertibleTransformError"] = value
        key.at = at
        raised = []
        for _ in range(4):
            try:
                inverse()
            except Exception as e:
                raised.append(type(e).__name__)
        del globals_[key]
        return raised, key.compared

    PLAIN_INVERSE = "def inverse():\\n    raise NonInvertibleTransformError\\n"
    plain_globals = {"NonInvertibleTransformError": NonInvertibleTransformError}
    exec(PLAIN_INVERSE, plain_globals)
    t = swapping.SwappingTransformer("c")
    for at in (1, 2, 3):
        module = refusals(at, vars(swapping), lambda: t.inverse_transform(None))
        plain = refusals(at, plain_globals, plain_globals["inverse"])
        print(repr(("globals", at, module, plain)))

    class Plain(Transformer):
        def fit(self, df):
            return super().fit(df)

    def base_fits(at, make):
        log = []
        old_fit = Transformer.fit

        def labelled(label):
            def fit(self, df):
                log.append(label)
                return self
            return fit

        Transformer.fit = labelled("old")
        instance = make()
        df = pd.DataFrame({"c": ["x", "y", "y"]})
        instance.fit(df)  # every cache filled
        key = Key("fit", lambda: setattr(Transformer, "fit", labelled("new")))
        fit = Transformer.__dict__["fit"]
        del Transformer.fit  # back in after the key: the key comes first in the probe
        gc.get_referents(Transformer.__dict__)[0][key] = None
        Transformer.fit = fit
        key.at = at
        for _ in range(4):
            instance.fit(df)
        del Transformer.fit
        del gc.get_referents(Transformer.__dict__)[0][key]
        Transformer.fit = old_fit
        return log[1:], key.compared

    for at in (1, 2, 3):
        module = base_fits(at, lambda: swapping.SwappingTransformer("c"))
        plain = base_fits(at, lambda: Plain("c"))
        print(repr(("super", at, module, plain)))
"""


@pytest.mark.parametrize("seed", ["0", "1"])
def test_lookups_that_run_code_are_never_cached(seed):
    proc = run_python(CODE_RUNNING_LOOKUPS, env={"PYTHONHASHSEED": seed})
    results = [eval(line) for line in proc.stdout.splitlines()]
    assert len(results) == 6, proc.stdout + proc.stderr
    for where, at, module, plain in results:
        if where == "super":
            assert module == plain and module[1] >= at, (at, module, plain)
            continue
        # A lookup on every call: the key's value is raised once, and the key is
        # compared at least once per call. Plain Python up to 3.10 looks the name
        # up twice per call, and so does the free-threaded 3.13, whose interpreter
        # does not specialise; only the others must match it exactly.
        raised, compared = module
        assert sorted(raised) == ["NonInvertibleTransformError"] * 3 + ["Other"] and compared >= 4, module
        if sys.version_info >= (3, 11) and not sysconfig.get_config_var("Py_GIL_DISABLED"):
            assert module == plain, (at, module, plain)


def test_many_np_modules_each_draw_from_their_own_choice(T, swapping, monkeypatch):
    # More module dictionaries than the choice cache tracks at once (from 3.12 it
    # watches a fixed number): every rebinding of np must still be seen, and so
    # must a change to a module that was recorded earlier.
    t = warmed(T)
    modules = []
    for _ in range(24):
        np = type(swapping.np)("numpy")
        np.random = type(swapping.np)("numpy.random")
        np.random.choice = RecordingChoice()
        modules.append(np)
    for np in modules + modules[:3]:
        monkeypatch.setattr(swapping, "np", np)
        t.transform(frame())
    assert [np.random.choice.calls for np in modules] == [2] * 3 + [1] * 21
    replaced = RecordingChoice()
    modules[1].random.choice = replaced
    monkeypatch.setattr(swapping, "np", modules[1])
    t.transform(frame())
    assert replaced.calls == 1
