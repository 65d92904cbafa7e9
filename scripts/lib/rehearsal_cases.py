"""The runs of `vorlane-mask` across a rehearsal's hosts, with and without faults, that
`scripts/rehearse-hosts` and tests/hosts share: each returns an `Outcome` to judge.

Every fault lands during the masking: it waits for the scheduler to have tasks under way
on the host it strikes, as the scheduler's state file tells, not for a time.
"""
import os
import subprocess
import sys
import time

SEED = 11
COLUMNS = [("colour", False), ("size", True)]
# Seconds within which a run that lost its scheduler must have ended: the kernel closes
# the connection after the TCP timeout (12 s), the client tries to reconnect for its
# own timeout (20 s), and the cluster's teardown takes a few more.
SCHEDULER_LOST_BOUND = 60


class Outcome:
    def __init__(self, run, output, expected=None, events=()):
        self.status = run.status
        self.seconds = run.seconds
        self.lines = [line for line in run.stderr.splitlines() if line.strip()]
        self.stderr = run.stderr
        self.stdout = run.stdout
        self.output = output
        self.exists = os.path.exists(output)
        parent = os.path.dirname(output)
        self.staging = [n for n in os.listdir(parent) if ".partial-" in n]
        self.difference = difference(output, expected) if (self.exists and expected is not None) else None
        self.events = list(events)

    def describe(self):
        return "status %d in %.1f s%s%s%s" % (
            self.status, self.seconds,
            "; output equal to the in-memory result" if self.exists and self.difference is None
            else "; output DIFFERS: %s" % self.difference if self.exists else "; no output",
            "; staging left: %s" % self.staging if self.staging else "",
            "; " + " / ".join(self.lines) if self.lines else "")


def write_input(path, rows, seed=0):
    import numpy as np
    import pandas as pd

    random = np.random.RandomState(seed)
    colours = np.array(["red", "green", "blue", "grey", "teal", None], dtype=object)
    pd.DataFrame({
        "colour": colours[random.choice(6, rows, p=[0.3, 0.25, 0.2, 0.1, 0.05, 0.1])],
        "n": np.arange(rows),
        "size": random.choice([1, 2, 3, 40, 500], rows),
        "x": random.standard_normal(rows).round(3),
    }).to_csv(path, index=False)
    return path


def in_memory(source):
    """The whole input in memory: np.random.seed, every transformer fitted, then each
    column transformed in the order given."""
    import numpy as np
    import pandas as pd

    from vorlane.privacy.masking.swapping import SwappingTransformer

    df = pd.read_csv(source)
    transformers = [SwappingTransformer(name, uniform=uniform).fit(df) for name, uniform in COLUMNS]
    np.random.seed(SEED)
    for transformer in transformers:
        transformer.transform(df)
    return df


def difference(output, expected):
    """None when the CSV `output` holds `expected` as pandas writes and reads it back,
    else what differs."""
    import tempfile

    import pandas as pd

    with tempfile.TemporaryDirectory() as scratch:
        written = os.path.join(scratch, "expected.csv")
        expected.to_csv(written, index=False)
        try:
            pd.testing.assert_frame_equal(pd.read_csv(output), pd.read_csv(written))
        except AssertionError as exc:
            return " ".join(str(exc).split())[:300]
    return None


def argv(rehearsal, source, output, blocksize="256kB", scheduler_file=False):
    """The command's arguments; the scheduler by its address, or by the file that the
    scheduler wrote (as batch systems hand it over)."""
    where = (["--scheduler-file", rehearsal.scheduler_file] if scheduler_file
             else ["--scheduler", rehearsal.scheduler_address])
    args = [source, "--output", output, "--seed", str(SEED), "--blocksize", blocksize,
            "--quiet"] + where
    for name, uniform in COLUMNS:
        args += ["--column", name + (":uniform" if uniform else "")]
    return args


def _output(rehearsal, case):
    directory = os.path.join(rehearsal.directory, "work", "out-" + case)
    os.makedirs(directory)
    return os.path.join(directory, "masked.csv")


def _started_on(rehearsal, run, host, timeout=60):
    """Waits until the scheduler has tasks under way on `host` (the run's own)."""
    rehearsal.wait_for(lambda: rehearsal.busy_on(host) > 0 or run.popen.poll() is not None,
                       timeout, "tasks under way on %s" % host)
    if run.popen.poll() is not None:
        raise AssertionError("the run ended before any task ran on %s" % host)


def across_hosts(rehearsal, source, expected, scheduler_file=False):
    output = _output(rehearsal, "run-by-file" if scheduler_file else "run")
    run = rehearsal.command(argv(rehearsal, source, output, scheduler_file=scheduler_file))
    return Outcome(run, output, expected)


def worker_cut(rehearsal, source, expected, restore=None, host="worker1"):
    """A worker host's link cut while it masks. `restore`: None (for good), "quickly"
    (back after 2 s, before the scheduler gives up on it) or "after-loss" (back once the
    scheduler has dropped its workers). The command finds the scheduler through its file."""
    output = _output(rehearsal, "cut-%s-%s" % (host, restore or "for-good"))
    run = rehearsal.start_command(argv(rehearsal, source, output, scheduler_file=True))
    events = []
    try:
        _started_on(rehearsal, run, host)
        rehearsal.cut(host)
        cut_at = time.monotonic()
        events.append("cut with %d tasks under way there" % rehearsal.busy_on(host))
        if restore == "quickly":
            time.sleep(2)
            rehearsal.restore(host)
        elif restore == "after-loss":
            rehearsal.wait_for(lambda: rehearsal.lost_from(host) or run.popen.poll() is not None,
                               60, "the scheduler to drop %s's workers" % host)
            events.append("dropped after %.1f s" % (time.monotonic() - cut_at))
            rehearsal.restore(host)
        run.finish()
    finally:
        run.kill()
    if rehearsal.lost_from(host):
        events.append("the scheduler lost %d workers of %s" % (len(rehearsal.lost_from(host)), host))
    return Outcome(run, output, expected, events)


def scheduler_cut(rehearsal, source, expected):
    output = _output(rehearsal, "cut-scheduler")
    run = rehearsal.start_command(argv(rehearsal, source, output))
    try:
        rehearsal.wait_for(lambda: sum(rehearsal.busy_on(h) for h in rehearsal.hosts
                                       if h.startswith("worker")) > 0
                           or run.popen.poll() is not None, 60, "tasks under way")
        rehearsal.cut("scheduler")
        cut_at = time.monotonic()
        run.finish(timeout=SCHEDULER_LOST_BOUND + 60)
        after = time.monotonic() - cut_at
    finally:
        run.kill()
    return Outcome(run, output, expected, ["ended %.1f s after the cut" % after])



def spill_failure_kept_in_memory(python=sys.executable):
    """Whether the distributed that `python` imports keeps data in memory when writing
    it to disk fails (its spill buffer handles the error: 2023.5 does; 2022.02 fails
    the task)."""
    done = subprocess.run(
        [python, "-c", "import distributed.spill as s; print(hasattr(s, 'HandledError'))"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, universal_newlines=True, timeout=60)
    return done.stdout.strip() == "True"

def disk_full(rehearsal, source, expected, host="worker1"):
    """The spill disk of `host`'s workers full before the run; every worker told to spill
    what it holds (its `worker_config`)."""
    rehearsal.fill_disk(host)
    output = _output(rehearsal, "disk-full")
    run = rehearsal.command(argv(rehearsal, source, output))
    return Outcome(run, output, expected)


# Every worker spills what it holds at once: a worker with a full disk meets it on its
# first result.
SPILL_EVERYTHING = {"distributed.worker.memory.target": 0.000001,
                    "distributed.worker.memory.spill": 0.000001}
