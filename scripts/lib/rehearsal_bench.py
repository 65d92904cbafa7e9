"""`rehearse-hosts bench`: vorlane-mask on a Parquet directory (64 million rows, the
scale benchmark's frame) with its workers on four hosts against the same workers on one
host, and the same four hosts with one of them cut off for good while it masks.

Each run's masked column is checked equal to the one-host run's (a digest of its values
in order); the in-memory comparison is the tests' (tests/hosts), on smaller input.
"""
import os
import shutil
import sys
import tempfile
import time

from rehearsal import Rehearsal

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ROWS = 64_000_000
WORKER_HOSTS = 4


def _argv(hosts, source, output):
    from frames import COLUMN, SEED

    return [source, "--output", output, "--seed", str(SEED), "--column", COLUMN, "--quiet",
            "--overwrite", "--scheduler", hosts.scheduler_address]


def _timed(hosts, source, output, say, cut_after=None):
    """One run; with `cut_after` seconds, worker1's link is cut once that much of the run
    has gone and it has tasks under way. (seconds, load before, load after, events)"""
    before = os.getloadavg()[0]
    run = hosts.start_command(_argv(hosts, source, output))
    events = []
    try:
        if cut_after is not None:
            hosts.wait_for(lambda: (time.monotonic() - run.started > cut_after
                                    and hosts.busy_on("worker1") > 0) or run.popen.poll() is not None,
                           600, "worker1 busy")
            hosts.cut("worker1")
            events.append("cut at %.1f s" % (time.monotonic() - run.started))
        run.finish(timeout=900)
    finally:
        run.kill()
    if run.status != 0:
        raise AssertionError("vorlane-mask failed (%d): %s" % (run.status, run.stderr))
    return run.seconds, before, os.getloadavg()[0], events


def bench(python, rows, rate, processes, say):
    sys.path.insert(0, os.path.join(ROOT, "benchmarks", "scale"))
    from end_to_end import FILE_ROWS, ROW_GROUP, column_digest
    from frames import write_parquet_input

    data = tempfile.mkdtemp(prefix="vorlane-rehearsal-bench-")
    try:
        source = os.path.join(data, "input")
        say("writing %d rows of Parquet into %s" % (rows, source))
        write_parquet_input(source, rows, FILE_ROWS, ROW_GROUP)
        results = []
        digests = {}
        common = dict(python=python, worker_hosts=WORKER_HOSTS, processes=processes, rate=rate,
                      say=say)
        for name, options, cut in (
                ("%d workers on one host" % (WORKER_HOSTS * processes), dict(one_host=True), None),
                ("%d workers on %d hosts" % (WORKER_HOSTS * processes, WORKER_HOSTS),
                 dict(client_with_scheduler=True), None),
                ("%d hosts, worker1 cut off while masking" % WORKER_HOSTS,
                 dict(client_with_scheduler=True), "half")):
            with Rehearsal(**dict(common, **options)) as hosts:
                output = os.path.join(data, "masked-%d.parquet" % len(results))
                after = None
                if cut == "half":
                    after = results[1][1] / 2
                seconds, before, load_after, events = _timed(hosts, source, output, say, after)
                digests[name] = column_digest(output)
                shutil.rmtree(output)
            results.append((name, seconds, before, load_after, events))
            say("%s: %.1f s (load %.1f -> %.1f)%s" % (
                name, seconds, before, load_after, "".join("; " + e for e in events)))
        same = len(set(digests.values())) == 1
        print()
        print("| run (%s rows, links at %s) | seconds | load before -> after |" % (
            format(rows, ","), rate))
        print("| --- | --- | --- |")
        for name, seconds, before, load_after, events in results:
            print("| %s%s | %.1f | %.1f -> %.1f |" % (name, " (%s)" % "; ".join(events) if events else "",
                                                     seconds, before, load_after))
        print()
        print("lost host's cost: %.1f s; masked columns of the three runs %s" % (
            results[2][1] - results[1][1], "identical" if same else "DIFFER"))
        if not same:
            raise AssertionError("the runs' masked columns differ: %s" % digests)
    finally:
        shutil.rmtree(data, ignore_errors=True)
