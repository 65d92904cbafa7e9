"""Drives fault_child.py: one subprocess per sweep, so that a crash shows as a crash
with the n at which it happened."""
import atexit
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(HERE, "fault_child.py")
# Not the repository root: its vorlane/ would hide the installed package.
CWD = tempfile.mkdtemp(prefix="swapping-faults-")
atexit.register(shutil.rmtree, CWD, True)
# No operation of the module comes near this many allocations; a sweep that
# reaches it has not terminated.
LIMIT = 5000


def operations():
    sys.path.insert(0, HERE)
    try:
        import fault_child
    finally:
        sys.path.remove(HERE)
    operations = fault_child.OPERATIONS
    return (list(operations), {k for k, v in operations.items() if v.once_per_process},
            {k for k, v in operations.items() if v.may_need_no_allocation})


def run_child(operation, variant, first, last):
    """One subprocess; returns (runs, ended_at, crash, started): crash is None or
    a text, started the n of the last run begun."""
    env = dict(os.environ)
    if operation.startswith("planted") and "ASAN_OPTIONS" in env:
        # A crash planted on purpose is no finding of the sanitizer run.
        env["ASAN_OPTIONS"] += ":handle_segv=0"
    proc = subprocess.run(
        [sys.executable, "-X", "faulthandler", CHILD, operation, variant, str(first), str(last)],
        capture_output=True, text=True, cwd=CWD, timeout=600, env=env,
    )
    runs, started, done = [], None, None
    for line in proc.stdout.splitlines():
        if line.startswith("start "):
            started = int(line.split()[1])
        elif line.startswith("{"):
            record = json.loads(line)
            if "done" in record or "skip" in record:
                done = record
            else:
                runs.append(record)
    crash = None
    if proc.returncode != 0 or done is None:
        crash = "%s %s: exit status %s at n=%s\n%s" % (
            operation, variant, proc.returncode, started, proc.stderr[-3000:])
    if done and "skip" in done:
        return None, done["skip"], None, None
    for key, count in (done or {}).get("notes", {}).items():
        runs.append({"note": key, "count": count})
    return runs, (done or {}).get("ended_at"), crash, started


def sweep_fresh(operation, last=LIMIT, parallel=8):
    """Every n in a process of its own, failing every allocation from the n-th on:
    each run is the first attempt of a fresh interpreter. Ends at the first run
    that gets to the end. The processes run `parallel` at a time."""
    from concurrent.futures import ThreadPoolExecutor

    runs, crashes, ended_at = [], [], None
    with ThreadPoolExecutor(parallel) as pool:
        for wave in range(0, last + 1, parallel):
            ns = range(wave, min(wave + parallel, last + 1))
            for n, (part, ended, crash, _) in zip(ns, pool.map(lambda n: run_child(operation, "rest", n, n), ns)):
                runs += [r for r in part if "note" not in r]
                if crash:
                    crashes.append(crash)
                if ended is not None:
                    return runs, crashes, n
    return runs, crashes, ended_at


# Why start-up cannot be swept on this interpreter, or None. The free-threaded
# 3.13 builds hang at these sweeps in CPython itself, whatever the module does:
# - PyList_New frees a list's item array twice when it cannot allocate it, and the
#   process then spins in mimalloc at exit (cpython_list_double_free.py);
# - when the GIL is turned on for a module that does not declare Py_mod_gil, the
#   RuntimeWarning runs warnings.py and linecache.py, and the interpreter loops for
#   ever when the int an exception handler is given cannot be allocated
#   (cpython_unwind_hang.py; 3.11 to 3.13 do that, the default builds never warn);
# - a module loaded again after a failed allocation finds a dictionary left
#   inconsistent, and crashes (cpython_retry_crash.py, with array and _pickle).
START_UP_UNSWEEPABLE = (
    "CPython %s (free-threaded) hangs in its own code when allocations fail at start-up: "
    "tests/robustness/cpython_list_double_free.py and cpython_unwind_hang.py show it "
    "without the module" % sys.version.split()[0]
    if sysconfig.get_config_var("Py_GIL_DISABLED") and sys.version_info[:2] == (3, 13) else None)


def sweep(operation, variant, last=LIMIT, once_per_process=False):
    """Every n from 0 to `last`; a "rest" sweep stops at the first run that gets to
    the end (a result or a documented error). Returns a summary: runs, the n at
    which it ended, outcomes, problems, crashes."""
    if (once_per_process or variant == "fresh") and START_UP_UNSWEEPABLE:
        return {"operation": operation, "variant": variant, "skipped": START_UP_UNSWEEPABLE}
    runs, crashes, first, ended_at = [], [], 0, None
    if variant == "fresh":
        runs, crashes, ended_at = sweep_fresh(operation, last)
        first = last + 1
    while first <= last:
        part, ended_at, crash, started = run_child(operation, variant, first, last)
        if part is None:
            return {"operation": operation, "variant": variant, "skipped": ended_at}
        runs += part
        if crash:
            crashes.append(crash)
            if started is None:
                break  # it did not get as far as its first run
            first = started + 1  # go on past the crash, so every crash is found
            continue
        if variant == "single" and once_per_process and ended_at is not None:
            first = ended_at + 1  # a successful import ends its process
            continue
        break
    notes = {}
    for r in [r for r in runs if "note" in r]:
        notes[r["note"]] = notes.get(r["note"], 0) + r["count"]
    runs = [r for r in runs if "note" not in r]
    outcomes, lines = {}, set()
    for r in runs:
        outcomes[r["outcome"]] = outcomes.get(r["outcome"], 0) + 1
        lines.update(r["entries"])
    return {
        "operation": operation,
        "variant": variant,
        "runs": len(runs),
        "swept": (min(r["n"] for r in runs), max(r["n"] for r in runs)) if runs else None,
        "ended_at": ended_at,
        "successes": outcomes.get("result", 0),
        "completed": sum(1 for r in runs if r["completed"]),
        # The module's lines whose failure was recorded in some run.
        "lines": sorted(lines),
        "outcomes": outcomes,
        "problems": [(r["n"], r["problem"]) for r in runs if r["problem"]],
        "notes": notes,
        "crashes": crashes,
    }


def report(summary):
    """Appends the summary to the file named by SWAPPING_ROBUSTNESS_REPORT, if set."""
    path = os.environ.get("SWAPPING_ROBUSTNESS_REPORT")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(dict({"kind": "faults"}, **summary)) + "\n")


def leak_sweep(operation, passes=10):
    """Runs fault_child's leak mode: {variant: blocks moved over `passes` passes of
    every failing run}, plus "ends_at"."""
    proc = subprocess.run(
        [sys.executable, "-X", "faulthandler", CHILD, operation, "leak", str(passes)],
        capture_output=True, text=True, cwd=CWD, timeout=600,
    )
    if proc.returncode != 0:
        raise AssertionError("leak sweep of %s: exit status %s\n%s" % (operation, proc.returncode, proc.stderr[-3000:]))
    result = {}
    for line in proc.stdout.splitlines():
        record = json.loads(line)
        if "variant" in record:
            result[record["variant"]] = record["blocks"]
            result["ends_at"] = record["ends_at"]
    return result
