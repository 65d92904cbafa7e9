"""Duck-typed stand-ins for the pandas and numpy objects the module talks to.

They offer exactly what the module uses (a frame's `loc` with item get and set and
its length; a Series' `value_counts`, `apply`, `index`, `values` and length;
`np.random.choice`) and allocate nothing of their own while the module runs them:
every result is made beforehand and the same object is handed out each time, and
what they remember of a call they keep by rebinding attributes that already exist.
That lets the fault-injection runs fail allocations inside the module without
pandas or numpy in the process, and keeps the reference and block counts of the
leak checks free of anything but the module's own work.

The recording variants at the end keep every call as it came (positional values,
keywords in order), for the tests that look at how the module calls pandas and
numpy; they allocate as they go, so the robustness checks do not use them.

No import beyond the standard library: subprocesses without numpy and pandas
import this module too (the tests' directory is on their path).
"""
import sys
import types

# Marks "nothing stored yet"; a distinct object so a check can tell it apart.
UNSET = object()


def stand_in_classes():
    """Counts, Column, Loc, Frame and Random, made anew at each call, and
    `fake_numpy` over that Random: a test that changes one of these classes (adds
    a property, replaces a method, reassigns `__class__`) reaches no other test's,
    and no shortcut the module keeps for one test's classes serves another's.
    The module's own names below are one such set."""

    class Counts:
        """What `value_counts` gives (and what `apply` gives back): a Series stand-in."""

        def __init__(self, categories, probabilities, applied=None):
            self.index = tuple(categories)
            self.values = tuple(probabilities)
            self.n = len(self.index)
            # The Series `apply` returns: the uniform result, made beforehand.
            self.applied = applied
            # What the last `apply` saw: the function, and whether it gave p.
            self.handed = UNSET
            self.answered = UNSET
            self.expected_p = 1.0 / self.n if self.n else 0.0
            self.first = self.index[0] if self.n else None

        def __len__(self):
            return self.n

        def apply(self, function):
            # Calls the function like Series.apply does, by position and by keyword,
            # and keeps only a bool (a singleton) of whether both calls gave p.
            self.handed = function
            self.answered = function(self.first) == self.expected_p and function(x=self.first) == self.expected_p
            return self.applied

    class Column:
        """The selected column: `value_counts` hands out its prepared Counts."""

        def __init__(self, counts):
            self.counts = counts

        def value_counts(self, normalize, sort, dropna):
            return self.counts

    class Loc:
        def __init__(self, column):
            self.column = column
            self.stored = UNSET
            self.stored_key = UNSET

        def __getitem__(self, key):
            return self.column

        def __setitem__(self, key, value):
            self.stored_key = key
            self.stored = value

    class Frame:
        """A DataFrame stand-in with one column of the given categories."""

        def __init__(self, categories=("a", "b"), probabilities=None, rows=3, applied=True):
            categories = tuple(categories)
            if probabilities is None:
                probabilities = tuple(1.0 / len(categories) for _ in categories) if categories else ()
            uniform = Counts(categories, [1.0 / len(categories)] * len(categories)) if categories else Counts((), ())
            self.counts = Counts(categories, probabilities, uniform if applied else None)
            self.uniform_counts = uniform
            self.column = Column(self.counts)
            self.loc = Loc(self.column)
            self.rows = rows

        def __len__(self):
            return self.rows

    class Random:
        """`np.random`: `choice` hands out one prepared draw and keeps its arguments.
        With `echo` it hands back its arguments instead, as tuples, for the tests
        that compare them with plain Python's call of the same choice (that
        allocates: the robustness checks leave it off)."""

        def __init__(self, drawn, echo=False):
            self.drawn = drawn
            self.echo = echo
            self.a = self.size = self.p = UNSET

        def choice(self, a, size, p):
            self.a = a
            self.size = size
            self.p = p
            if self.echo:
                return (tuple(a), size, tuple(p))
            return self.drawn

    def fake_numpy(drawn=None, echo=False):
        """A module object named numpy whose `random.choice` is a prepared Random."""
        module = types.ModuleType("numpy")
        module.random = Random(Drawn() if drawn is None else drawn, echo)
        return module

    for cls in (Counts, Column, Loc, Frame, Random):
        cls.__qualname__ = cls.__name__
    return types.SimpleNamespace(Counts=Counts, Column=Column, Loc=Loc, Frame=Frame, Random=Random,
                                 fake_numpy=fake_numpy)


class Drawn:
    """The array `choice` returns."""


# The set that every test shares which does not change the classes themselves.
_SHARED = stand_in_classes()
Counts, Column, Loc, Frame, Random = _SHARED.Counts, _SHARED.Column, _SHARED.Loc, _SHARED.Frame, _SHARED.Random
fake_numpy = _SHARED.fake_numpy


class Meta:
    """Column metadata: only a `name`."""

    def __init__(self, name):
        self.name = name


def install_fake_numpy_and_pandas():
    """Puts stand-in modules named numpy and pandas into sys.modules, so start-up
    binds them without the real packages ever being loaded."""
    np = fake_numpy()
    sys.modules["numpy"] = np
    sys.modules["pandas"] = types.ModuleType("pandas")
    return np


# --- without instance dictionaries -----------------------------------------------
#
# The same stand-ins with __slots__: their methods are found on the type with no
# instance dictionary to shadow them, on every version (from 3.11 an instance
# with a dictionary keeps its attributes inline, and the module asks the
# interpreter for those instead).


class SlottedCounts:
    __slots__ = ("index", "values", "n", "applied", "handed", "answered", "expected_p", "first")
    __init__ = Counts.__init__
    __len__ = Counts.__len__
    apply = Counts.apply


class SlottedColumn:
    __slots__ = ("counts",)
    __init__ = Column.__init__
    value_counts = Column.value_counts


class SlottedLoc:
    __slots__ = ("column", "stored", "stored_key")
    __init__ = Loc.__init__
    __getitem__ = Loc.__getitem__
    __setitem__ = Loc.__setitem__


class SlottedFrame:
    __slots__ = ("counts", "uniform_counts", "column", "loc", "rows")
    __len__ = Frame.__len__

    def __init__(self, categories=("a", "b"), probabilities=(0.5, 0.5), rows=3):
        n = len(categories)
        self.uniform_counts = SlottedCounts(categories, [1.0 / n] * n)
        self.counts = SlottedCounts(categories, probabilities, self.uniform_counts)
        self.column = SlottedColumn(self.counts)
        self.loc = SlottedLoc(self.column)
        self.rows = rows


class SlottedRandom:
    __slots__ = ("drawn", "echo", "a", "size", "p")
    __init__ = Random.__init__
    choice = Random.choice


def slotted_numpy():
    """A module object named numpy whose `random` is a SlottedRandom."""
    module = types.ModuleType("numpy")
    module.random = SlottedRandom(Drawn())
    return module


class CallingBadly(Counts):
    """Counts whose `apply` calls the function with two arguments, which the lambda
    of `fit` refuses."""

    def apply(self, function):
        return function(1, 2)


# --- recording variants ------------------------------------------------------------


class RecordingCounts(Counts):
    """Counts whose `apply` keeps each call, then raises `error` if one is given."""

    def __init__(self, categories, probabilities, applied, error=None):
        Counts.__init__(self, categories, probabilities, applied)
        self.error = error
        self.calls = []

    def apply(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.applied


class RecordingColumn(Column):
    def __init__(self, counts):
        Column.__init__(self, counts)
        self.calls = []

    def value_counts(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.counts


class RecordingLoc(Loc):
    def __init__(self, column):
        Loc.__init__(self, column)
        self.keys = []

    def __getitem__(self, key):
        self.keys.append(key)
        return self.column


class RecordingFrame(Frame):
    """A Frame whose loc, column and counts keep every call; `apply_error` is what
    the counts' `apply` raises."""

    def __init__(self, categories=("a", "b"), apply_error=None):
        Frame.__init__(self, categories)
        self.counts = RecordingCounts(self.counts.index, self.counts.values, self.uniform_counts, apply_error)
        self.column = RecordingColumn(self.counts)
        self.loc = RecordingLoc(self.column)


class RecordingRandom:
    """`np.random` whose `choice` keeps each call and draws with `draw`."""

    def __init__(self, draw):
        self.draw = draw
        self.calls = []

    def choice(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.draw(*args, **kwargs)


def recording_numpy(draw):
    """A module object named numpy whose `random.choice` is a RecordingRandom."""
    module = types.ModuleType("numpy")
    module.random = RecordingRandom(draw)
    return module


class EquivalentNumpy:
    """Offers what the module uses of numpy, `random`, as the given numpy's own;
    counts how often it is read."""

    uses = 0

    def __init__(self, numpy):
        self.numpy = numpy

    @property
    def random(self):
        EquivalentNumpy.uses += 1
        return self.numpy.random
