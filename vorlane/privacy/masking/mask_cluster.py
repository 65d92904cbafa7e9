"""The cluster `vorlane-mask` runs on, how its passes show progress, and what a worker
that died means to the user.

Progress lives in a `distributed.Client` subclass, never in dask's configuration: a
nanny that restarts a worker pickles the configuration, and a display holding the
client's event-loop objects cannot be pickled (the restart failed and the run hung).
The workers' own output (logs, tracebacks of the processes a signal or the memory limit
ended) goes to a log file: standard error, file descriptor 2, is that file while the
cluster lives, and the command's messages go to a duplicate of the terminal's.
"""
import asyncio
import contextlib
import inspect
import math
import os
import re
import signal
import sys
import threading
import time
import warnings

PROG = "vorlane-mask"

# Workers that may die while running one task before it fails the run: a worker killed
# once is replaced and the run goes on; a task that keeps killing them ends it.
ALLOWED_FAILURES = 2

# Seconds a computation may go on without a single worker before the run fails.
NO_WORKERS_WAIT = 30

# Each worker's numpy runs on one thread: the workers share the machine's cores.
THREAD_LIMITS = {"OMP_NUM_THREADS": 1, "MKL_NUM_THREADS": 1, "OPENBLAS_NUM_THREADS": 1}
# glibc's allocator thresholds, fixed where its adaptive ones settle for large arrays:
# arrays up to 32MiB (the most glibc takes) come from the heap, which keeps up to
# twice that free before giving memory back.
ALLOCATOR = {"MALLOC_MMAP_THRESHOLD_": 32 << 20, "MALLOC_TRIM_THRESHOLD_": 64 << 20}


def worker_environment():
    """The Dask configuration under which a cluster's worker processes start with one
    thread for numpy and allocator thresholds that keep large arrays' pages.

    distributed starts workers with MALLOC_TRIM_THRESHOLD_=65536. Any value of it
    turns off glibc's adaptive mmap threshold, so that every array of 4MB or more is
    mapped from the kernel and given back on each use, its pages faulting in every
    time (thousands of faults per task, which runs about 40% slower than in a
    plain process). Leaving the variable out is not enough: distributed also puts the
    variables into the environment of the process that starts the nannies, where the
    next cluster finds them; so both thresholds are set. Only variables set before the
    worker process starts (``pre-spawn-environ``) reach its allocator; older
    distributed sets them after (``environ``), too late to matter. A variable of the
    starting process's own environment wins over these, as distributed wants.
    """
    environ = {**THREAD_LIMITS, **ALLOCATOR}
    config = {
        "distributed.nanny.pre-spawn-environ": dict(environ),
        "distributed.nanny.environ": dict(environ),
    }
    if not getattr(sys, "_is_gil_enabled", lambda: True)():
        # The workers' sampling profiler walks the frames of threads that are running;
        # without the GIL those frames change under it, and a frame read half made
        # (its code a function) ends the worker with AttributeError.
        config["distributed.worker.profile.enabled"] = False
    return config


@contextlib.contextmanager
def worker_processes_environment():
    """While the block lasts, the worker processes that nannies of this process start
    (and restart) begin with the variables of `worker_environment`: they are held in
    Dask's configuration, and also put into this process's environment, which a worker
    process inherits: older distributed sets its ``environ`` only once the worker runs,
    too late for the allocator. A variable already set is left as it is; those added
    are removed again when the block ends."""
    import dask

    config = worker_environment()
    added = [name for name in config["distributed.nanny.environ"] if name not in os.environ]
    try:
        for name in added:
            os.environ[name] = str(config["distributed.nanny.environ"][name])
        with dask.config.set(config):
            yield
    finally:
        for name in added:
            os.environ.pop(name, None)


# Imported by each worker of the local cluster as it starts.
WORKER_PRELOAD = "vorlane.privacy.masking.worker_preload"

# Steps of 10 ms the scheduler is given to see killed workers go (2 s at most).
KILLED_WORKERS_WAIT_STEPS = 200

LOCAL_CONFIG = {
    "distributed.scheduler.allowed-failures": ALLOWED_FAILURES,
    # A paused worker waits for memory that never comes back: with every worker paused
    # the run would wait for ever. Past the limit a worker is restarted instead.
    "distributed.worker.memory.pause": False,
    "distributed.comm.timeouts.connect": "30s",
    "distributed.comm.timeouts.tcp": "60s",
}


@contextlib.contextmanager
def _nothing():
    yield


# ---------------------------------------------------------------------------
# What this process may use: its CPU affinity, and the limits of its control groups
# (a container's, a batch job's, a systemd unit's), which os.cpu_count() does not see.

CGROUP_ROOT = "/sys/fs/cgroup"
PROC_CGROUP = "/proc/self/cgroup"


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except (OSError, ValueError):
        return None


def _cgroup_dirs(controller, root=CGROUP_ROOT, proc=PROC_CGROUP):
    """The directories of this process's control group for `controller` and of each
    group above it (each group's limit applies), as either version mounts them:
    version 2 in one tree at `root` (or `root`/unified beside version 1), version 1 in
    a tree per controller."""
    dirs = []
    for line in (_read(proc) or "").splitlines():
        fields = line.split(":", 2)
        if len(fields) != 3:
            continue
        _, controllers, path = fields
        if controllers == "":
            bases = [b for b in (root, os.path.join(root, "unified"))
                     if os.path.isfile(os.path.join(b, "cgroup.controllers"))]
        elif controller in controllers.split(","):
            bases = [b for b in (os.path.join(root, controllers), os.path.join(root, controller))
                     if os.path.isdir(b)]
        else:
            continue
        if not bases:
            continue
        base = bases[0]
        # Inside a container the group's path may be the host's, not mounted here.
        here = os.path.normpath(os.path.join(base, path.lstrip("/")))
        while here != base and not os.path.isdir(here):
            here = os.path.dirname(here)
        while True:
            dirs.append(here)
            if here == base or not here.startswith(base):
                break
            here = os.path.dirname(here)
    return dirs


def _number(text):
    try:
        return int(text)
    except (TypeError, ValueError):
        return None


def usable_cores(root=CGROUP_ROOT, proc=PROC_CGROUP):
    """The cores this process may run on: its affinity, cut to its CPU quota."""
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    for directory in _cgroup_dirs("cpu", root, proc):
        quota = period = None
        limit = _read(os.path.join(directory, "cpu.max"))
        if limit is not None:
            text = (limit.split() + ["100000"])[:2]
            quota, period = _number(text[0]), _number(text[1])
        else:
            quota = _number(_read(os.path.join(directory, "cpu.cfs_quota_us")))
            period = _number(_read(os.path.join(directory, "cpu.cfs_period_us")))
        if quota is not None and quota > 0 and period:
            cores = min(cores, max(1, math.ceil(quota / period)))
    return max(1, cores)


def _machine_memory():
    try:
        import psutil

        return psutil.virtual_memory().total
    except ImportError:
        return os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")


def usable_memory(root=CGROUP_ROOT, proc=PROC_CGROUP, machine=None):
    """The bytes of memory this process may use: the machine's, cut to its control
    groups' limits."""
    memory = _machine_memory() if machine is None else machine
    for directory in _cgroup_dirs("memory", root, proc):
        for name in ("memory.max", "memory.limit_in_bytes"):
            limit = _number(_read(os.path.join(directory, name)))
            # "max" in version 2, a number near 2**63 in version 1: no limit.
            if limit is not None and 0 < limit < memory:
                memory = limit
    return memory


class UsageError(Exception):
    """Bad arguments or input: reported with exit status 2."""


class RunFailed(Exception):
    """The run failed after it started: reported with exit status 1."""


class Display:
    """Where and how the passes report themselves: one line each (none with `quiet`),
    and a progress bar only on a terminal."""

    def __init__(self, quiet):
        self.quiet = quiet
        try:
            self.bar = not quiet and sys.stderr.isatty()
        except (AttributeError, ValueError):
            self.bar = False
        self.step = None  # what the next pass does
        self.current = None  # what the pass under way does
        # (step, key): a step of the same computation that starts once the task of
        # `key` is done (a run of one submission counts, then masks).
        self.then = None

    @property
    def stream(self):
        # Looked up on every use: while the cluster lives, sys.stderr is the terminal's
        # duplicate (file descriptor 2 being the log).
        return sys.stderr

    def say(self, text):
        if self.quiet or self.stream is None:
            return
        try:
            print("%s: %s" % (PROG, text), file=self.stream, flush=True)
        except (OSError, ValueError):
            # Standard error is closed (a pipe into `head`): the run goes on silent.
            self.quiet, self.bar = True, False

    def pass_started(self):
        step, self.step = self.step, None
        if step:
            self.current = step
            self.say(step)

    def follow(self, futures, workers_alive):
        """Waits for `futures`, with a bar on a terminal; a cluster left without
        workers for NO_WORKERS_WAIT seconds (a nanny that could not restart its
        worker) fails the run instead of waiting for ever."""
        from distributed import futures_of

        futures = futures_of(futures)
        bar = None
        if self.bar:
            from distributed.diagnostics.progressbar import TextProgressBar

            # Drawn from the client's event loop, so that this thread keeps watch.
            bar = TextProgressBar(futures, loop=futures[0].client.loop, start=False) if futures else None
        # distributed's bar draws on standard output, which keeps the report.
        with contextlib.redirect_stdout(self.stream) if bar else _nothing():
            if bar is not None:
                futures[0].client.loop.add_callback(bar.listen)
            alone_since = None
            checked = 0.0
            then, self.then = self.then, None
            marker = None
            if then is not None:
                # Releases of distributed before 2023 name the keys by their str.
                marker = [f for f in futures if f.key in (then[1], str(then[1]))][:1]
            while not all(future.done() for future in futures):
                time.sleep(0.05)
                if marker and marker[0].done():
                    marker = self._then_started(marker, then, bar is not None)
                now = time.monotonic()
                if now - checked < 1.0:
                    continue
                checked = now
                if workers_alive() > 0:
                    alone_since = None
                elif alone_since is None:
                    alone_since = now
                elif now - alone_since > NO_WORKERS_WAIT:
                    raise RunFailed("every worker died and none came back for %d s"
                                    % NO_WORKERS_WAIT)
            if marker:
                # All ended before a look at the marker: its step still had its turn.
                self._then_started(marker, then, bar is not None)
            if bar is not None:
                # Its last drawing (which clears the line) before the next line comes.
                end = time.monotonic() + 2
                while getattr(bar, "status", None) not in ("finished", "error") and (
                        time.monotonic() < end):
                    time.sleep(0.05)

    def _then_started(self, marker, then, bar):
        if marker[0].status == "finished":
            if bar:
                # The line goes where the bar is drawn; the bar goes on below it.
                try:
                    self.stream.write("\r\x1b[K")
                except (OSError, ValueError):
                    pass
            self.step = then[0]
            self.pass_started()


def _client_class():
    from distributed import Client

    class ProgressClient(Client):
        """Runs every computation of dask.compute with the display's line and bar."""

        display = None
        workers_alive = None
        # Set while the event loop's thread is held (see `loop_held`); connect()
        # lets it go before anything is closed, however the holding block ended.
        loop_release = None

        def get(self, dsk, keys, **kwargs):
            futures = super().get(dsk, keys, sync=False, **kwargs)
            if self.display is not None:
                self.display.pass_started()
                self.display.follow(futures, self.workers_alive)
            return self.gather(futures)

    return ProgressClient


@contextlib.contextmanager
def output_to_log(path):
    """Sends file descriptor 2, and so the output of every process the cluster starts,
    to the file `path`; `sys.stderr` stays on the terminal for the command's messages."""
    if sys.stderr is not None:
        sys.stderr.flush()
    with open(path, "ab") as log:
        saved = os.dup(2)
        terminal = None
        previous_stderr, previous_showwarning = sys.stderr, warnings.showwarning
        try:
            if _fileno(sys.stderr) == 2:
                terminal = os.fdopen(os.dup(saved), "w", buffering=1,
                                     encoding=getattr(sys.stderr, "encoding", None),
                                     errors="backslashreplace")
                sys.stderr = terminal
            os.dup2(log.fileno(), 2)

            def showwarning(message, category, filename, lineno, file=None, line=None):
                text = warnings.formatwarning(message, category, filename, lineno, line)
                os.write(2, text.encode("utf-8", "backslashreplace"))

            warnings.showwarning = showwarning
            yield
        finally:
            warnings.showwarning = previous_showwarning
            os.dup2(saved, 2)
            os.close(saved)
            if terminal is not None:
                sys.stderr = previous_stderr
                try:
                    terminal.close()
                except OSError:
                    pass  # what it held for a reader that has gone (closed all the same)


def _fileno(stream):
    try:
        return stream.fileno()
    except (AttributeError, OSError, ValueError):
        return None


@contextlib.contextmanager
def connect(scheduler, display, workers=None, threads_per_worker=1, memory_limit="auto",
            local_directory=None, hold=_nothing, quick_end=lambda: False):
    """A client of the scheduler at `scheduler`, or of a local cluster on 127.0.0.1
    that is stopped when the block ends, whatever ends it. The clients and the cluster
    are made inside `hold()`, a block that a signal waits for: a cluster half made
    when a signal came could not be closed, and its processes would go on.

    The local cluster's workers import what the tasks need as they start (see
    `worker_preload`). When the block ends with `quick_end()` true (the output is in
    place and nothing of the workers' is needed), the workers' processes are killed
    rather than asked to close; otherwise they close gracefully, first of all, as
    before. A scheduler's cluster is never ours to end."""
    import dask
    from distributed import LocalCluster

    ProgressClient = _client_class()
    if scheduler:
        try:
            with hold():
                client = ProgressClient(scheduler, timeout="20s")
        except (OSError, ValueError, TypeError, TimeoutError) as exc:
            raise UsageError("cannot reach the scheduler at %s: %s" % (scheduler, exc))
        client.display = display
        client.workers_alive = lambda: len(client.scheduler_info().get("workers", ()))
        try:
            yield client
        finally:
            _release_loop(client)
            client.close(timeout=10)
        return
    # Held while the cluster lives, for the workers it restarts too.
    with worker_processes_environment():
        cluster = client = None
        try:
            with hold(), dask.config.set(LOCAL_CONFIG):
                cluster = LocalCluster(
                    n_workers=workers, threads_per_worker=threads_per_worker, processes=True,
                    host="127.0.0.1",
                    # every server, the HTTP ones too, on the loopback interface only
                    dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                    memory_limit=memory_limit, local_directory=local_directory,
                    # after those the configuration names, which this list replaces
                    preload=list(dask.config.get("distributed.worker.preload", None) or ())
                    + [WORKER_PRELOAD])
                client = ProgressClient(cluster)
            client.display = display
            client.workers_alive = lambda: len(cluster.scheduler.workers)
            yield client
        finally:
            try:
                if client is not None:
                    _release_loop(client)
                    client.close(timeout=10)
            finally:
                if cluster is not None:
                    if quick_end():
                        _kill_workers(cluster)
                    cluster.close(timeout=20)


def scheduler_lost(client):
    """Whether `client` has lost its scheduler (it is reconnecting, or gave up and
    closed): the futures it cancelled then say nothing of the run's own tasks."""
    return getattr(client, "status", "running") in ("connecting", "closing", "closed")


def _release_loop(client):
    release = getattr(client, "loop_release", None)
    if release is not None:
        release.set()


def _kill_workers(cluster):
    """Ends the local cluster's worker processes at once, their nannies told first not
    to start others in their place (the cluster is then closed as usual, quickly: no
    worker is left to wait for). The processes are reaped by their nannies; the run's
    cleanup waits for them before it removes their scratch space."""

    async def kill():
        nannies = list(cluster.workers.values())
        for nanny in nannies:
            stopped = nanny.close_gracefully()
            if inspect.isawaitable(stopped):
                await stopped
        for nanny in nannies:
            pid = getattr(nanny, "pid", None)
            if pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass  # ended already
        # Until the scheduler has seen them go (at once: their sockets close with
        # them), so that closing it sends nothing to a dead worker, whose failed
        # write it would log once the run's log is no longer standard error.
        scheduler = cluster.scheduler
        for _ in range(KILLED_WORKERS_WAIT_STEPS):
            if not scheduler.workers:
                break
            await asyncio.sleep(0.01)

    try:
        cluster.sync(kill)
    except Exception:
        pass  # the graceful close that follows ends what is left


@contextlib.contextmanager
def loop_held(client):
    """While the block lasts, the thread of the client's event loop (which runs the
    local cluster too) waits, holding nothing, between two of the loop's callbacks:
    the block can import modules with no other thread of this process importing at
    the same time.

    Two threads importing at once can leave a module partly initialised: when each
    holds the import lock of a module that the other's import needs, CPython breaks
    the cycle by handing one of them the other's module unfinished. Here the loop's
    thread runs no Python code while the block imports: it is parked in a callback
    of its own, which the loop runs between callbacks, outside any import. The
    other threads distributed has started by then wait on their processes and
    queues of plain messages (a nanny's watch over its process, the resolver's
    pool), or read the loop's frames and source lines (the scheduler's profiler),
    with modules imported before the cluster started. Messages of the workers to
    the scheduler wait, unread, until the block ends."""
    parked, release = threading.Event(), threading.Event()

    def park():
        parked.set()
        release.wait()

    # A signal can end the block before its own end lets the loop go (between the
    # loop parking and the block's first line): connect() lets it go then.
    client.loop_release = release
    client.loop.add_callback(park)
    try:
        end = time.monotonic() + NO_WORKERS_WAIT
        while not parked.wait(0.05):
            if time.monotonic() > end:
                raise RunFailed("the cluster's event loop did not answer for %d s"
                                % NO_WORKERS_WAIT)
        yield
    finally:
        release.set()


def _partition_of(key):
    """The partition number a task key names, when it names one."""
    if isinstance(key, tuple) and len(key) >= 2 and isinstance(key[-1], int):
        return key[-1]
    return None


def killed_worker_message(exc, log_path, memory_limit, step, remedy):
    """One line saying where a task kept killing workers, why when the log tells, and
    what to do."""
    task = getattr(exc, "task", None)
    if task is None and exc.args:
        task = exc.args[0]
    partition = _partition_of(task)
    where = step or "running the run's tasks"
    if partition is not None:
        where += " (partition %d)" % partition
    memory = False
    if log_path and memory_limit is not None:
        try:
            with open(log_path, errors="replace") as f:
                memory = re.search(r"exceeded \d+% memory budget|memory limit", f.read()) is not None
        except OSError:
            pass
    if memory:
        return ("a worker exceeded --memory-limit %s %d times while %s; raise "
                "--memory-limit or %s" % (memory_limit, ALLOWED_FAILURES + 1, where, remedy))
    return ("workers died %d times while %s; rerun, or give the workers more memory"
            % (ALLOWED_FAILURES + 1, where))
