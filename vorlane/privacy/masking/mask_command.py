"""Masks columns of CSV or Parquet files of any size with SwappingTransformer on Dask.

    vorlane-mask data/ --column city --output masked/             # a Parquet directory
    vorlane-mask 'exports/*.csv' --column city --column zip:uniform --output masked.csv --seed 7
    vorlane-mask big.csv --column city --output masked.csv.gz --scheduler tcp://host:8786
    vorlane-mask big.csv --column city --output masked.csv.gz --scheduler-file scheduler.json

The input (a file, a glob or a directory) is read in partitions: CSV in blocks of
--blocksize bytes, Parquet one row group at a time, so a worker holds a few partitions
at a time whatever the size of the input. The output's format follows --output-format
or the output's name (one CSV file, compressed by its suffix, or a directory of Parquet
files), else the input's. It is written into a hidden directory beside the destination
and moved into place only when complete; a failure or a signal leaves no output behind.
For a seed the result is the same whatever the number of workers, and equal to
``np.random.seed(seed)``, every column's transformer fitted on the whole input, then
each column transformed in the order given, in memory.
"""
import argparse
import atexit
import errno
import fnmatch
import glob
import os
import re
import signal
import sys
import tempfile
import time
import traceback
import warnings

from vorlane.privacy.masking import locked_directory, staged_output
from vorlane.privacy.masking.existing_cluster import scheduler_file_address
from vorlane.privacy.masking.mask_cluster import RunFailed, UsageError, usable_cores

PROG = "vorlane-mask"
DISTRIBUTION = "vorlane-swapping"

INPUT_FORMAT_OF_SUFFIX = {
    ".csv": "csv",
    ".parquet": "parquet",
    ".parq": "parquet",
    ".pq": "parquet",
}
# What pandas reads compressed CSV from, by suffix (a compressed file is not
# splittable: one partition per file).
CSV_COMPRESSIONS = (".gz", ".bz2", ".xz", ".zst", ".zip", ".tar")
# Compressions a CSV output may have: those whose streams, written part by part on
# the workers, concatenate into one valid file.
OUTPUT_COMPRESSION_OF_SUFFIX = {".gz": "gzip", ".bz2": "bz2", ".xz": "xz"}

# Rows of a Parquet partition at most: a larger row group is read in pieces, so that
# a few large row groups still give every worker its share (a task of this many rows
# takes a few tenths of a second).
PARTITION_ROWS = 1000000
SEED_LIMIT = 2 ** 32  # numpy.random.RandomState takes seeds below this
# Below a page of CSV per partition the partitions' fixed costs are all a run does
# (a block of 1 byte makes a task of every byte).
MIN_BLOCKSIZE = 4000  # "4kB", as dask reads it
# A worker holds pandas, numpy and distributed before any data: about 65MB on
# CPython 3.13 and 120MB on 3.7. Below this a nanny would restart it for ever.
MIN_MEMORY_LIMIT = 256 * 10 ** 6  # "256MB", as dask reads it
MODES = ("proportional", "uniform")

# The run's scratch space in the temporary directory: the workers' spill space and
# their log (beside it, named after it, so that it can outlive the directory).
SCRATCH_PREFIX = PROG + "-"
SCRATCH = "scratch"

# Exit statuses.
DONE, FAILED, BAD_INPUT = 0, 1, 2
SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP")
                if hasattr(signal, name))


class Stopped(BaseException):
    """A signal ended the run (a BaseException, as KeyboardInterrupt, so that no
    library's `except Exception` holds it up)."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum

    @property
    def status(self):
        return 128 + self.signum


# ---------------------------------------------------------------------------
# Arguments


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line, as every other bad input gets.
        self.exit(BAD_INPUT, "%s: error: %s (see %s --help)\n" % (PROG, message, PROG))


def _seed(text):
    try:
        seed = int(text)
    except ValueError:
        seed = None
    if seed is None or not 0 <= seed < SEED_LIMIT:
        raise argparse.ArgumentTypeError(
            "the seed must be a whole number from 0 to %d, not %r" % (SEED_LIMIT - 1, text))
    return seed


def _positive(text):
    try:
        number = int(text)
    except ValueError:
        number = 0
    if number < 1:
        raise argparse.ArgumentTypeError("must be a whole number of at least 1, not %r" % text)
    return number


def version():
    try:
        from importlib.metadata import PackageNotFoundError, version as _version
    except ImportError:  # CPython 3.7, where the backport may be absent
        try:
            from importlib_metadata import PackageNotFoundError, version as _version
        except ImportError:
            return "unknown"
    try:
        return _version(DISTRIBUTION)
    except PackageNotFoundError:
        return "unknown"


class _VersionAction(argparse.Action):
    """--version, looked up only when asked for."""

    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        print("%s %s" % (PROG, version()))
        parser.exit(0)


def _parser():
    parser = _Parser(
        prog=PROG,
        description=__doc__.splitlines()[0],
        epilog="Exit status: 0 done; 1 the run failed after it started; 2 bad arguments or "
        "input; 128+N stopped by signal N (130 for SIGINT). No output is left behind "
        "unless the status is 0.",
    )
    parser.add_argument("input", help="a CSV or Parquet file, a glob, or a directory of them")
    parser.add_argument("--column", action="append", required=True, metavar="NAME[:MODE]",
                        help="a column to mask; give it once per column, masked in that "
                        "order; MODE is proportional or uniform (default: --uniform's)")
    parser.add_argument("--output", required=True,
                        help="the masked CSV file (.csv, .csv.gz, .csv.bz2, .csv.xz), or "
                        "the masked Parquet directory")
    parser.add_argument("--output-format", choices=("csv", "parquet"),
                        help="the output's format (default: from its name, else the input's)")
    parser.add_argument("--uniform", action="store_true",
                        help="draw every category equally often in every column without "
                        "a MODE (default: as observed)")
    parser.add_argument("--seed", type=_seed,
                        help="seed of the draw (default: a random one, shown in the report)")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace an existing output file, or an output directory an "
                        "earlier run wrote; nothing else is ever replaced")
    parser.add_argument("--format", choices=sorted(set(INPUT_FORMAT_OF_SUFFIX.values())),
                        help="the input's format (default: from the file names)")
    # Sizes are checked once dask is known to be there, not while parsing.
    parser.add_argument("--blocksize", default="64MB",
                        help="bytes of CSV per partition (default: 64MB); "
                        "Parquet is split by row groups")
    parser.add_argument("--partition-rows", type=_positive, default=PARTITION_ROWS,
                        metavar="N", help="rows of Parquet per partition at most: a larger "
                        "row group is read in pieces (default: %d)" % PARTITION_ROWS)
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_positive,
                       help="worker processes of the local cluster on 127.0.0.1 "
                       "(default: one per core this process may use, %d)" % usable_cores())
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on the existing Dask scheduler at ADDRESS instead "
                       "(tcp://host:8786, or tls://host:8786 with the certificates of Dask's "
                       "configuration, distributed.comm.tls.*); its workers need this "
                       "package of the same version, the input readable and the output's "
                       "directory writable, at the same paths")
    where.add_argument("--scheduler-file", metavar="PATH",
                       help="run on the existing Dask scheduler that the scheduler file PATH "
                       "names (what `dask scheduler --scheduler-file` writes), as --scheduler")
    parser.add_argument("--threads-per-worker", type=_positive,
                        help="threads of each local worker (default: 1)")
    parser.add_argument("--memory-limit",
                        help="memory of each local worker, at least 256MB, for example 2GB "
                        "(default: auto, the memory this process may use divided among the "
                        "workers)")
    parser.add_argument("--summary", metavar="FILE.json",
                        help="also write every category's counts, the seed, the paths, "
                        "rows and time taken to FILE.json")
    parser.add_argument("--quiet", action="store_true",
                        help="print nothing but errors (no progress, no report)")
    parser.add_argument("--debug", action="store_true",
                        help="print the traceback of an error")
    parser.add_argument("--version", action=_VersionAction,
                        help="print the version and exit")
    return parser


def _column_specs(given):
    """[(text as given, name, mode or None)]: NAME:MODE when there is a ":" (whether
    MODE is one of the modes is judged with the columns in view)."""
    specs = []
    for text in given:
        name, _, mode = text.rpartition(":")
        if not name:
            name, mode = text, None
        specs.append((text, name, mode))
    return specs


def _columns(specs, available, uniform, source):
    """[(name, mode)] of the columns to mask, each in the frame's own label."""
    by_text = {str(c): c for c in available}
    columns = []
    for text, name, mode in specs:
        # A column whose own name ends in ":uniform" is that column.
        if text in by_text:
            name, mode = text, None
        if name in by_text and mode is not None and mode not in MODES:
            raise UsageError("unknown mode %r in --column %s (modes: %s)"
                             % (mode, text, ", ".join(MODES)))
        if name not in by_text:
            if mode not in MODES:
                name = text
            raise UsageError("column %r not in %s (columns: %s)"
                             % (name, source, ", ".join(map(str, available))))
        columns.append((by_text[name], mode or ("uniform" if uniform else "proportional")))
    names = [name for name, _ in columns]
    twice = sorted({str(n) for n in names if names.count(n) > 1})
    if twice:
        raise UsageError("column %s given more than once" % ", ".join(map(repr, twice)))
    return columns


def _size(text, option):
    from dask.utils import parse_bytes

    try:
        size = parse_bytes(text)
    except (ValueError, KeyError, TypeError):
        size = None
    if size is None or size < 1:
        raise UsageError("%s: not a size: %r (for example 64MB)" % (option, text))
    return size


def _blocksize(text):
    size = _size(text, "--blocksize")
    if size < MIN_BLOCKSIZE:
        raise UsageError("--blocksize %s is too small: every block is a task of its own; "
                         "give at least 4kB (default: 64MB)" % text)
    return size


def _memory_limit(text, workers):
    """Each local worker's memory limit in bytes; "auto" divides what this process may
    use among the `workers`."""
    from vorlane.privacy.masking.mask_cluster import usable_memory

    if text is None or text == "auto":
        limit = usable_memory() // workers
        if limit < MIN_MEMORY_LIMIT:
            raise UsageError("--memory-limit auto gives each of %d workers %dMB, too little "
                             "to start one; give fewer --workers" % (workers, limit // 10 ** 6))
        return limit
    limit = _size(text, "--memory-limit")
    if limit < MIN_MEMORY_LIMIT:
        raise UsageError("--memory-limit %s is too small to start a worker (pandas and dask "
                         "alone take about 150MB); give at least 256MB" % text)
    return limit


def _not_ours(args):
    """The option that names a cluster the command did not start, or None."""
    if args.scheduler:
        return "--scheduler"
    if args.scheduler_file:
        return "--scheduler-file"
    return None


def _check_local_options(args):
    where = _not_ours(args)
    if where:
        given = [option for option, value in (("--threads-per-worker", args.threads_per_worker),
                                              ("--memory-limit", args.memory_limit))
                 if value is not None]
        if given:
            raise UsageError("%s applies to the local cluster only, not with %s"
                             % (" and ".join(given), where))


def _extra(fmt_needs_arrow):
    """The modules of the dask extra a run needs."""
    return ("distributed", "dask.dataframe", "pandas") + (("pyarrow",) if fmt_needs_arrow else ())


def _extra_missing(exc):
    return UsageError("the dask extra is missing (%s); install vorlane-swapping[dask]" % exc)


def _require_extra(fmt_needs_arrow):
    """Refuses a run without the dask extra, by finding its modules, not importing
    them: they are imported once the cluster is starting (see `_Run._mask`)."""
    import importlib.util

    for name in _extra(fmt_needs_arrow):
        try:
            found = importlib.util.find_spec(name) is not None
        except (ImportError, ValueError) as exc:
            raise _extra_missing(exc)
        if not found:
            raise _extra_missing("No module named %r" % name)


# ---------------------------------------------------------------------------
# Input


def _natural_key(path):
    # part.2 before part.10, as Dask orders the files of a directory.
    return [int(piece) if piece.isdigit() else piece for piece in re.split(r"(\d+)", path)]


def _input_files(pattern):
    """The files named by a path, a glob or a directory, in natural name order."""
    if os.path.isdir(pattern):
        names = [n for n in os.listdir(pattern) if not n.startswith((".", "_"))]
        files = [os.path.join(pattern, n) for n in names]
        nested = [f for f in files if os.path.isdir(f)]
        if nested:
            # A partitioned dataset keeps data in its subdirectories: masking only
            # the top level would drop it from the output without a word.
            raise UsageError("the directory %s holds directories (%s); give a glob of the "
                             "files to mask" % (pattern, ", ".join(sorted(nested)[:3])))
        what = "directory %s" % pattern
    elif glob.has_magic(pattern):
        files = glob.glob(pattern)
        what = "pattern %s" % pattern
    elif os.path.exists(pattern):
        files = [pattern]
        what = pattern
    else:
        raise UsageError("no such file or directory: %s" % pattern)
    files = sorted((f for f in files if os.path.isfile(f)), key=_natural_key)
    if not files:
        raise UsageError("no input files in %s" % what)
    for path in files:
        try:
            with open(path, "rb"):
                pass
        except OSError as exc:
            raise UsageError("cannot read %s: %s" % (path, exc.strerror or exc))
    return files


def _stem_suffix(path):
    """The format suffix of a name, under a compression suffix: data.csv.gz -> .csv."""
    stem, suffix = os.path.splitext(path.rstrip("/" + os.sep))
    if suffix.lower() in CSV_COMPRESSIONS:
        return os.path.splitext(stem)[1].lower(), suffix.lower()
    return suffix.lower(), ""


def _input_format(files, given):
    if given:
        return given
    formats = set()
    for path in files:
        suffix, _ = _stem_suffix(path)
        if suffix not in INPUT_FORMAT_OF_SUFFIX:
            raise UsageError("unknown format of %s (known: %s, CSV also compressed: .csv.gz, "
                             "...); name it with --format"
                             % (path, ", ".join(sorted(INPUT_FORMAT_OF_SUFFIX))))
        formats.add(INPUT_FORMAT_OF_SUFFIX[suffix])
    if len(formats) > 1:
        raise UsageError("the input mixes formats (%s); mask one format at a time"
                         % ", ".join(sorted(formats)))
    return formats.pop()


def open_input(source, files, fmt, blocksize, partition_rows=None):
    """The input as a ReadFrame (a Dask DataFrame holding what pandas reads, and notes
    on how it was read); CSV is surveyed on the cluster in use."""
    from vorlane.privacy.masking.reading import InputError, read_frame

    try:
        return read_frame(files, fmt, blocksize, partition_rows)
    except InputError as exc:
        raise UsageError(str(exc))


# ---------------------------------------------------------------------------
# Output


def _output_format(output, given, input_format):
    """(format, compression) of the output: from --output-format, else its name, else
    the input's format; a name that says another format than --output-format is refused."""
    suffix, compressed = _stem_suffix(output)
    named = INPUT_FORMAT_OF_SUFFIX.get(suffix)
    if compressed and named != "csv":
        named = None
    if given and named and given != named:
        raise UsageError("--output %s names %s output, but --output-format is %s"
                         % (output, named, given))
    fmt = given or named or input_format
    compression = None
    if compressed and fmt == "csv":
        if compressed not in OUTPUT_COMPRESSION_OF_SUFFIX:
            raise UsageError("--output %s: CSV output can be compressed as %s, not %s"
                             % (output, ", ".join(OUTPUT_COMPRESSION_OF_SUFFIX), compressed))
        compression = OUTPUT_COMPRESSION_OF_SUFFIX[compressed]
    if fmt == "csv" and output.endswith(("/", os.sep)):
        raise UsageError("--output %s names a directory, but CSV output is one file" % output)
    return fmt, compression


def _inside(path, directory):
    return path == directory or path.startswith(directory.rstrip(os.sep) + os.sep)


def _glob_names(directory, part):
    """The names in `directory` that the glob component `part` matches, as glob
    matches them (a leading "." only where `part` starts with one)."""
    try:
        names = os.listdir(directory)
    except OSError:
        return []
    return [n for n in names if fnmatch.fnmatchcase(n, part)
            and (not n.startswith(".") or part.startswith("."))]


def _read_by_glob(paths, pattern):
    """Whether a later run given `pattern` would read any of `paths` (what this run
    writes, existing or not), on resolved paths: a glob through a symbolic link reads
    what the link leads to."""
    targets = {os.path.realpath(p) for p in paths}
    # Directories this run makes, which no listing shows yet.
    made = set()
    for target in targets:
        while target not in made and os.path.dirname(target) != target:
            made.add(target)
            target = os.path.dirname(target)
    parts = [p for p in os.path.abspath(pattern).split(os.sep) if p]
    reached = {os.path.realpath(os.sep)}
    for part in parts:
        found = set()
        for directory in reached:
            if glob.has_magic(part):
                names = _glob_names(directory, part)
                found.update(t for t in made if os.path.dirname(t) == directory
                             and fnmatch.fnmatchcase(os.path.basename(t), part))
            else:
                names = [part]
            found.update(os.path.realpath(os.path.join(directory, n)) for n in names)
        reached = found
    return bool(reached & targets)


def _check_not_input(path, option, source, files, writes=()):
    """Refuses an output that is, holds, lies in or would be read as the input;
    `writes` are the files it will hold, where it is a directory."""
    real = os.path.realpath(path)
    for name in files:
        file = os.path.realpath(name)
        if file == real:
            raise UsageError("%s %s is the input file %s; give another path (a file is "
                             "never masked in place)" % (option, path, name))
        if _inside(file, real):
            raise UsageError("%s %s contains the input file %s" % (option, path, name))
    if os.path.isdir(source) and _inside(real, os.path.realpath(source)):
        raise UsageError("%s %s lies inside the input directory %s" % (option, path, source))
    if glob.has_magic(source):
        if _read_by_glob([path] + [os.path.join(path, name) for name in writes], source):
            raise UsageError("%s %s matches the input pattern %s; a later run would read "
                             "it as input" % (option, path, source))


def _check_destination(path, option, overwrite, restored=None):
    """Refuses to replace what is not ours, or anything without --overwrite, and an
    output whose directory is missing or cannot be written; `restored` is an earlier
    output that a killed run left aside, which is put back there before the run."""
    plain = os.path.abspath(path)  # "link/" names the link itself
    there = plain if os.path.lexists(plain) else restored
    if there is not None:
        if not overwrite:
            aside = "" if there == plain else (
                " (an earlier output, put aside in %s by a run that was killed)"
                % os.path.dirname(restored))
            raise UsageError("%s %s exists%s; give --overwrite to replace it"
                             % (option, path, aside))
        try:
            staged_output.replaceable(there)
        except staged_output.NotReplaceable as exc:
            raise UsageError("will not replace %s %s: %s" % (option, path, exc))
    parent = os.path.dirname(os.path.abspath(path))
    shown = os.path.dirname(path) or "."
    if not os.path.isdir(parent):
        raise UsageError("the directory of %s %s does not exist: %s" % (option, path, shown))
    if not os.access(parent, os.W_OK | os.X_OK):
        raise UsageError("cannot write %s %s: no permission to write into %s"
                         % (option, path, shown))


# ---------------------------------------------------------------------------
# Signals


class _Signals:
    """SIGINT, SIGTERM and SIGHUP end the run through `Stopped`, once: a second
    signal does not break the cleanup of the first. Inside `held()` (starting the
    cluster, moving the output into place) a signal waits until the block ends, or
    until a second one comes."""

    def __init__(self):
        self.received = None
        self.holding = False
        self.previous = {}

    def install(self):
        for signum in SIGNALS:
            # A signal the command was started with ignored stays ignored, as
            # `nohup vorlane-mask ...` asks of SIGHUP.
            if signal.getsignal(signum) is not signal.SIG_IGN:
                self.previous[signum] = signal.signal(signum, self._handle)

    def restore(self):
        for signum, handler in self.previous.items():
            signal.signal(signum, handler)

    def _handle(self, signum, frame):
        if self.received is not None:
            if self.holding:
                # A second signal while one waits: what holds it up may never end.
                self.holding = False
                raise Stopped(self.received)
            return
        self.received = signum
        if not self.holding:
            raise Stopped(signum)

    def held(self):
        signals = self

        class Held:
            def __enter__(self):
                signals.holding = True

            def __exit__(self, kind, value, traceback):
                signals.holding = False
                if signals.received is not None and not isinstance(value, Stopped):
                    raise Stopped(signals.received)

        return Held()


# ---------------------------------------------------------------------------
# Running


def _one_line(exc):
    text = " ".join(str(exc).split())
    return text or type(exc).__name__


class _Run:
    """One run of the command: the checks, the cluster, the passes, the report."""

    def __init__(self, args, signals):
        self.args = args
        self.signals = signals
        self.started = time.monotonic()
        self.scratch = None  # the cluster's scratch space, a LockedDirectory
        self.log = None  # the workers' log, beside it
        self.left = None  # staging directories of earlier runs, locked while judged
        self.workers = None  # of the local cluster
        self.read_whole = ()  # input files read whole, one partition each
        self.stage = None
        self.display = None
        self.committed = False
        # The address of the scheduler of a cluster not ours; None for the local one.
        self.scheduler = None

    def cleanup(self, keep_log):
        if self.left is not None:
            self.left.release()
        if self.scratch is None:
            return
        if not self.scheduler:
            # A worker process that is still ending may write into its scratch space.
            import multiprocessing

            end = time.monotonic() + 10
            while multiprocessing.active_children() and time.monotonic() < end:
                time.sleep(0.05)
        self.scratch.close()
        if not keep_log:
            _remove_file(self.log)

    def outcome(self):
        if self.committed:
            return "; the output %s was written" % self.args.output
        return "; no output written"

    def log_note(self, text):
        """Where the workers' log is kept, unless `text` says so already or it is empty."""
        if self.log and self.log not in text and os.path.isfile(self.log) and os.path.getsize(self.log):
            return " (worker log: %s)" % self.log
        return ""

    def private(self, text):
        """`text` with the staging path put back as the user's output."""
        if self.stage is not None:
            text = text.replace(self.stage.path, self.args.output)
            text = text.replace(self.stage.directory, os.path.dirname(self.args.output) or ".")
        return text

    def checks(self):
        """Everything that can be refused before any data is read or anything written."""
        args = self.args
        specs = _column_specs(args.column)
        files = _input_files(args.input)
        fmt = _input_format(files, args.format)
        out_fmt, compression = _output_format(args.output, args.output_format, fmt)
        _require_extra("parquet" in (fmt, out_fmt))
        _check_local_options(args)
        blocksize = _blocksize(args.blocksize)
        self.workers = args.workers or usable_cores()
        remote = _not_ours(args)
        memory_limit = None if remote else _memory_limit(args.memory_limit, self.workers)
        if remote:
            self.scheduler = args.scheduler or scheduler_file_address(args.scheduler_file)
        # A directory output's files, which a later run's glob must not read either.
        writes = ["part.000000.parquet"] if out_fmt == "parquet" else []
        _check_not_input(args.output, "--output", args.input, files, writes)
        if args.summary:
            if os.path.realpath(args.summary) == os.path.realpath(args.output) or _inside(
                    os.path.realpath(args.summary), os.path.realpath(args.output)):
                raise UsageError("--summary %s would lie in the output %s"
                                 % (args.summary, args.output))
            _check_not_input(args.summary, "--summary", args.input, files)
            _check_destination(args.summary, "--summary", args.overwrite)
            if os.path.isdir(args.summary):
                raise UsageError("--summary %s is a directory" % args.summary)
        # Judged last, as it will be once what killed runs left is cleared: an earlier
        # output that was stepping aside then is put back first. Nothing is moved or
        # removed before every check has passed.
        self.left = staged_output.LeftStages(args.output)
        _check_destination(args.output, "--output", args.overwrite, self.left.restored)
        return specs, files, fmt, out_fmt, compression, blocksize, memory_limit

    def __call__(self):
        args = self.args
        specs, files, fmt, out_fmt, compression, blocksize, memory_limit = self.checks()
        self.input_format = fmt
        # Known before anything is read, for a worker killed while the survey reads them.
        self.read_whole = [path for path in files if fmt == "csv" and _stem_suffix(path)[1]]
        import dask

        self.display = display = _display(args)
        for path in self.left.remove() + _clear_scratch():
            display.say("removed %s, left by an earlier run that did not finish" % path)
        for path in self.left.busy:
            display.say("note: %s may belong to a run still going; remove it if none is" % path)
        for path, why in self.left.foreign:
            display.say("note: left %s alone: it holds what %s does not write (%s)"
                        % (path, PROG, why))
        seed = args.seed if args.seed is not None else int.from_bytes(os.urandom(4), "little")

        # Every column keeps the dtype pandas reads it with, as the in-memory fit sees
        # it (Dask would otherwise turn object columns into pyarrow strings).
        with dask.config.set({"dataframe.convert-string": False}):
            try:
                self.stage = staged_output.StagedOutput(args.output, args.overwrite)
            except OSError as exc:
                raise UsageError("cannot write --output %s: %s" % (args.output, exc.strerror))
            # The cluster goes first when the run ends, so that no worker is still
            # writing into the staging directory when it is removed.
            with self.stage:
                tally, partitions, columns = self._mask(
                    specs, files, fmt, blocksize, seed, out_fmt, compression, memory_limit,
                    self._commit)

        from vorlane.privacy.masking.mask_report import Report

        report = Report(tally, columns, seed, args.input, args.output, out_fmt, partitions)
        if args.summary:
            report.write_json(args.summary, time.monotonic() - self.started, files)
        if not args.quiet:
            _print_report(report.text())
        return DONE

    def _mask(self, specs, files, fmt, blocksize, seed, out_fmt, compression, memory_limit,
              commit):
        """Reads, fits and masks on the cluster, then calls `commit()`; (the tallies,
        the number of partitions, the columns as [(name, mode)])."""
        import dask
        # Before standard error becomes the log: distributed's log handler writes to
        # the sys.stderr of the moment it is imported, which must be descriptor 2 (the
        # log while the cluster lives), not the terminal's duplicate.
        try:
            import distributed  # noqa: F401
        except ImportError as exc:
            raise _extra_missing(exc)

        from vorlane.privacy.masking.mask_cluster import loop_held, output_to_log

        args, display = self.args, self.display
        if self.scheduler:
            # The paths the tasks open: a worker's working directory is not ours.
            files = [os.path.abspath(path) for path in files]
        self.scratch = locked_directory.LockedDirectory(tempfile.gettempdir(), SCRATCH_PREFIX,
                                                        SCRATCH)
        self.log = self.scratch.path + ".log"
        # Dask's own lock files and scratch space too, which it would otherwise leave
        # in the temporary directory.
        scratch_config = dask.config.set({"temporary-directory": self.scratch.path})
        with output_to_log(self.log), scratch_config, self._connect(memory_limit) as client:
            if self.scheduler:
                from vorlane.privacy.masking.existing_cluster import check_workers

                # Workers write into the staging directory itself, which only this
                # process's user may enter: judged there, a worker run as another
                # user is refused now, not after the passes.
                check_workers(client, DISTRIBUTION, version(), files, self.stage.directory,
                              args.output)
            # The cluster is up and its workers import their modules: this process
            # imports its own meanwhile, with the cluster's thread held still.
            with loop_held(client):
                pipeline, SwappingTransformer = _import_run_modules(fmt, out_fmt)
            try:
                display.step = "reading %s" % args.input
                if fmt == "parquet":
                    # CSV is surveyed on the cluster, whose pass prints the line.
                    display.pass_started()
                read = open_input(args.input, files, fmt, blocksize, args.partition_rows)
                self.read_whole = read.whole
                frame = read.frame
                for note in read.notes:
                    display.say(note)
                columns = _columns(specs, frame.columns, args.uniform, args.input)
                names = [name for name, _ in columns]
                transformers = [SwappingTransformer(name, uniform=mode == "uniform")
                                for name, mode in columns]
                display.step = "counting the categories of %s in %d partition%s" % (
                    ", ".join(map(repr, names)), frame.npartitions,
                    "" if frame.npartitions == 1 else "s")
                tally, finish = None, None
                if pipeline.one_submission(frame._meta, transformers, out_fmt, read.stored_index,
                                           read.arrow_schema, read.pieces):
                    # Counts, plan and masking in one graph: each task reads its own
                    # partition, so nothing read waits for the plan.
                    told, tasks, finish, tally = pipeline.whole_run(
                        transformers, frame, seed, self.stage.path, read.arrow_schema,
                        read.pieces)
                    display.then = ("masking and writing", told.key)
                    try:
                        planned, _, tally = dask.compute(told, tasks, tally)
                    except pipeline.NoRowsError:
                        raise UsageError("%s holds no rows" % args.input)
                    transformers, lengths = planned.transformers, planned.lengths
                    if not planned.masked:
                        # What only the fit told keeps the Arrow path out: the masking
                        # is a pass of its own, its line printed already.
                        tally, display.step = None, None
                else:
                    # The counting pass measures the partitions for the masking pass too.
                    lengths = pipeline.count(transformers, frame, pieces=read.pieces,
                                             arrow_schema=read.arrow_schema)
                    if all(len(t.categories) == 0 for t in transformers):
                        raise UsageError("%s holds no rows" % args.input)
                    display.step = "masking and writing"
                if tally is None:
                    tasks, finish, tally = pipeline.masking_pass(
                        frame, transformers, seed, lengths, out_fmt, self.stage.path,
                        compression, read.stored_index, read.arrow_schema, read.pieces)
                    with warnings.catch_warnings():
                        # Newer Dask writes Parquet through an expression and warns that
                        # computing it with the tallies' graph materialises it: it must,
                        # so that the partitions are read and masked once for both.
                        warnings.filterwarnings("ignore", "Computing mixed collections")
                        _, tally = dask.compute(tasks, tally)
            except (UsageError, RunFailed, Stopped, MemoryError):
                raise
            except Exception as exc:
                raise self._translate(exc, memory_limit, client)
            finish()
            # While the cluster lives: once the output is in place, nothing of the
            # workers' is needed and the cluster ends without waiting for them.
            commit()
        return tally, frame.npartitions, columns

    def _connect(self, memory_limit):
        """The client of the run's cluster: the scheduler's given, or a local one."""
        if self.scheduler:
            from vorlane.privacy.masking import existing_cluster

            return existing_cluster.connect(self.scheduler, self.display,
                                            hold=self.signals.held)
        from vorlane.privacy.masking.mask_cluster import connect_local

        return connect_local(
            self.display, workers=self.workers,
            threads_per_worker=self.args.threads_per_worker or 1, memory_limit=memory_limit,
            local_directory=os.path.join(self.scratch.path, "workers"), hold=self.signals.held,
            quick_end=lambda: self.committed)

    def _commit(self):
        with self.signals.held():
            self.stage.commit()
            self.committed = True

    def _translate(self, exc, memory_limit, client=None):
        """The error a failed computation means to the user."""
        from distributed.scheduler import KilledWorker

        if self.scheduler and client is not None:
            from vorlane.privacy.masking.existing_cluster import scheduler_lost

            if scheduler_lost(client, exc):
                # Its tasks were cancelled with the connection: the scheduler is the cause.
                return RunFailed("lost the connection to the scheduler at %s" % self.scheduler)

        if isinstance(exc, KilledWorker):
            from vorlane.privacy.masking.mask_cluster import killed_worker_message

            limit = None if self.scheduler else (self.args.memory_limit or "auto")
            whole = self.read_whole
            if whole:
                compressed = [path for path in whole if _stem_suffix(path)[1]]
                remedy = ("give fewer --workers (%s is read whole, in one partition, which "
                          "no --blocksize splits%s)" % (
                              (compressed or whole)[0],
                              "; or decompress it, so that it can be split" if compressed else ""))
            elif self.input_format == "csv":
                remedy = "lower --blocksize"
            else:
                remedy = ("lower --partition-rows (a row group is decoded whole: "
                          "if it is too large, write the input in smaller row groups)")
            return RunFailed(killed_worker_message(exc, self.log, limit, self.display.current,
                                                   remedy))
        if isinstance(exc, OSError) and self.stage is not None and self.stage.directory in str(exc):
            return RunFailed("writing %s failed: %s" % (self.args.output,
                                                        self.private(_one_line(exc))))
        if isinstance(exc, OSError) and exc.errno in (errno.ENOSPC, errno.EDQUOT):
            # A worker's own disk (its spill space): never the input's fault.
            return RunFailed("a worker ran out of disk space: %s; free space in the workers' "
                             "local directory, or give the workers more memory"
                             % self.private(_one_line(exc)))
        if _is_input_error(exc):
            return UsageError("cannot read %s: %s" % (self.args.input, _one_line(exc)))
        failed = RunFailed(self.private("%s: %s" % (type(exc).__name__, _one_line(exc))))
        failed.__cause__ = exc
        return failed


def _import_run_modules(fmt, out_fmt):
    """Imports what the run needs in this process, the heavy part of its start-up;
    (the pipeline module, SwappingTransformer)."""
    try:
        import dask.dataframe  # noqa: F401

        if "parquet" in (fmt, out_fmt):
            import pyarrow.parquet  # noqa: F401
        from vorlane.privacy.masking import pipeline, reading  # noqa: F401
    except ImportError as exc:
        raise _extra_missing(exc)
    from vorlane.privacy.masking.swapping import SwappingTransformer

    return pipeline, SwappingTransformer


def _is_input_error(exc):
    """Whether `exc`, raised by a task, says that an input file is damaged (pyarrow
    reports a damaged page as OSError; writing errors are told apart before)."""
    import pandas as pd

    kinds = [pd.errors.ParserError, pd.errors.EmptyDataError, UnicodeDecodeError, OSError]
    try:
        import pyarrow

        kinds.append(pyarrow.ArrowException)
    except ImportError:
        pass
    try:
        from vorlane.privacy.masking.reading import InputError

        kinds.append(InputError)
    except ImportError:
        pass
    return isinstance(exc, tuple(kinds))


def _remove_file(path):
    try:
        os.remove(path)
    except OSError:
        pass


def _clear_scratch():
    """Removes the scratch spaces (and logs) that killed runs left in the temporary
    directory; the paths removed."""
    left, _ = locked_directory.left_behind(tempfile.gettempdir(), SCRATCH_PREFIX, SCRATCH)
    removed = []
    for scratch in left:
        scratch.remove()
        log = scratch.path + ".log"
        if os.path.isfile(log) and not os.path.islink(log):
            _remove_file(log)
        removed.append(scratch.path)
    return removed


def _display(args):
    from vorlane.privacy.masking.mask_cluster import Display

    return Display(args.quiet)


def _print_report(text):
    try:
        print(text, flush=True)
    except (OSError, ValueError):
        # Standard output is closed (a pipe into `head`): the output is written all the
        # same. Its descriptor then leads nowhere, so that exiting does not fail again.
        _hold_standard_descriptors(replace=(1,))


def _hold_standard_descriptors(replace=()):
    """Opens the null device on each of descriptors 0 to 2 that is closed (and on
    those in `replace`): a file the run opens must never take one of them, where a
    library's write to standard output or error would land in it."""
    for fd in (0, 1, 2):
        if fd not in replace:
            try:
                os.fstat(fd)
                continue
            except OSError:
                pass
        null = os.open(os.devnull, os.O_RDWR)
        if null != fd:
            os.dup2(null, fd)
            os.close(null)


def _say_error(kind, text):
    if sys.stderr is None:
        return  # started with standard error closed
    try:
        print("%s: %s: %s" % (PROG, kind, text), file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass  # standard error is gone (a closed terminal): the status still tells


def main(argv=None):
    _hold_standard_descriptors()
    signals = _Signals()
    signals.install()
    run = None
    status = FAILED
    try:
        args = _parser().parse_args(argv)
        run = _Run(args, signals)
        status = run()
    except SystemExit as exc:  # argparse: --help, --version or bad arguments
        status = exc.code if isinstance(exc.code, int) else BAD_INPUT
    except Stopped as exc:
        status = exc.status
        name = signal.Signals(exc.signum).name
        if run is not None and run.committed:
            _say_error("stopped", "%s after writing %s" % (name, run.args.output))
        else:
            _say_error("stopped", "%s; no output written" % name)
    except UsageError as exc:
        status = BAD_INPUT
        _debug(run)
        _say_error("error", run.private(str(exc)) if run else str(exc))
    except RunFailed as exc:
        status = FAILED
        _debug(run)
        _say_error("failed", "%s%s%s" % (exc, run.outcome(), run.log_note(str(exc))))
    except KeyboardInterrupt:  # a SIGINT that came before the handler was in place
        status = 128 + signal.SIGINT
        _say_error("stopped", "SIGINT; no output written")
    except Exception as exc:
        status = FAILED
        _debug(run)
        text = "%s: %s" % (type(exc).__name__, _one_line(exc))
        if run is not None:
            text = run.private(text) + run.outcome() + run.log_note(text)
        else:
            text += "; no output written"
        _say_error("failed", text)
    finally:
        signals.restore()
        if run is not None:
            run.cleanup(keep_log=status == FAILED)
    return status


def console_main():
    """The `vorlane-mask` console script: `main`, then an exit that skips tearing
    down the interpreter's modules (pandas', pyarrow's and Dask's objects freed one by
    one: a tenth of a second of every run, after the output is in place). What the
    process registered to run at exit still runs first (logging's flush,
    multiprocessing's removal of its temporary folders), and nothing of the run is
    still going by then: its cluster is closed and its children reaped."""
    status = main()
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (AttributeError, OSError, ValueError):
            pass  # closed, or a reader that has gone: the status still tells
    atexit._run_exitfuncs()
    os._exit(status)


def _debug(run):
    if run is not None and run.args.debug:
        traceback.print_exc(file=sys.stderr)


if __name__ == "__main__":
    console_main()
