"""Per-call cost of the module against the plain class, with pandas and numpy
replaced by plain Python classes.

    python standins.py OUTPUT.json [--quick]          time every operation
    python standins.py OUTPUT.json --instructions      count instructions (callgrind)
    python standins.py --report OUTPUT.json ...        results-standins-3.X.md, and the README section

With real pandas a `fit` at 10 rows costs some 200 microseconds, and the one or
two the class around it adds are lost in that figure's noise. Here the frame,
its `.loc`, the column, the categories Series and `np.random` are small Python
classes with the same methods (every result made beforehand), so what remains
is the calls themselves: how the module reaches them against how the
interpreter does for the same class written in Python (`plain.py`). The
statements are those of `cases.py`, in the same generated loops; the module's
and the plain class's `np` global are the stand-in while this runs.
"""
import gc
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import types

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "README.md")
BEGIN = "<!-- stand-in results: begin (written by benchmarks/run --standins) -->"
END = "<!-- stand-in results: end -->"

OPERATIONS = ("construct", "fit", "fit_uniform", "transform", "inverse_transform", "from_meta",
              "binding_failure")
CATEGORIES = ("a", "b")
ROWS = 10
# Calls per callgrind part; the warm-up passes CPython 3.8-3.10's threshold of
# 1,024 runs before a code object caches its global lookups.
CALLS = 2000
WARMUP = 1100


# --- the stand-ins ------------------------------------------------------------------
#
# Not the test suite's stand-ins (tests/standins.py), on purpose. Each implementation
# gets objects of its own (StandinCase below), which those classes would allow as
# well; but they keep what every call was given (the function `apply` got and
# whether it gave p, every key stored, `choice`'s arguments) for the tests' checks,
# work that here would be measured inside each call of both implementations. These do
# only what pandas and numpy are asked for (`apply` calls the function once per
# category, `choice` takes numpy's parameters), and results-standins-*.json were
# measured with them.


class Series:
    """What `value_counts` gives and `apply` gives back: `index`, `values`, a length."""

    def __init__(self, index, values, applied=None):
        self.index = index
        self.values = values
        self.applied = applied

    def __len__(self):
        return len(self.index)

    def apply(self, function):
        for x in self.index:
            function(x)
        return self.applied


class Column:
    def __init__(self, counts):
        self.counts = counts

    def value_counts(self, normalize=False, sort=True, dropna=True):
        return self.counts


class Loc:
    def __init__(self, column):
        self.column = column
        self.stored = None

    def __getitem__(self, key):
        return self.column

    def __setitem__(self, key, value):
        self.stored = value


class Frame:
    def __init__(self, rows=ROWS):
        n = len(CATEGORIES)
        uniform = Series(CATEGORIES, (1.0 / n,) * n)
        self.loc = Loc(Column(Series(CATEGORIES, (0.7, 0.3), uniform)))
        self.rows = rows

    def __len__(self):
        return self.rows


class Random:
    def __init__(self):
        self.drawn = ["a"] * ROWS

    def choice(self, a, size=None, replace=True, p=None):
        return self.drawn


def standin_numpy():
    np = types.ModuleType("numpy")
    np.random = Random()
    return np


# --- the cases ----------------------------------------------------------------------


class StandinCase:
    """One operation: for each implementation, a runner over the stand-ins."""

    def __init__(self, operation):
        import cases

        self.operation = operation
        self.rows = self.categories = None
        self.key = operation
        self.arguments = {}
        self.runners = {}
        for impl in cases.IMPLEMENTATIONS:
            # Stand-ins of its own: what one implementation does to an object's
            # layout must not change another's reads.
            frame = Frame()
            cls = cases.CLASSES.get(impl, cases.CLASSES["module"])
            t = cls(cases.COLUMN, operation == "fit_uniform")
            t.fit(frame)
            values = {
                "T": cls, "t": t, "df": frame, "c": t.categories, "name": cases.COLUMN,
                "meta": cases.Nominal(cases.COLUMN), "np": NP, "E": cases.NonInvertibleTransformError,
                "message": cases.BINDING_MESSAGE,
            }
            self.arguments[impl] = tuple(values[n] for n in cases.LOCALS)
            self.runners[impl] = cases.compile_runner(cases.STATEMENTS[operation][impl])

    def run(self, impl, k):
        self.runners[impl](k, *self.arguments[impl])


# The floor's np; the module's and the plain class's globals get their own.
NP = standin_numpy()


def install():
    """Makes a stand-in numpy the `np` of the module and of the plain class."""
    import plain
    from vorlane.privacy.masking import swapping

    swapping.np = standin_numpy()
    plain.np = standin_numpy()


# --- time -------------------------------------------------------------------------------


def time_all(output, quick):
    import timing

    install()
    rounds = 21 if quick else 201
    results = []
    for operation in OPERATIONS:
        result = timing.time_case(StandinCase(operation), rounds)
        results.append(result)
        low, mid, high = result["module_over_plain"]
        print("  {:<20} module/plain {:.3f} ± {:.3f}  module {:.3f} µs  plain {:.3f} µs".format(
            operation, mid, (high - low) / 2, result["seconds"]["module"] * 1e6,
            result["seconds"]["plain"] * 1e6), flush=True)
    update(output, {"environment": timing.environment(), "timing": results})


def update(output, entries):
    data = {}
    if os.path.exists(output):
        with open(output) as f:
            data = json.load(f)
    data.update(entries)
    with open(output, "w") as f:
        json.dump(data, f, indent=1)


# --- instructions ---------------------------------------------------------------------


def child():
    import cases

    install()
    built = [StandinCase(operation) for operation in OPERATIONS]
    gc.disable()
    for case in built:
        for impl in cases.IMPLEMENTATIONS:
            case.run(impl, WARMUP)
        for _ in range(2):
            for impl in cases.IMPLEMENTATIONS:
                gc.collect()
                os.getppid()
                case.run(impl, CALLS)
                os.getppid()


def count_all(output, quick):
    """Each implementation measured twice, the smaller count kept, as
    instructions.py does; the parts are read by its reader."""
    import cases
    import instructions
    from vorlane.privacy.masking import swapping

    valgrind = shutil.which("valgrind")
    if valgrind is None:
        print("standins: valgrind not found; no instruction counts")
        return 0
    work = tempfile.mkdtemp(prefix="swapping-standins-")
    out = os.path.join(work, "callgrind.out")
    proc = subprocess.run(
        [valgrind, "--tool=callgrind", "--dump-before=getppid", "--callgrind-out-file=" + out,
         sys.executable, os.path.abspath(__file__), "--child"],
        cwd=HERE, env=dict(os.environ, PYTHONHASHSEED="0"), stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT, universal_newlines=True)
    if proc.returncode != 0:
        print(proc.stdout[-4000:])
        print("standins: the callgrind run failed (exit {})".format(proc.returncode))
        return 1
    module_object = os.path.realpath(swapping.__file__)
    parts = sorted((p for p in os.listdir(work) if re.match(r"callgrind\.out\.\d+$", p)),
                   key=lambda p: int(p.rsplit(".", 1)[1]))
    names = {}
    counts = [instructions.read_part(os.path.join(work, p), names, module_object) for p in parts]
    shutil.rmtree(work, ignore_errors=True)
    results = []
    index = 1
    for operation in OPERATIONS:
        measured = {impl: [] for impl in cases.IMPLEMENTATIONS}
        for _ in range(2):
            for impl in cases.IMPLEMENTATIONS:
                total, own, groups = counts[index]
                measured[impl].append((total / CALLS, own / CALLS,
                                       {g: v / CALLS for g, v in groups.items()}))
                index += 2
        best = {impl: min(v, key=lambda m: m[0]) for impl, v in measured.items()}
        entry = {
            "operation": operation,
            "ir_per_call": {impl: b[0] for impl, b in best.items()},
            "module_own_ir_per_call": best["module"][1],
            "groups_per_call": {impl: b[2] for impl, b in best.items()},
        }
        entry["module_minus_plain"] = entry["ir_per_call"]["module"] - entry["ir_per_call"]["plain"]
        results.append(entry)
        print("  {:<20} module {:>8.0f}  plain {:>8.0f}  module-plain {:>+7.0f}".format(
            operation, entry["ir_per_call"]["module"], entry["ir_per_call"]["plain"],
            entry["module_minus_plain"]), flush=True)
    update(output, {"instructions": results})
    return 0


# --- report -------------------------------------------------------------------------------


def version_key(data):
    return tuple(int(x) for x in data["environment"]["python"].split("."))


def bar(data, operation):
    """Whether module <= plain: in instructions when counted, and in time
    (median of the per-round ratios; within the spread between rounds, '~')."""
    timing = {e["operation"]: e for e in data.get("timing", [])}.get(operation)
    counted = {e["operation"]: e for e in data.get("instructions", [])}.get(operation)
    verdicts = []
    if counted is not None:
        verdicts.append("yes" if counted["module_minus_plain"] <= 0 else "no")
    if timing is not None:
        low, mid, high = timing["module_over_plain"]
        verdicts.append("yes" if mid <= 1.0 else "~" if mid - 1.0 <= (high - low) / 2 else "no")
    return " / ".join(verdicts) or "–"


def table(data):
    import cases

    timing = {e["operation"]: e for e in data.get("timing", [])}
    counted = {e["operation"]: e for e in data.get("instructions", [])}
    lines = [
        "| operation | module / plain, time | module µs | plain µs | module Ir | plain Ir "
        "| module − plain Ir | of which the module's own code | met (Ir / time) |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for operation in OPERATIONS:
        t = timing.get(operation)
        c = counted.get(operation)
        row = [cases.TITLES[operation]]
        if t:
            low, mid, high = t["module_over_plain"]
            row += ["{:.3f} ± {:.3f}".format(mid, (high - low) / 2),
                    "{:.3f}".format(t["seconds"]["module"] * 1e6),
                    "{:.3f}".format(t["seconds"]["plain"] * 1e6)]
        else:
            row += ["–"] * 3
        if c:
            ir = c["ir_per_call"]
            row += ["{:,.0f}".format(ir["module"]), "{:,.0f}".format(ir["plain"]),
                    "{:+,.0f}".format(c["module_minus_plain"]),
                    "{:,.0f}".format(c["module_own_ir_per_call"])]
        else:
            row += ["–"] * 4
        row.append(bar(data, operation))
        lines.append("| " + " | ".join(row) + " |")
    return lines


def groups_table(data):
    """module − plain per call, by the interpreter function that runs the instructions."""
    import instructions

    names = [g for g, _ in instructions.GROUPS] + [instructions.OWN, instructions.OTHER]
    lines = ["| operation | " + " | ".join(names) + " |", "|---|" + "---|" * len(names)]
    for c in data.get("instructions", []):
        g = c["groups_per_call"]
        diff = [g["module"].get(n, 0) - g["plain"].get(n, 0) for n in names]
        lines.append("| {} | ".format(c["operation"]) + " | ".join("{:+,.0f}".format(d) for d in diff) + " |")
    return lines


def label(data):
    """The interpreter's version, marked "t" for a free-threaded build (whose results
    file says so in its name, results-standins-3.13t.json)."""
    return data["environment"]["python"] + ("t" if data.get("file", "").endswith("t.json") else "")


def standin_title(data):
    return "CPython {} (stand-ins)".format(label(data))


def standin_markdown(data):
    out = ["# " + standin_title(data), "",
           "Written by `benchmarks/standins.py --report` from `{}`; what the stand-ins are and how they "
           "are measured is in [the benchmarks' README](README.md).".format(json_name(data)), ""]
    out += table(data) + [""]
    if data.get("instructions"):
        out += ["module − plain instructions per call, by where they run:", ""] + groups_table(data) + [""]
    return "\n".join(out)


def json_name(data):
    return data.get("file") or "results-standins-{}.json".format(
        ".".join(data["environment"]["python"].split(".")[:2]))


def report(paths):
    """Writes results-standins-3.X.md beside each JSON file, given or found beside
    this file, and the README's section: the bar on every interpreter, and a link
    to each one's file."""
    results = []
    seen = {os.path.realpath(p) for p in paths}
    found = [p for p in sorted(glob.glob(os.path.join(HERE, "results-standins-*.json")))
             if os.path.realpath(p) not in seen]
    for path in list(paths) + found:
        with open(path) as f:
            data = json.load(f)
        data["file"] = os.path.basename(path)
        with open(re.sub(r"\.json$", ".md", path), "w") as f:
            f.write(standin_markdown(data))
        results.append(data)
    results.sort(key=version_key, reverse=True)
    out = [BEGIN, ""]
    summary = ["| operation | " + " | ".join(label(d) for d in results) + " |",
               "|---|" + "---|" * len(results)]
    import cases

    for operation in OPERATIONS:
        summary.append("| {} | ".format(cases.TITLES[operation])
                       + " | ".join(bar(d, operation) for d in results) + " |")
    out += ["### Module ≤ plain class per call, with stand-ins (instructions / time)", ""] + summary + [""]
    out += ["Each interpreter's table (time and instructions per call, and module − plain by where the "
            "instructions run) is in a file of its own:", ""]
    out += ["- [{}]({})".format(standin_title(d), json_name(d)[:-5] + ".md") for d in results] + [""]
    out.append(END)
    with open(README) as f:
        text = f.read()
    section = "\n".join(out)
    if BEGIN in text:
        text = re.sub(re.escape(BEGIN) + ".*?" + re.escape(END), lambda m: section, text, flags=re.S)
    else:
        text = text.rstrip("\n") + "\n\n" + section + "\n"
    with open(README, "w") as f:
        f.write(text)


if __name__ == "__main__":
    if sys.argv[1] == "--child":
        child()
    elif sys.argv[1] == "--report":
        report(sys.argv[2:])
    elif "--instructions" in sys.argv:
        sys.exit(count_all(sys.argv[1], "--quick" in sys.argv))
    else:
        time_all(sys.argv[1], "--quick" in sys.argv)
