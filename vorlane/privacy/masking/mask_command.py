"""Masks one column of CSV or Parquet files of any size with SwappingTransformer on Dask.

    vorlane-mask data/ --column city --output masked/             # a Parquet directory
    vorlane-mask 'exports/*.csv' --column city --output masked.csv --seed 7
    vorlane-mask big.csv --column city --output masked.csv --scheduler tcp://scheduler-host:8786

The input (a file, a glob or a directory) is read in partitions: CSV in blocks of
--blocksize bytes, Parquet one row group at a time, so a worker holds a few partitions
at a time whatever the size of the input. The output has the input's format: one CSV
file, or a directory of Parquet files. It is written into a hidden directory beside the
destination and moved into place only when complete; a failure or an interrupt leaves
no output behind. For a seed the result is the same whatever the number of workers, and
equal to ``np.random.seed(seed); transformer.fit(df); transformer.transform(df)`` on the
whole input in memory.
"""
import argparse
import contextlib
import glob
import os
import re
import shutil
import signal
import sys
import warnings

from vorlane.privacy.masking.staged_output import StagedOutput

PROG = "vorlane-mask"

FORMAT_OF_SUFFIX = {
    ".csv": "csv",
    ".parquet": "parquet",
    ".parq": "parquet",
    ".pq": "parquet",
}

SEED_LIMIT = 2 ** 32  # numpy.random.RandomState takes seeds below this


class UsageError(Exception):
    """Bad arguments or input: reported with exit status 2."""


# ---------------------------------------------------------------------------
# Arguments


def _seed(text):
    seed = int(text)
    if not 0 <= seed < SEED_LIMIT:
        raise argparse.ArgumentTypeError("must be between 0 and %d" % (SEED_LIMIT - 1))
    return seed


def _positive(text):
    number = int(text)
    if number < 1:
        raise argparse.ArgumentTypeError("must be at least 1")
    return number


def _byte_size(text):
    from dask.utils import parse_bytes

    try:
        return parse_bytes(text)
    except (ValueError, KeyError):
        raise argparse.ArgumentTypeError("not a size: %r (for example 64MB)" % text)


def _parser():
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=__doc__.splitlines()[0],
        epilog="Exit status: 0 done, 1 the run failed, 2 bad arguments or input, "
        "130 interrupted. No output is left behind unless the status is 0.",
    )
    parser.add_argument("input", help="a CSV or Parquet file, a glob, or a directory of them")
    parser.add_argument("--column", required=True, help="the column to mask")
    parser.add_argument("--output", required=True,
                        help="the masked CSV file, or the masked Parquet directory")
    parser.add_argument("--uniform", action="store_true",
                        help="draw every category equally often (default: as observed)")
    parser.add_argument("--seed", type=_seed,
                        help="seed of the draw (default: a random one, which is printed)")
    parser.add_argument("--overwrite", action="store_true", help="replace an existing output")
    parser.add_argument("--format", choices=sorted(set(FORMAT_OF_SUFFIX.values())),
                        help="the input's format (default: from the file names)")
    parser.add_argument("--blocksize", type=_byte_size, default="64MB",
                        help="bytes of CSV per partition (default: 64MB); "
                        "Parquet is split by row groups")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_positive, default=os.cpu_count() or 1,
                       help="worker processes of the local cluster on 127.0.0.1 "
                       "(default: one per core, %(default)s)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on the existing Dask scheduler at ADDRESS instead; its "
                       "workers need this package and access to the input and output paths")
    parser.add_argument("--threads-per-worker", type=_positive, default=1,
                        help="threads of each local worker (default: 1)")
    parser.add_argument("--memory-limit", default="auto",
                        help="memory of each local worker, for example 2GB "
                        "(default: dask's share of this machine's memory)")
    return parser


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


def _format_of(files, given):
    if given:
        return given
    formats = set()
    for path in files:
        suffix = os.path.splitext(path)[1].lower()
        if suffix not in FORMAT_OF_SUFFIX:
            raise UsageError("unknown format of %s (known: %s); name it with --format"
                             % (path, ", ".join(sorted(FORMAT_OF_SUFFIX))))
        formats.add(FORMAT_OF_SUFFIX[suffix])
    if len(formats) > 1:
        raise UsageError("the input mixes formats (%s); mask one format at a time"
                         % ", ".join(sorted(formats)))
    return formats.pop()


def _read_csv(files, blocksize):
    import dask.dataframe as dd

    return dd.read_csv(files, blocksize=blocksize)


def _read_parquet(files, blocksize):
    import dask.dataframe as dd

    return dd.read_parquet(files, engine="pyarrow", split_row_groups=True)


READERS = {"csv": _read_csv, "parquet": _read_parquet}


def open_input(pattern, fmt, blocksize):
    """(format, Dask DataFrame) of the input; nothing but its schema is read yet."""
    files = _input_files(pattern)
    fmt = _format_of(files, fmt)
    try:
        return fmt, READERS[fmt](files, blocksize)
    except Exception as exc:
        raise UsageError("cannot read %s as %s: %s" % (pattern, fmt, exc))


def _check_output(path, overwrite):
    if os.path.lexists(path) and not overwrite:
        raise UsageError("the output %s exists; give --overwrite to replace it" % path)
    parent = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(parent):
        raise UsageError("the output's directory %s does not exist" % parent)


# ---------------------------------------------------------------------------
# Output


def _write_csv(masked, path):
    parts = os.path.join(os.path.dirname(path), ".parts")
    tasks = masked.to_csv(os.path.join(parts, "*.csv"), index=False, compute=False,
                          header_first_partition_only=True,
                          name_function=lambda number: "%06d" % number)

    def finish():
        # The parts were written side by side; the file is their concatenation.
        with open(path, "wb") as out:
            for part in sorted(os.listdir(parts)):
                part = os.path.join(parts, part)
                with open(part, "rb") as f:
                    shutil.copyfileobj(f, out, 1 << 20)
                os.remove(part)

    return tasks, finish


def _write_parquet(masked, path):
    # A stored index comes back named; an unnamed one is the row counter of a
    # partition, which the input did not store either.
    write_index = masked.index.name is not None
    task = masked.to_parquet(path, engine="pyarrow", write_index=write_index, compute=False,
                             name_function=lambda number: "part.%06d.parquet" % number)
    return task, lambda: None


WRITERS = {"csv": _write_csv, "parquet": _write_parquet}


# ---------------------------------------------------------------------------
# Category shares


def _counts(column):
    counts = column.value_counts(sort=False, dropna=False)
    counts.index = counts.index.astype(object)
    return counts


def _tally(original, masked, name):
    """(counts before, counts after, rows changed, rows) of one partition."""
    before = original[name]
    after = masked[name]
    if before.dtype != after.dtype:
        # Only values of one dtype compare; objects (one Python object a row) are
        # the costly common ground.
        before, after = before.astype(object), after.astype(object)
    equal = (before == after).fillna(False).astype(bool)
    same = equal | (before.isna() & after.isna())
    return _counts(original[name]), _counts(masked[name]), int((~same).sum()), len(original)


def _add_counts(a, b):
    import pandas as pd

    return pd.concat([a, b]).groupby(level=0, sort=False, dropna=False).sum()


def _add_tallies(a, b):
    return _add_counts(a[0], b[0]), _add_counts(a[1], b[1]), a[2] + b[2], a[3] + b[3]


def tallies(original, masked, name):
    """The lazy sum of every partition's tally, added up in pairs on the cluster."""
    import dask

    pairs = zip(original.to_delayed(), masked.to_delayed())
    level = [dask.delayed(_tally)(before, after, name) for before, after in pairs]
    while len(level) > 1:
        level = [dask.delayed(_add_tallies)(*level[i:i + 2]) if i + 1 < len(level) else level[i]
                 for i in range(0, len(level), 2)]
    return level[0]


def report(source, name, mode, seed, tally, npartitions):
    import pandas as pd

    before, after, changed, rows = tally
    shares = pd.concat([before / rows, after / rows], axis=1, keys=["original", mode], sort=False)
    shares = shares.fillna(0.0).sort_values("original", ascending=False, kind="stable")
    print("%s: %d rows in %d partitions, column %r, seed %d"
          % (source, rows, npartitions, name, seed))
    print()
    print(shares.round(3).to_string())
    print()
    print("%s: %.1f%% of the rows got another value" % (mode, 100.0 * changed / max(rows, 1)))


# ---------------------------------------------------------------------------
# Running


class ProgressScheduler:
    """Runs each Dask computation on `client` with distributed's progress bar (on
    standard error, so standard output keeps the report)."""

    def __init__(self, client):
        self.client = client
        self.step = None

    def __call__(self, graph, keys, **kwargs):
        from distributed import futures_of, progress

        futures = self.client.get(graph, keys, sync=False, **kwargs)
        if self.step:
            print("%s: %s" % (PROG, self.step), file=sys.stderr, flush=True)
        with contextlib.redirect_stdout(sys.stderr):
            progress(futures_of(futures))
        return self.client.gather(futures)


@contextlib.contextmanager
def connect(args):
    from distributed import Client, LocalCluster

    if args.scheduler:
        try:
            client = Client(args.scheduler, timeout="20s")
        except (OSError, TimeoutError) as exc:
            raise UsageError("cannot reach the scheduler at %s: %s" % (args.scheduler, exc))
        with client:
            yield client
        return
    with LocalCluster(n_workers=args.workers, threads_per_worker=args.threads_per_worker,
                      processes=True, host="127.0.0.1",
                      # every server, the HTTP ones too, on the loopback interface only
                      dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
                      memory_limit=args.memory_limit) as cluster, Client(cluster) as client:
        yield client


def run(args):
    import dask

    # Every column keeps the dtype pandas reads it with, as the in-memory fit sees it
    # (Dask would otherwise turn object columns into pyarrow strings).
    with dask.config.set({"dataframe.convert-string": False}):
        return _run(args)


def _run(args):
    import dask

    from vorlane.privacy.masking.partitioned import fit_partitioned, transform_partitioned
    from vorlane.privacy.masking.swapping import SwappingTransformer

    fmt, frame = open_input(args.input, args.format, args.blocksize)
    if args.column not in frame.columns:
        raise UsageError("column %r not in %s (columns: %s)"
                         % (args.column, args.input, ", ".join(map(str, frame.columns))))
    _check_output(args.output, args.overwrite)
    seed = args.seed if args.seed is not None else int.from_bytes(os.urandom(4), "little")
    mode = "uniform" if args.uniform else "proportional"

    # The cluster goes first when the run ends, so that no worker is still writing
    # into the staging directory when it is removed.
    with StagedOutput(args.output, args.overwrite) as stage:
        with connect(args) as client:
            scheduler = ProgressScheduler(client)
            with dask.config.set(scheduler=scheduler):
                transformer = SwappingTransformer(args.column, uniform=args.uniform)
                scheduler.step = "counting the categories of %r in %d partitions" % (
                    args.column, frame.npartitions)
                fit_partitioned(transformer, frame)
                scheduler.step = "measuring the partitions"
                masked = transform_partitioned(transformer, frame, seed)
                tasks, finish = WRITERS[fmt](masked, stage.path)
                scheduler.step = "masking and writing"
                with warnings.catch_warnings():
                    # Newer Dask writes Parquet through an expression and warns that
                    # computing it with the tallies' graph materialises it: it must,
                    # so that the partitions are read and masked once for both.
                    warnings.filterwarnings("ignore", "Computing mixed collections")
                    _, tally = dask.compute(tasks, tallies(frame, masked, args.column))
        finish()
        stage.commit()

    report(args.input, args.column, mode, seed, tally, frame.npartitions)
    print("masked %s written to %s" % (fmt, args.output))
    return 0


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def main(argv=None):
    args = _parser().parse_args(argv)
    previous = signal.signal(signal.SIGTERM, _interrupt)
    try:
        return run(args)
    except UsageError as exc:
        print("%s: error: %s" % (PROG, exc), file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("%s: interrupted; no output written" % PROG, file=sys.stderr)
        return 130
    except Exception as exc:
        print("%s: failed: %s: %s; no output written" % (PROG, type(exc).__name__, exc),
              file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGTERM, previous)


if __name__ == "__main__":
    sys.exit(main())
