"""Fails memory allocations during one operation of the module, for every n.

    python fault_child.py OPERATION VARIANT FIRST LAST
    python fault_child.py OPERATION leak PASSES

VARIANT "rest" fails every allocation from the n-th on (`set_nomemory(n, 0)`),
"single" only the n-th (`set_nomemory(n, n + 1)`); n runs from FIRST up to LAST,
and a "rest" sweep ends at the first run that gets to the end (a result, or the
error the operation documents). Import can succeed only once per process, so an
import sweep also ends at a success; the caller starts a new process for the rest
of the range. "leak" runs all the failing runs PASSES times more and reports how
the allocated blocks moved.

numpy and pandas do not survive failed allocations, so they are never loaded:
start-up binds stand-in modules, and every operation runs against the stand-ins
of standins.py (in the tests' directory), which allocate nothing of their own.

Each run prints one JSON line to stdout: {"n", "outcome", "problem", "completed",
"entries"}, where "outcome" is "result" or the exception's type name, "problem"
is null or what was wrong and "entries" the lines of the module's traceback
entries. Before each run "start <n>" is written, so that a crash names its n.
The last line is {"done": ...}.
"""
import gc
import json
import os
import sys
import traceback

import _imp
import _testcapi

# The shared stand-ins and record lines stand one directory up, beside conftest.py.
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if TESTS not in sys.path:
    sys.path.insert(1, TESTS)

import standins as S  # noqa: E402
from records import LINES, MODULE, module_entries  # noqa: E402

MESSAGE_LOST_WITHOUT_MEMORY = sys.version_info < (3, 11)


def fit_line(exc):
    """The line of fit's own entry: the outermost one the module added."""
    entries = module_entries(exc)
    return entries[0][0] if entries else None


def nonstr_keyword_message():
    """The message of `f(**{1: 2})` for a function object of the module: 3.7 and
    3.8 hand the dictionary to the module, whose conversion refuses it; from 3.9
    the interpreter refuses it before the call. Either way no traceback entry."""
    return "keywords must be strings", []


# --- the operations -------------------------------------------------------------
#
# Each operation is a class: `setup()` prepares everything (outside the failing
# region), `target()` names the call that is the operation itself, `check(result,
# error)` returns None or the problem, and `reset()` restores the state for the
# next run.


class Operation:
    # Exceptions the operation may end in besides MemoryError: (type name, message,
    # the lines of the module's traceback entries, outermost first).
    documented = ()
    # Whether the operation succeeding ends the sweep's process (import only).
    once_per_process = False
    # Whether a few runs before the sweep fill the caches the operation uses.
    warm_up = True
    # Whether, warmed up, the operation may need no allocation at all: its sweep
    # then ends at n=0 and no run can fail.
    may_need_no_allocation = False

    def __init__(self):
        self.notes = {}  # counts of noteworthy outcomes, for the report
        self.n = None  # the n of the run being prepared

    def setup(self):
        pass

    def reset(self):
        pass

    def target(self):
        """(function, positional arguments, keyword arguments or None): the call
        made inside the failing region, straight from `attempt`'s own frame."""
        raise NotImplementedError

    def call(self):
        function, args, kwargs = self.target()
        return function(*args, **(kwargs or {}))

    def check_result(self, result):
        return None

    def check_error(self, error):
        return None

    def check(self, result, error):
        if error is None:
            return self.check_result(result)
        name = type(error).__name__
        if isinstance(error, SystemError):
            return "SystemError: %s" % error
        if type(error) is MemoryError:
            return self.check_error(error)
        for kind, message, lines in self.documented:
            if name == kind:
                # Up to 3.10, PyErr_Format and PyErr_SetString that cannot make the
                # message string raise the exception with no value at all.
                lost = MESSAGE_LOST_WITHOUT_MEMORY and error.args == ()
                if str(error) != message and not lost:
                    return "%s with message %r, expected %r" % (name, str(error), message)
                found = [line for line, _ in module_entries(error)]
                if found != lines:
                    return "%s with traceback entries at %r, expected %r" % (name, found, lines)
                return self.check_error(error)
        return "unexpected %s: %s" % (name, error)

    def completed(self, error):
        """Whether the run got to the end: a result, or a documented exception."""
        return error is None or any(type(error).__name__ == kind for kind, _, _ in self.documented)


def load_module():
    np = S.install_fake_numpy_and_pandas()
    import vorlane.privacy.masking.swapping as m

    m.np = np
    return m


class Import(Operation):
    """Start-up, through the two calls the import system makes for an extension
    module: create the module from its spec, then execute it. (A failed allocation
    inside importlib's own Python code can leave its module lock taken, which would
    hang the next import statement; these calls are the module's part of it.)"""

    once_per_process = True
    warm_up = False

    def setup(self):
        import importlib.util

        S.install_fake_numpy_and_pandas()
        import typing  # noqa: F401  (start-up takes them from sys.modules)
        import vorlane.metadata  # noqa: F401
        import vorlane.privacy.masking  # noqa: F401
        import vorlane.transformer.base  # noqa: F401
        import vorlane.transformer.exceptions  # noqa: F401

        assert MODULE not in sys.modules
        self.spec = importlib.util.find_spec(MODULE)
        self.create = _imp.create_dynamic
        self.execute = _imp.exec_dynamic

    def target(self):
        return None  # two calls: see attempt_import

    def reset(self):
        # A module left behind by a failed run is reported by that run's check;
        # taken out, it cannot hide what the next runs leave.
        sys.modules.pop(MODULE, None)

    def check_error(self, error):
        if sys.modules.get(MODULE) is not None:
            return "a failed import left %r in sys.modules" % sys.modules[MODULE]
        return None

    def check_result(self, m):
        if sys.modules.get(MODULE) is not m:
            return "sys.modules does not hold the imported module"
        names = ("Optional", "np", "pd", "Nominal", "Transformer", "NonInvertibleTransformError",
                 "SwappingTransformer", "__test__")
        missing = [n for n in names if n not in vars(m)]
        if missing:
            return "globals missing after import: %s" % missing
        if m.__test__ != {} or m.np is not sys.modules["numpy"]:
            return "globals wrong after import"
        # The module works end to end.
        frame = S.Frame(("a", "b"), (0.75, 0.25))
        t = m.SwappingTransformer("c", True)
        if t.fit(frame) is not t or t.categories is not frame.uniform_counts:
            return "fit does not work after import"
        if t.transform(frame) is not frame or frame.loc.stored is not m.np.random.drawn:
            return "transform does not work after import"
        return None


class Instance(Operation):
    """Operations on an instance of the loaded module."""

    def setup(self):
        self.m = load_module()
        self.T = self.m.SwappingTransformer
        self.frame = S.Frame(("a", "b"), (0.75, 0.25))
        self.np = self.m.np
        self.prepare()

    def prepare(self):
        pass


class Construct(Instance):
    def target(self):
        return self.T, ("c", True), None

    def check_result(self, t):
        if type(t) is not self.T or t.name != "c" or t.uniform is not True or t.categories is not None:
            return "constructed instance is wrong: %r" % vars(t)
        return None


class Reinit(Instance):
    """__init__ again on a fitted instance: what each failing statement leaves."""

    OLD = object()
    # The stores replace values the instance already holds, and from 3.11 the
    # base initialiser's frame comes from the interpreter's own frame stack.
    may_need_no_allocation = True

    def prepare(self):
        self.t = self.T("c", False)
        self.init = self.t.__init__
        self.reset()

    def reset(self):
        self.t.name = "c"
        self.t.uniform = False
        self.t.categories = self.OLD

    def target(self):
        return self.init, ("d", 1), None

    def state(self):
        return (self.t.name, self.t.uniform, self.t.categories is self.OLD and "old" or self.t.categories)

    def check_result(self, result):
        if result is not None or self.state() != ("d", 1, None):
            return "re-initialised state wrong: %r" % (self.state(),)
        return None

    def check_error(self, error):
        entries = module_entries(error)
        line = entries[0][0] if entries else None
        allowed = {
            LINES.init_super: [("c", False, "old"), ("d", False, "old")],
            LINES.init_uniform: [("d", False, "old")],
            LINES.init_categories: [("d", 1, "old")],
            None: [("c", False, "old"), ("d", False, "old"), ("d", 1, "old"), ("d", 1, None)],
        }
        if line not in allowed:
            return "failure at unexpected line %r" % (line,)
        if self.state() not in allowed[line]:
            return "failure at line %r left %r" % (line, self.state())
        return None


class Fit(Instance):
    uniform = False
    OLD = object()
    # The column's value_counts is called without a bound method, and from 3.8
    # the selector pair comes from the interpreter's free list of tuples.
    may_need_no_allocation = True

    def prepare(self):
        self.t = self.T("c", self.uniform)
        self.fit = self.t.fit
        self.reset()

    def reset(self):
        self.t.categories = self.OLD
        self.frame.counts.handed = S.UNSET
        self.frame.counts.answered = S.UNSET

    def target(self):
        return self.fit, (self.frame,), None

    def learned(self):
        return self.frame.uniform_counts if self.uniform else self.frame.counts

    def describe(self, value):
        if value is self.OLD:
            return "old"
        if value is self.frame.counts:
            return "proportional"
        if value is self.frame.uniform_counts:
            return "uniform"
        return repr(value)

    def check_result(self, result):
        if result is not self.t:
            return "fit returned %r, not the instance" % (result,)
        if self.t.categories is not self.learned():
            return "categories after fit: %s" % self.describe(self.t.categories)
        if self.uniform and self.frame.counts.answered is not True:
            return "the lambda handed to apply did not give p"
        return None

    def check_error(self, error):
        line = fit_line(error)
        after = self.describe(self.t.categories)
        allowed = {LINES.fit_def: ["old"], LINES.fit_select: ["old"], LINES.fit_uniform_test: ["proportional"],
                   LINES.fit_base: [self.describe(self.learned())]}
        if self.uniform:
            allowed.update({LINES.fit_divide: ["proportional"], LINES.fit_apply: ["proportional"]})
        allowed[None] = sorted(set(sum(allowed.values(), [])))
        if line not in allowed:
            return "failure at unexpected line %r" % (line,)
        if after not in allowed[line]:
            return "failure at line %r left categories %s" % (line, after)
        return None


class FitUniform(Fit):
    uniform = True
    may_need_no_allocation = False  # the lambda


class Retiring:
    """Retires the guards of the module's caches before every run, so that each
    run records them anew: a new value in a dictionary the caches read through
    (an assignment of the same value is no change from 3.12) changes it."""

    def retire(self, owner):
        owner.generation = object()


class FitUniformRecording(FitUniform):
    """self's class alternates between two subclasses, run after run: every run
    finds self's attributes and the base fit along another class than the sites
    recorded, and records their type guards anew. (Changing one class instead
    would soon use up the version tags 3.12 gives a class.)"""

    def prepare(self):
        self.classes = [type("First", (self.T,), {}), type("Second", (self.T,), {})]
        FitUniform.prepare(self)

    def reset(self):
        FitUniform.reset(self)
        self.t.__class__ = self.classes[type(self.t) is self.classes[0]]


class FitEmptyUniform(Fit):
    """n = 0 in uniform mode: ZeroDivisionError at the division, the empty result kept."""

    uniform = True
    documented = (("ZeroDivisionError", "float division", [LINES.fit_divide]),)

    def setup(self):
        Instance.setup(self)
        self.frame = S.Frame((), ())
        self.prepare()

    def check_result(self, result):
        return "fit of an empty column in uniform mode succeeded"

    def check_error(self, error):
        if type(error) is ZeroDivisionError:
            if fit_line(error) not in (LINES.fit_divide, None) or self.t.categories is not self.frame.counts:
                return "ZeroDivisionError at %r left %s" % (fit_line(error), self.describe(self.t.categories))
            return None
        return Fit.check_error(self, error)


class Transform(Instance):
    def prepare(self):
        self.t = self.T("c")
        self.t.fit(self.frame)
        self.transform = self.t.transform
        self.reset()

    def draws(self):
        """The stand-in whose `choice` the transform calls."""
        return self.np.random

    def reset(self):
        self.frame.loc.stored = S.UNSET
        self.frame.loc.stored_key = S.UNSET
        r = self.draws()
        r.a = r.size = r.p = S.UNSET

    def target(self):
        return self.transform, (self.frame,), {"extra": 1}

    def check_result(self, result):
        r = self.draws()
        if result is not self.frame:
            return "transform returned %r, not the frame" % (result,)
        if self.frame.loc.stored is not r.drawn or self.frame.loc.stored_key != (slice(None), "c"):
            return "the column was not assigned the draw"
        if r.a is not self.frame.counts.index or r.p is not self.frame.counts.values or r.size != 3:
            return "choice got a=%r size=%r p=%r" % (r.a, r.size, r.p)
        return None

    def check_error(self, error):
        if self.frame.loc.stored is not S.UNSET:
            return "a failed transform assigned the column"
        return None


class TransformThroughModules(Transform):
    """np.random a module whose `choice` is an entry of its dictionary, as numpy's
    is: after the first call the draw is read through the recorded entries."""

    def prepare(self):
        if not isinstance(self.np.random, type(sys)):
            random = type(sys)("numpy.random")
            random.choice = self.np.random.choice
            random.recorder = self.np.random
            self.np.random = random
        Transform.prepare(self)

    def draws(self):
        return self.np.random.recorder


class FitSlotted(Fit):
    """Stand-ins without instance dictionaries: value_counts is called through
    its site on every version."""

    def setup(self):
        Instance.setup(self)
        self.frame = S.SlottedFrame(("a", "b"), (0.75, 0.25))
        self.prepare()


class FitUniformSlotted(FitSlotted):
    uniform = True
    may_need_no_allocation = False  # the lambda


class TransformSlotted(Transform):
    """np.random and the frame without instance dictionaries: choice, the item
    store and the length through their sites on every version."""

    def setup(self):
        Instance.setup(self)
        self.m.np = self.np = S.slotted_numpy()
        self.frame = S.SlottedFrame(("a", "b"), (0.75, 0.25))
        self.prepare()


class TransformRecording(Retiring, TransformThroughModules):
    """np a module too, as numpy is: every run reads np.random.choice through a
    np.random whose dictionary has just changed, and records the three
    dictionary guards anew."""

    def prepare(self):
        np = type(sys)("numpy")
        np.random = self.np.random
        self.m.np = self.np = np
        TransformThroughModules.prepare(self)

    def reset(self):
        TransformThroughModules.reset(self)
        self.retire(self.np.random)


class TransformUnfitted(Transform):
    documented = (("AssertionError", "", [LINES.transform_assert]),)

    def prepare(self):
        Transform.prepare(self)
        self.t.categories = None

    def check_result(self, result):
        return "transform of an unfitted instance succeeded"


class TransformWithoutNp(Transform):
    documented = (("NameError", "name 'np' is not defined", [LINES.transform_assign]),)

    def prepare(self):
        Transform.prepare(self)
        del self.m.np

    def check_result(self, result):
        return "transform without np succeeded"


class InverseTransform(Instance):
    documented = (("NonInvertibleTransformError", "", [LINES.inverse_raise]),)

    def prepare(self):
        self.inverse = self.T("c").inverse_transform

    def target(self):
        return self.inverse, (self.frame,), {"extra": 1}

    def check_result(self, result):
        return "inverse_transform returned %r" % (result,)


class InverseTransformRecording(Retiring, InverseTransform):
    """Every run reads the global NonInvertibleTransformError from globals that
    have just changed, and records the site's guard anew."""

    def reset(self):
        self.retire(self.m)


class FromMeta(Instance):
    def prepare(self):
        self.meta = S.Meta("m")
        self.from_meta = self.T.from_meta

    def target(self):
        return self.from_meta, (self.meta,), None

    def check_result(self, t):
        if type(t) is not self.T or t.name != "m" or t.uniform is not False or t.categories is not None:
            return "from_meta made %r" % (vars(t),)
        return None


class FromMetaWithoutName(FromMeta):
    documented = (("AttributeError", "'object' object has no attribute 'name'", [LINES.from_meta_body]),)

    def prepare(self):
        FromMeta.prepare(self)
        self.meta = object()

    def check_result(self, t):
        return "from_meta without a name succeeded"


class Lambda(Instance):
    """The function fit hands to apply, called after fit has returned."""

    keyword = False

    def prepare(self):
        frame = S.Frame(("a", "b", "c"))
        self.T("c", True).fit(frame)
        self.lam = frame.counts.handed

    def target(self):
        return (self.lam, (), {"x": 0}) if self.keyword else (self.lam, (0,), None)

    def check_result(self, p):
        if p != 1.0 / 3.0 or type(p) is not float:
            return "the lambda gave %r" % (p,)
        return None


class LambdaKeyword(Lambda):
    keyword = True


class Binding(Instance):
    """A call that binding refuses: only its TypeError or MemoryError may come out."""

    message = None
    lines = None
    bound = None  # the instance's method called, bound before the faults begin

    def prepare(self):
        self.documented = (("TypeError", self.message, self.lines),)
        self.t = self.T("c")
        self.t.fit(self.frame)
        self.reset()
        if self.bound:
            self.method = getattr(self.t, self.bound)

    def reset(self):
        self.t.categories = self.frame.counts

    def check_result(self, result):
        return "binding accepted the call: %r" % (result,)

    def check_error(self, error):
        if self.t.categories is not self.frame.counts:
            return "a refused call changed categories"
        return None


class BindTooFew(Binding):
    message = "fit() takes exactly 2 positional arguments (1 given)"
    lines = [LINES.fit_def]
    bound = "fit"

    def target(self):
        return self.method, (), None


class BindTooMany(Binding):
    message = "__init__() takes at most 3 positional arguments (4 given)"
    lines = [LINES.init_def]

    def target(self):
        return self.T, ("a", 1, 2), None


class BindMissingWithKeywords(Binding):
    message = "__init__() takes at least 2 positional arguments (1 given)"
    lines = [LINES.init_def]

    def target(self):
        return self.T, (), {"uniform": True}


class BindMultipleValues(Binding):
    message = "transform() got multiple values for keyword argument 'self'"
    lines = [LINES.transform_def]
    bound = "transform"

    def target(self):
        return self.method, (self.frame,), {"self": 1}


class BindUnexpectedKeyword(Binding):
    message = "from_meta() got an unexpected keyword argument 'name'"
    lines = [LINES.from_meta_def]

    def prepare(self):
        Binding.prepare(self)
        self.meta = S.Meta("m")
        self.from_meta = self.T.from_meta

    def target(self):
        return self.from_meta, (self.meta,), {"name": "x"}


class BindNonStringKeyword(Binding):
    message, lines = nonstr_keyword_message()
    bound = "fit"

    def prepare(self):
        Binding.prepare(self)
        self.keywords = {1: 2}

    def target(self):
        return self.method, (), self.keywords


class BindTypeTest(Binding):
    message = "Argument 'name' has incorrect type (expected str, got bytes)"
    lines = []  # the type test belongs to the call: no entry

    def target(self):
        return self.T, (b"c",), None


class BindLambda(Binding):
    message = "lambda() takes exactly 1 positional argument (2 given)"
    lines = [LINES.lambda_def]

    def prepare(self):
        Binding.prepare(self)
        frame = S.Frame(("a", "b"))
        self.T("c", True).fit(frame)
        self.lam = frame.counts.handed

    def target(self):
        return self.lam, (1, 2), None


class BindKeywordDictionary(Instance):
    """A call whose keywords come as a dictionary, with names that are equal to
    the parameters' but not the same objects: bound and run."""

    def prepare(self):
        self.keywords = {"".join(["na", "me"]): "c", "".join(["uni", "form"]): True}

    def target(self):
        return self.T, (), self.keywords

    def check_result(self, t):
        if type(t) is not self.T or t.name != "c" or t.uniform is not True:
            return "keyword-dictionary construction made %r" % (vars(t),)
        return None


class RecorderColdLine(Operation):
    """The traceback recorder at a line it has never recorded: the code object is
    made and inserted into a cache that is full, so the insertion also grows it.
    Driven through the test probe, which records with the recorder's own code."""

    NAME = "probe.faults"
    warm_up = False  # it would take the cache past full

    def setup(self):
        try:
            from vorlane.privacy.masking import _swapping_probe as probe
        except ImportError:
            say(json.dumps({"skip": "the test probe module is not built"}))
            sys.exit(0)
        self.probe = probe
        self.line = 20000
        self.name = self.NAME
        self.fill()

    def fill(self):
        """Records at new lines until the cache is full, so that the next run's
        insertion must grow it."""
        capacity, entries = self.probe.cache()
        while len(entries) < capacity or capacity == 0:
            self.record(self.line)
            self.line += 1
            capacity, entries = self.probe.cache()
        self.documented = (("RuntimeError", "probe", [self.line]),)

    def record(self, line):
        try:
            self.probe.record(self.NAME, line)
        except RuntimeError:
            pass

    def target(self):
        return self.probe.record, (self.name, self.line), None

    def reset(self):
        self.line += 1  # a fresh line for every run
        self.fill()

    def check_cache(self):
        capacity, entries = self.probe.cache()
        keys = [(line, name) for line, name, _ in entries]
        if keys != sorted(set(keys)) or capacity % 64 or len(entries) > capacity:
            return "cache out of order or over capacity: %d entries, capacity %d" % (len(entries), capacity)
        return None

    def check_result(self, result):
        return "record returned %r" % (result,)

    def check_error(self, error):
        problem = self.check_cache()
        if problem is None and type(error) is RuntimeError:
            capacity, entries = self.probe.cache()
            stored = any(line == self.line for line, _, _ in entries)
            key = "recorded, cache grown" if stored else "recorded, cache left as it was"
            self.notes[key] = self.notes.get(key, 0) + 1
        return problem


OPERATIONS = {
    "import": Import,
    "construct": Construct,
    "reinit": Reinit,
    "fit": Fit,
    "fit_uniform": FitUniform,
    "fit_uniform_recording": FitUniformRecording,
    "fit_empty_uniform": FitEmptyUniform,
    "transform": Transform,
    "transform_through_modules": TransformThroughModules,
    "fit_slotted": FitSlotted,
    "fit_uniform_slotted": FitUniformSlotted,
    "transform_slotted": TransformSlotted,
    "transform_recording": TransformRecording,
    "transform_unfitted": TransformUnfitted,
    "transform_without_np": TransformWithoutNp,
    "inverse_transform": InverseTransform,
    "inverse_transform_recording": InverseTransformRecording,
    "from_meta": FromMeta,
    "from_meta_without_name": FromMetaWithoutName,
    "lambda": Lambda,
    "lambda_keyword": LambdaKeyword,
    "bind_too_few": BindTooFew,
    "bind_too_many": BindTooMany,
    "bind_missing_with_keywords": BindMissingWithKeywords,
    "bind_multiple_values": BindMultipleValues,
    "bind_unexpected_keyword": BindUnexpectedKeyword,
    "bind_nonstr_keyword": BindNonStringKeyword,
    "bind_type_test": BindTypeTest,
    "bind_lambda": BindLambda,
    "bind_keyword_dictionary": BindKeywordDictionary,
    "recorder_cold_line": RecorderColdLine,
}


# --- plants: faults put there on purpose, for the self-tests of the sweep ----------


class PlantedCrash(FitUniform):
    """Crashes the process at n = 1: the sweep must report a crash at that n and
    go on past it."""

    def target(self):
        if self.n == 1:
            import faulthandler

            return faulthandler._sigsegv, (), None
        return FitUniform.target(self)


class PlantedColumnChange(Transform):
    """A frame whose length changes the column: every run that fails after the
    length was taken must be reported as a failed transform that assigned it."""

    class Frame(S.Frame):
        def __len__(self):
            self.loc.stored = self.marker
            return self.rows

    def setup(self):
        Instance.setup(self)
        # Making the size an int must allocate, after the length was taken: 2**40
        # needs two digits, beyond every version's cache of small ints (3.15
        # keeps them up to 1024) and its free list of one-digit ones (3.14).
        self.frame = self.Frame(("a", "b"), (0.75, 0.25), rows=1 << 40)
        self.frame.marker = object()
        self.prepare()

    def check_result(self, result):
        return None


class PlantedSystemError(Construct):
    """A call that returns NULL without setting an exception."""

    def target(self):
        return _testcapi.return_null_without_error, (), None


class PlantedLeak(Fit):
    """A column whose value_counts keeps a new dictionary per call: the leak check
    of the failure paths must see the blocks grow."""

    KEPT = []

    class Column(S.Column):
        def value_counts(self, **keywords):
            PlantedLeak.KEPT.append(keywords)
            # Allocations after the leak, so that runs fail with it in place.
            PlantedLeak.SPENT = [[] for _ in range(4)]
            return self.counts

    def setup(self):
        Instance.setup(self)
        self.frame.column = self.Column(self.frame.counts)
        self.frame.loc.column = self.frame.column
        self.prepare()


PLANTED = {
    "planted_leak": PlantedLeak,
    "planted_crash": PlantedCrash,
    "planted_column_change": PlantedColumnChange,
    "planted_system_error": PlantedSystemError,
}


# --- the sweep --------------------------------------------------------------------


def attempt(function, args, kwargs, start, stop):
    """Calls `function` with allocations failing from the start-th; the hooks are
    removed as the very first thing once it returns or raises.

    The module is called straight from this frame, with no Python frame of ours in
    between, and this frame's own frame object is made beforehand: from 3.11 the
    interpreter makes frame objects only when a traceback needs one, and when that
    allocation is the one failing, an exception passing through the frame turns
    into SystemError "error return without exception set" (pure Python code does
    the same), which would be blamed on the module."""
    sys._getframe()
    if kwargs is None:
        _testcapi.set_nomemory(start, stop)
        try:
            return function(*args)
        finally:
            _testcapi.remove_mem_hooks()
    _testcapi.set_nomemory(start, stop)
    try:
        return function(*args, **kwargs)
    finally:
        _testcapi.remove_mem_hooks()


def attempt_import(op, start, stop):
    """Start-up: the create and the exec call of the import system, in one region."""
    sys._getframe()
    create, execute, spec = op.create, op.execute, op.spec
    _testcapi.set_nomemory(start, stop)
    try:
        module = create(spec)
        execute(module)
        return module
    finally:
        _testcapi.remove_mem_hooks()


def say(line):
    os.write(1, (line + "\n").encode())


def prepared(operation):
    """The operation, set up and warmed up: the first runs fill caches (lookup
    sites, traceback code objects, the FitScope free list) that later runs then
    find. Import cannot be warmed up."""
    op = (OPERATIONS.get(operation) or PLANTED[operation])()
    op.setup()
    if op.warm_up:
        for _ in range(3):
            try:
                op.call()
            except Exception:
                pass
            op.reset()
    return op


def sweep(operation, variant, first, last):
    op = prepared(operation)
    gc.disable()
    ended_at = None
    for n in range(first, last + 1):
        say("start %d" % n)
        result = error = None
        # A full collection also empties the interpreter's free lists (tuples,
        # dicts, floats, frames...), so the objects the operation makes come from
        # the allocator, where they can fail, and not from a list of spares.
        stop = 0 if variant == "rest" else n + 1
        op.n = n
        target = op.target()
        gc.collect()
        try:
            if target is None:
                result = attempt_import(op, n, stop)
            else:
                result = attempt(*target, n, stop)
        except BaseException as e:
            error = e
        target = None
        try:
            problem = op.check(result, error)
        except BaseException as e:  # a check that cannot run is a problem too
            problem = "check failed: %s" % "".join(traceback.format_exception_only(type(e), e)).strip()
        outcome = "result" if error is None else type(error).__name__
        completed = op.completed(error)
        say(json.dumps({"n": n, "outcome": outcome, "problem": problem, "completed": completed,
                        "entries": [] if error is None else [line for line, _ in module_entries(error)]}))
        result = error = None
        op.reset()
        if completed and (variant == "rest" or (op.once_per_process and outcome == "result")):
            ended_at = n
            break
    gc.enable()
    say(json.dumps({"done": True, "ended_at": ended_at, "notes": op.notes}))


def leak_passes(op, ends_at, variant, passes):
    for _ in range(passes):
        for n in range(ends_at):
            op.n = n
            target = op.target()
            gc.collect()
            try:
                attempt(*target, n, 0 if variant == "rest" else n + 1)
            except BaseException:
                pass
            target = None
            op.reset()


def leak_sweep(operation, passes):
    """The failing runs again and again: after two passes to settle, the allocated
    blocks must be where they were after `passes` more. Prints one JSON line per
    variant: {"variant", "ends_at", "blocks"}."""
    op = prepared(operation)
    gc.disable()
    ends_at = None
    for n in range(LIMIT):
        op.n = n
        target = op.target()
        gc.collect()
        try:
            attempt(*target, n, 0)
            completed = True
        except BaseException as e:
            completed = op.completed(e)
        target = e = None
        op.reset()
        if completed:
            ends_at = n
            break
    for variant in ("rest", "single"):
        leak_passes(op, ends_at, variant, 2)
        gc.collect()
        before = sys.getallocatedblocks()
        leak_passes(op, ends_at, variant, passes)
        gc.collect()
        after = sys.getallocatedblocks()
        say(json.dumps({"variant": variant, "ends_at": ends_at, "blocks": after - before}))
    say(json.dumps({"done": True}))


LIMIT = 5000

if __name__ == "__main__":
    if sys.argv[2] == "leak":
        leak_sweep(sys.argv[1], int(sys.argv[3]))
    else:
        sweep(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
