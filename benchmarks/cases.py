"""What the benchmarks run: the data, the operations and, for each operation,
the statement that each implementation executes.

Three implementations are measured on the same data in the same process:

- ``module``: the compiled ``vorlane.privacy.masking.swapping.SwappingTransformer``;
- ``plain``: the ordinary Python class in ``plain.py``;
- ``floor``: the same pandas and numpy calls written inline, with no class
  around them (for the operations that make no pandas or numpy call, the
  unavoidable part only: nothing at all, or raising and catching the exception
  that reaches the caller).

Every statement runs inside the same loop (``for _i in range(k): <statement>``)
with its objects in fast locals, so loop and lookup overheads are equal.
"""
import textwrap

import numpy as np
import pandas as pd

from vorlane.metadata import Nominal
from vorlane.transformer.exceptions import NonInvertibleTransformError

import plain
from vorlane.privacy.masking import swapping

IMPLEMENTATIONS = ("floor", "plain", "module")
CLASSES = {"plain": plain.SwappingTransformer, "module": swapping.SwappingTransformer}

COLUMN = "colour"
ROWS = (10, 10_000, 1_000_000)
CATEGORIES = (2, 100, 10_000)

# Operations that read or write a DataFrame, measured at every size ...
DATA_OPERATIONS = ("fit", "fit_uniform", "transform")
# ... and operations that touch no data, measured once.
CALL_OPERATIONS = ("construct", "from_meta", "inverse_transform", "binding_failure")

TITLES = {
    "construct": "construction `T(name)`",
    "from_meta": "`T.from_meta(meta)`",
    "inverse_transform": "`inverse_transform` (caught)",
    "binding_failure": "binding failure `t.transform()` (caught)",
    "fit": "`fit`",
    "fit_uniform": "`fit`, uniform",
    "transform": "`transform`",
}

BINDING_MESSAGE = "transform() takes exactly 2 positional arguments (1 given)"

# The statement each implementation runs, per operation.
STATEMENTS = {
    "construct": {
        "floor": "pass",
        "plain": "T(name)",
        "module": "T(name)",
    },
    "from_meta": {
        "floor": "pass",
        "plain": "T.from_meta(meta)",
        "module": "T.from_meta(meta)",
    },
    "inverse_transform": {
        "floor": "try:\n    raise E\nexcept E:\n    pass",
        "plain": "try:\n    t.inverse_transform(df)\nexcept E:\n    pass",
        "module": "try:\n    t.inverse_transform(df)\nexcept E:\n    pass",
    },
    "binding_failure": {
        "floor": "try:\n    raise TypeError(message)\nexcept TypeError:\n    pass",
        "plain": "try:\n    t.transform()\nexcept TypeError:\n    pass",
        "module": "try:\n    t.transform()\nexcept TypeError:\n    pass",
    },
    "fit": {
        "floor": "c = df.loc[:, name].value_counts(normalize=True, sort=True, dropna=False)",
        "plain": "t.fit(df)",
        "module": "t.fit(df)",
    },
    "fit_uniform": {
        "floor": (
            "c = df.loc[:, name].value_counts(normalize=True, sort=True, dropna=False)\n"
            "p = 1.0 / len(c)\n"
            "c = c.apply(lambda x: p)"
        ),
        "plain": "t.fit(df)",
        "module": "t.fit(df)",
    },
    "transform": {
        "floor": "df.loc[:, name] = np.random.choice(a=c.index, size=len(df), p=c.values)",
        "plain": "t.transform(df)",
        "module": "t.transform(df)",
    },
}

LOCALS = ("T", "t", "df", "c", "name", "meta", "np", "E", "message")


def sizes():
    """(rows, categories) of every data-touching measurement; a frame cannot hold
    more categories than rows."""
    return [(r, c) for r in ROWS for c in CATEGORIES if c <= r]


def make_frame(rows, categories, seed=20240101):
    """A frame whose column `colour` holds `categories` distinct strings, every one
    present, in random order and unequal proportions, beside an integer column."""
    rng = np.random.RandomState(seed + rows + categories)
    labels = np.array(["c%05d" % i for i in range(categories)], dtype=object)
    weights = rng.uniform(0.5, 1.5, size=categories)
    codes = rng.choice(categories, size=rows, p=weights / weights.sum())
    codes[:categories] = rng.permutation(categories)
    return pd.DataFrame({COLUMN: labels[codes], "id": np.arange(rows, dtype=np.int64)})


def compile_runner(statement):
    """runner(k, *locals) runs `statement` k times."""
    source = "def runner(_k, {}):\n    for _i in range(_k):\n{}\n".format(
        ", ".join(LOCALS), textwrap.indent(statement, " " * 8)
    )
    namespace = {}
    exec(compile(source, "<benchmark>", "exec"), namespace)
    return namespace["runner"]


class Case:
    """One operation at one size: for each implementation, a runner and its locals."""

    def __init__(self, operation, rows=None, categories=None, frame=None):
        self.operation = operation
        self.rows = rows
        self.categories = categories
        self.key = operation if rows is None else "{}/{}/{}".format(operation, rows, categories)
        if frame is None:
            frame = make_frame(10, 2)
        uniform = operation == "fit_uniform"
        self.arguments = {}
        self.runners = {}
        for impl in IMPLEMENTATIONS:
            cls = CLASSES.get(impl, CLASSES["module"])
            t = cls(COLUMN, uniform)
            t.fit(frame)
            values = {
                "T": cls,
                "t": t,
                "df": frame,
                "c": t.categories,
                "name": COLUMN,
                "meta": Nominal(COLUMN),
                "np": np,
                "E": NonInvertibleTransformError,
                "message": BINDING_MESSAGE,
            }
            self.arguments[impl] = tuple(values[n] for n in LOCALS)
            self.runners[impl] = compile_runner(STATEMENTS[operation][impl])

    def run(self, impl, k):
        self.runners[impl](k, *self.arguments[impl])

    def once(self, impl):
        """A no-argument callable that runs the implementation once."""
        runner, arguments = self.runners[impl], self.arguments[impl]
        return lambda: runner(1, *arguments)


def all_cases(frames=None, rows_limit=None):
    """Every case, the data-free ones first; `frames` caches one frame per size."""
    frames = {} if frames is None else frames
    for operation in CALL_OPERATIONS:
        yield Case(operation)
    for rows, categories in sizes():
        if rows_limit is not None and rows > rows_limit:
            continue
        frame = frames.get((rows, categories))
        if frame is None:
            frame = frames[(rows, categories)] = make_frame(rows, categories)
        for operation in DATA_OPERATIONS:
            yield Case(operation, rows, categories, frame)
