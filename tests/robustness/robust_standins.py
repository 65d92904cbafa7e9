"""Duck-typed stand-ins for the pandas and numpy objects the module talks to.

They offer exactly what the module uses (a frame's `loc` with item get and set and
its length; a Series' `value_counts`, `apply`, `index`, `values` and length;
`np.random.choice`) and allocate nothing of their own while the module runs them:
every result is made beforehand and the same object is handed out each time, and
what they remember of a call they keep by rebinding attributes that already exist.
That lets the fault-injection runs fail allocations inside the module without
pandas or numpy in the process, and keeps the reference and block counts of the
leak checks free of anything but the module's own work.
"""
import sys
import types

# Marks "nothing stored yet"; a distinct object so a check can tell it apart.
UNSET = object()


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
    """`np.random`: `choice` hands out one prepared draw and keeps its arguments."""

    def __init__(self, drawn):
        self.drawn = drawn
        self.a = UNSET
        self.size = UNSET
        self.p = UNSET

    def choice(self, a, size, p):
        self.a = a
        self.size = size
        self.p = p
        return self.drawn


class Drawn:
    """The array `choice` returns."""


def fake_numpy(drawn=None):
    """A module object named numpy whose `random.choice` is a prepared Random."""
    module = types.ModuleType("numpy")
    module.random = Random(Drawn() if drawn is None else drawn)
    return module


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
