"""`vorlane-mask`'s start-up and shutdown, each in a fresh process: the client imports
its modules alone while the cluster's workers import theirs, the workers hold their
modules before their first task, and the cluster's processes end, killed once the
output is in place and closed gracefully before."""
import json
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("dask.dataframe", reason="the dask extra is not installed")
pytest.importorskip("distributed", reason="the dask extra is not installed")
pytest.importorskip("pyarrow", reason="the dask extra is not installed")

from vorlane.privacy.masking import worker_preload

SCRIPT = os.path.join(os.path.dirname(sys.executable), "vorlane-mask")
RUN_TIMEOUT = 180


@pytest.fixture
def scratch(tmp_path):
    """The temporary directory of the processes a test starts (the command's scratch
    space and log go there), inside the test's own."""
    path = tmp_path / "tmp"
    path.mkdir()
    return path


def run_python(code, cwd, scratch):
    """Runs `code` in a fresh interpreter; its standard output, parsed as JSON."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=RUN_TIMEOUT, cwd=str(cwd),
                          env=dict(os.environ, TMPDIR=str(scratch)))
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.fixture
def parquet_input(tmp_path):
    random = np.random.RandomState(3)
    frame = pd.DataFrame({"colour": random.choice(["red", "green", "blue"], 1000),
                          "n": np.arange(1000)})
    path = str(tmp_path / "input.parquet")
    frame.to_parquet(path, index=False, row_group_size=250)
    return path


# Records every module a thread of the process begins and ends to initialise, and the
# time the command holds its cluster's thread still; then runs the command.
RECORDER = """
    import importlib, importlib.abc, json, sys, threading, time
    events = []

    class Recorder(importlib.abc.MetaPathFinder):
        def find_spec(self, name, path, target=None):
            for finder in sys.meta_path:
                if finder is self or not hasattr(finder, "find_spec"):
                    continue
                spec = finder.find_spec(name, path, target)
                if spec is not None:
                    break
            else:
                return None
            loader = spec.loader
            if loader is not None and hasattr(loader, "exec_module"):
                spec.loader = Timed(loader, name)
            return spec

    class Timed(importlib.abc.Loader):
        def __init__(self, loader, name):
            self.loader, self.name = loader, name
        def create_module(self, spec):
            events.append((time.monotonic(), threading.get_ident(), "create", self.name))
            return self.loader.create_module(spec)
        def exec_module(self, module):
            events.append((time.monotonic(), threading.get_ident(), "begin", self.name))
            try:
                self.loader.exec_module(module)
            finally:
                events.append((time.monotonic(), threading.get_ident(), "end", self.name))
        def __getattr__(self, attribute):
            return getattr(self.loader, attribute)

    sys.meta_path.insert(0, Recorder())
    from vorlane.privacy.masking import mask_cluster, mask_command

    held = []
    loop_thread = []
    real_loop_held = mask_cluster.loop_held

    class Held:
        def __init__(self, client):
            self.client = client
            self.block = real_loop_held(client)
        def __enter__(self):
            self.block.__enter__()
            held.append(time.monotonic())
            self.client.loop.add_callback(lambda: loop_thread.append(threading.get_ident()))
            # Work of the loop's that imports, as distributed's may at any time: it
            # must wait for the block's end.
            self.client.loop.add_callback(importlib.import_module, "colorsys")
        def __exit__(self, *exc):
            held.append(time.monotonic())
            return self.block.__exit__(*exc)

    mask_cluster.loop_held = Held
    status = mask_command.main(sys.argv[1:])
    unfinished = [name for name, module in list(sys.modules.items())
                  if getattr(getattr(module, "__spec__", None), "_initializing", False)]
    print(json.dumps({"status": status, "main": threading.main_thread().ident,
                      "held": held, "loop": loop_thread[0], "events": events,
                      "unfinished": unfinished}))
"""


def spans(events, until):
    """Per thread, the times from the start of its outermost import to its end, of
    imports begun before `until`; and the times other threads made an extension module."""
    found, depth, opened = [], {}, {}
    for when, thread, what, name in events:
        if when > until and not depth.get(thread):
            continue
        if what == "create":
            found.append((when, when, thread, name))
        elif what == "begin":
            if not depth.get(thread):
                opened[thread] = (when, name)
            depth[thread] = depth.get(thread, 0) + 1
        else:
            depth[thread] -= 1
            if not depth[thread]:
                begun, outer = opened.pop(thread)
                found.append((begun, when, thread, outer))
    return found


def test_the_client_imports_its_modules_with_no_other_thread_importing(parquet_input, tmp_path,
                                                                        scratch):
    code = RECORDER.replace("main(sys.argv[1:])", "main(%r)" % [
        parquet_input, "--column", "colour", "--output", str(tmp_path / "m.parquet"),
        "--workers", "2", "--quiet", "--seed", "1"])
    got = run_python(code, tmp_path, scratch)
    assert got["status"] == 0
    assert got["unfinished"] == []
    begin, end = got["held"]
    # By the end of the held block the heavy modules are made...
    made = {name for when, _, what, name in got["events"] if what == "begin" and when <= end}
    assert {"pandas", "pyarrow", "dask.dataframe", "pyarrow.parquet",
            "vorlane.privacy.masking.pipeline"} <= made
    # ... and from the start until then no two threads were ever importing at once
    # (the cluster's thread imports while the cluster starts, this one waiting).
    imports = sorted(spans(got["events"], end))
    assert imports
    overlapping = []
    for number, (_, ended, thread, name) in enumerate(imports):
        for began, _, other, other_name in imports[number + 1:]:
            if began > ended:
                break
            if other != thread:
                overlapping.append((name, other_name))
    assert overlapping == []
    # Within the block only this thread imports: the loop's own import waited.
    assert {thread for began, ended, thread, _ in imports if began >= begin} == {got["main"]}
    assert [thread for _, thread, what, name in got["events"]
            if name == "colorsys" and what == "begin"] == [got["loop"]]


WORKER_MODULES = """
    import json, sys
    import dask
    from vorlane.privacy.masking import mask_cluster, worker_preload

    def modules():
        return sorted(name for name in sys.modules
                      if name in worker_preload.MODULES or name == worker_preload.__name__)

    display = mask_cluster.Display(quiet=True)
    with dask.config.set({"temporary-directory": "work"}), mask_cluster.connect_local(
            display, workers=2, memory_limit=0, local_directory="work") as client:
        # The command's own order: its imports, then the first task.
        with mask_cluster.loop_held(client):
            import dask.dataframe, pyarrow.parquet
            from vorlane.privacy.masking import pipeline
        first = client.run(lambda: None)
        tasks = [client.submit(modules, pure=False, workers=[address])
                 for address in sorted(first)]
        print(json.dumps(client.gather(tasks)))
"""


def test_the_workers_hold_their_modules_before_their_first_task(tmp_path, scratch):
    os.mkdir(str(tmp_path / "work"))
    found = run_python(WORKER_MODULES, tmp_path, scratch)
    expected = sorted(worker_preload.MODULES + (worker_preload.__name__,))
    assert found == [expected, expected]


# Runs a block on the command's local cluster and ends it as the case says; the worker
# processes' exit codes and whether any is left.
ENDING = """
    import json, multiprocessing, sys, time
    import dask
    from vorlane.privacy.masking import mask_cluster

    case = sys.argv[1]
    display = mask_cluster.Display(quiet=True)
    processes = []
    try:
        with dask.config.set({"temporary-directory": "work"}), mask_cluster.connect_local(
                display, workers=2, memory_limit=0, local_directory="work",
                quick_end=lambda: case == "committed") as client:
            client.submit(sum, [1, 2]).result()
            processes = multiprocessing.active_children()
            if case == "failed":
                raise RuntimeError("a task failed")
    except RuntimeError:
        pass
    # What the command's cleanup waits for before it removes the scratch space.
    end = time.monotonic() + 10
    while multiprocessing.active_children() and time.monotonic() < end:
        time.sleep(0.05)
    print(json.dumps({"exitcodes": sorted(set(p.exitcode for p in processes)),
                      "count": len(processes),
                      "left": [p.pid for p in multiprocessing.active_children()]}))
"""


@pytest.mark.parametrize("case, killed", [
    ("committed", True), ("before the commit", False), ("failed", False)])
def test_the_cluster_ends_fast_only_once_the_output_is_in_place(tmp_path, scratch, case,
                                                                killed):
    os.mkdir(str(tmp_path / "work"))
    code = ENDING.replace("sys.argv[1]", repr(case))
    got = run_python(code, tmp_path, scratch)
    assert got["count"] == 2 and got["left"] == []
    if killed:
        assert got["exitcodes"] == [-9]
    else:
        assert -9 not in got["exitcodes"] and None not in got["exitcodes"]


def test_a_run_leaves_no_process_and_no_scratch_behind(parquet_input, tmp_path, scratch):
    import psutil

    output = str(tmp_path / "m.parquet")
    proc = subprocess.Popen([SCRIPT, parquet_input, "--column", "colour", "--output", output,
                             "--workers", "2", "--seed", "1"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            cwd=str(tmp_path), env=dict(os.environ, TMPDIR=str(scratch)))
    seen = set()
    try:
        parent = psutil.Process(proc.pid)
        while proc.poll() is None:
            try:
                seen.update(child.pid for child in parent.children(recursive=True))
            except psutil.NoSuchProcess:
                break
            time.sleep(0.01)
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert "colour (proportional)" in out
    # The nannies' worker processes, at least, were seen; none is left.
    assert len(seen) >= 2
    assert [pid for pid in seen if psutil.pid_exists(pid)
            and psutil.Process(pid).status() != psutil.STATUS_ZOMBIE] == []
    assert os.listdir(str(scratch)) == []
    assert pd.read_parquet(output)["n"].tolist() == list(range(1000))


# Runs the command, a signal coming while it imports its modules with the cluster's
# thread held; the worker processes it had then, and what is left of them.
SIGNAL_WHILE_IMPORTING = """
    import json, multiprocessing, os, signal, sys
    from vorlane.privacy.masking import mask_cluster, mask_command

    real_loop_held = mask_cluster.loop_held
    processes = []

    class Held:
        def __init__(self, client):
            self.block = real_loop_held(client)
        def __enter__(self):
            self.block.__enter__()
            processes.extend(multiprocessing.active_children())
            os.kill(os.getpid(), signal.SIGTERM)
        def __exit__(self, *exc):
            return self.block.__exit__(*exc)

    mask_cluster.loop_held = Held
    status = mask_command.main(sys.argv[1:])
    print(json.dumps({"status": status, "count": len(processes),
                      "exitcodes": sorted(set(p.exitcode for p in processes)),
                      "left": [p.pid for p in multiprocessing.active_children()]}))
"""


def test_a_signal_while_the_client_imports_closes_the_cluster_gracefully(parquet_input,
                                                                         tmp_path, scratch):
    output = str(tmp_path / "m.parquet")
    code = SIGNAL_WHILE_IMPORTING.replace("main(sys.argv[1:])", "main(%r)" % [
        parquet_input, "--column", "colour", "--output", output, "--workers", "2"])
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=RUN_TIMEOUT, cwd=str(tmp_path),
                          env=dict(os.environ, TMPDIR=str(scratch)))
    got = json.loads(proc.stdout.splitlines()[-1])
    assert got["status"] == 128 + 15, proc.stderr
    assert proc.stderr == "vorlane-mask: stopped: SIGTERM; no output written\n"
    assert got["count"] == 2 and got["left"] == []
    assert -9 not in got["exitcodes"] and None not in got["exitcodes"]
    assert sorted(os.listdir(str(tmp_path))) == ["input.parquet", "tmp"]
    assert os.listdir(str(scratch)) == []
