"""CSV and Parquet files read into a Dask DataFrame that holds what pandas reads.

``read_frame(files, fmt, blocksize)`` gives a Dask DataFrame whose computed value
equals pandas' own reading of the whole input: ``pd.concat([pd.read_csv(f) for f in
files], ignore_index=True)`` for CSV, ``pd.read_parquet`` of the files for Parquet
(values, dtypes and index), so that fitting and masking it give what they give on the
whole input in memory.

CSV. Dask infers a CSV's dtypes from its first block and refuses a later block that
disagrees; pandas infers them from the whole file. So every block is first parsed once
with pandas (the survey: only the dtypes, row counts and quote counts reach the
client), and the frame's partitions then parse their blocks again and cast each
column to the dtype of the whole file:

- A column whose blocks parse as numbers of several kinds (ints early, blanks late)
  has the dtype pandas gives the whole file (float64), in every partition.
- A column with text in some blocks and nothing in others has the text's dtype,
  as in pandas' whole read; flags (bool) beside flags with blanks are objects.
- A column that is numbers in some blocks and text in others (or in one block,
  where pandas' internal chunks of it differ) is, in pandas' whole read, what
  pandas' own internal chunks of the file make of it: numbers in some rows, text in
  others. No cut into blocks reproduces those chunks, so such a file is read whole,
  in one partition, by ``pd.read_csv`` itself (with a note). A mix that pandas'
  internal chunks would show but no block shows (text spread more thinly than one
  value per chunk of pandas' rows) is not detected.
- Each block after the first is parsed with its file's header record put before
  it, so that it parses as that part of the file does (a ragged row is refused as
  pandas refuses it in the whole file).
- Several files: a column whose dtypes differ between files takes the dtype
  ``pd.concat`` gives them (numbers widen to the widest; anything else becomes
  object, each value as its own file parsed it). Every file needs the first one's
  columns.
- Quoted fields may hold newlines, so a block boundary may fall inside one. In
  well-formed CSV a newline lies inside quotes exactly when an odd number of quote
  characters precede it: a block that starts inside quotes is read together with
  the block before it (with a note). A file with an odd number of quote characters
  in all is read whole, in one partition.
- Compressed files (``.gz``, ``.bz2``, ``.xz``, ``.zip``, ``.zst``, ``.tar``) cannot
  be split: each is one partition, read by ``pd.read_csv`` on its path (with a
  note); so is every file when `blocksize` is None.
- The index counts the rows from 0 across all files, as ``ignore_index=True`` does.

Parquet is read by ``dask.dataframe.read_parquet``, one partition per row group; with
`partition_rows`, a row group of more rows is read in pieces of about equal size (so
that a few large row groups do not leave most workers idle), each piece decoding its
row group and making pandas columns of its own rows only, in the dtypes Dask gives.
An index that pandas stored as a column is kept (Dask does so itself); an index
stored as a range in pandas' metadata, or none, is rebuilt from the row groups' row
counts as pandas rebuilds it for the whole input. Categorical columns come with
categories that only the partitions know; ``fit_partitioned`` and
``transform_partitioned`` handle them as pandas does the whole column. Files whose
schemas differ are read as ``pd.read_parquet`` reads them together (as pyarrow's
dataset does): in the first file's schema, a column a file lacks missing there, each
other type cast to the first's; so are files whose dtypes Dask's reader does not give
as pandas gives them for the whole input (a column of integers with a missing value in
some file is float64 throughout). Files that cannot be read so raise InputError naming
them, before anything is read where their types already tell.

Damage found while opening (a file that is not Parquet, a footer that cannot be
read, a file that does not parse as CSV) raises InputError naming the file. The
Parquet pages themselves are read only when the frame is computed: a damaged page
fails that computation, not this call.

Reading a CSV computes the survey at once, on the scheduler in use (call it where the
cluster is to do the work): one more pass over the data than Dask's own reader, the
price of dtypes taken from the whole file. Parquet needs only the files' footers.
"""
import collections
import io
import warnings

import numpy as np
import pandas as pd

__all__ = ["InputError", "ReadFrame", "read_frame"]

# Suffixes pandas decompresses on reading; such files cannot be cut into blocks.
COMPRESSED_SUFFIXES = (".gz", ".bz2", ".xz", ".zip", ".zst", ".tar", ".tgz")

QUOTE = b'"'

FORMATS = ("csv", "parquet")


class InputError(Exception):
    """The input cannot be read as asked; the message names the file."""


class ReadFrame(collections.namedtuple("ReadFrame", ["frame", "notes"])):
    """The Dask DataFrame read, and one-line remarks on how it was read.

    ``stored_index`` tells whether the frame's index is one the input stored (a
    Parquet index other than the rows counted from 0), which a writer should keep;
    ``whole`` names the files read whole, one partition each, which no block size
    splits (compressed CSV, CSV that blocks cannot read as pandas does);
    ``arrow_schema`` is the Arrow schema Parquet input is read in (None for CSV), which
    tells the type of a column that pandas holds as objects; ``pieces`` gives, where
    every partition is rows of one row group read in that schema as it is stored,
    each partition's (path, row group, first row, end row), else None: a task may
    then read its own partition with pyarrow.
    """

    def __new__(cls, frame, notes, stored_index=False, whole=(), arrow_schema=None,
                pieces=None):
        self = super().__new__(cls, frame, notes)
        self.stored_index = stored_index
        self.whole = list(whole)
        self.arrow_schema = arrow_schema
        self.pieces = None if pieces is None else list(pieces)
        return self


def read_frame(files, fmt, blocksize, partition_rows=None):
    """Reads `files` (existing paths, in order) of format `fmt` ("csv" or "parquet")
    into a ReadFrame; `blocksize` is the bytes of uncompressed CSV per partition, or
    None for one partition per file; `partition_rows`, where given, the most rows of a
    Parquet partition (a larger row group is read in pieces). Raises InputError naming
    the file that cannot be read."""
    import dask

    if not files:
        raise InputError("no input files")
    if fmt not in FORMATS:
        raise ValueError("unknown format %r (known: %s)" % (fmt, ", ".join(FORMATS)))
    # Dask would otherwise turn text columns into pyarrow strings, which pandas'
    # own reading does not.
    with dask.config.set({"dataframe.convert-string": False}):
        if fmt == "parquet":
            return _read_parquet(list(files), partition_rows)
        return _read_csv(list(files), blocksize)


# ---------------------------------------------------------------------------
# CSV: the survey

# What the client learns of a stretch of CSV: `meta`, an empty frame of the dtypes
# pandas gives it (None when it did not parse); `sample`, one row holding each
# column's first value present (missing where none is); its rows and quote
# characters; the columns that hold numbers beside text (whose values would depend on
# how pandas' internal chunks fall); and the error, if any.
_Survey = collections.namedtuple("_Survey", ["meta", "sample", "rows", "quotes", "mixed", "error"])

_MIXED_KINDS = ("mixed", "mixed-integer", "mixed-integer-float")


def _parse(data):
    """`data` parsed as pandas parses a file of it."""
    with warnings.catch_warnings():
        # Columns of mixed types are found from the values themselves.
        warnings.simplefilter("ignore", pd.errors.DtypeWarning)
        return pd.read_csv(io.BytesIO(data))


def _header(blocks):
    """The bytes of a file's first blocks up to the end of the record that pandas
    takes for the header (after any blank lines): put before a later block, they
    make it parse as part of the file."""
    data = b"".join(blocks)
    start = record = quotes = 0
    while True:
        end = data.find(b"\n", start)
        if end < 0:
            return data + b"\n"
        quotes += data.count(QUOTE, start, end)
        start = end + 1
        if quotes % 2 == 0:
            if data[record:end].strip(b"\r"):
                return data[:start]
            record = start


def _read_path(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pd.errors.DtypeWarning)
        return pd.read_csv(path)


def _describe(exc):
    text = str(exc).strip().splitlines()
    return "%s: %s" % (type(exc).__name__, text[0]) if text else type(exc).__name__


def _survey_of(frame, quotes):
    from pandas.api.types import infer_dtype

    sample = pd.DataFrame(
        {c: frame[c].dropna().iloc[:1].reset_index(drop=True) for c in frame.columns},
        index=pd.RangeIndex(1),
    )
    mixed = [c for c in frame.columns if frame[c].dtype == object
             and infer_dtype(frame[c], skipna=True) in _MIXED_KINDS]
    return _Survey(frame.iloc[:0], sample, len(frame), quotes, mixed, None)


def _survey_blocks(blocks, header):
    """The survey of consecutive blocks of a file; `header` is the file's header
    record, None for the stretch that starts the file."""
    data = b"".join(blocks)
    quotes = data.count(QUOTE)
    try:
        frame = _parse(data if header is None else header + data)
    except Exception as exc:
        return _Survey(None, None, 0, quotes, [], _describe(exc))
    return _survey_of(frame, quotes)


def _survey_file(path):
    try:
        frame = _read_path(path)
    except Exception as exc:
        return _Survey(None, None, 0, 0, [], _describe(exc))
    return _survey_of(frame, 0)


def _is_number(dtype):
    return isinstance(dtype, np.dtype) and dtype.kind in "iuf"


def _distinct(dtypes):
    kinds = []
    for dtype in dtypes:
        if not any(dtype == kind for kind in kinds):
            kinds.append(dtype)
    return kinds


def _file_dtype(surveys, column):
    """The dtype pandas gives `column` of the whole file whose stretches' `surveys`
    these are, or None where that depends on how pandas' internal chunks fall."""
    kinds = _distinct([survey.meta[column].dtype for survey in surveys])
    if len(kinds) == 1:
        return kinds[0]
    if all(_is_number(kind) for kind in kinds):
        return np.result_type(*kinds)
    # A stretch without a value parses as float64 NaN; pandas joins it to text as
    # the text's dtype.
    present = _distinct([survey.meta[column].dtype for survey in surveys
                         if survey.sample[column].notna().any()])
    if len(present) == 1 and not _is_number(present[0]):
        return present[0]
    if set(map(str, present)) == {"bool", "object"}:
        # Flags beside flags with blanks: objects, whatever the cut.
        return np.dtype(object)
    return None


class _CsvFile:
    """One file's way through the survey: its stretches of blocks, the survey of each,
    and how it is read in the end."""

    def __init__(self, path, blocks, blocksize):
        self.path = path
        self.blocks = blocks  # None: read whole from its path
        self.blocksize = blocksize
        self.groups = None if blocks is None else [[i] for i in range(len(blocks))]
        self.surveys = None
        self.checked_quotes = blocks is None
        self.notes = []

    def tasks(self):
        """The delayed surveys still to compute."""
        import dask

        if self.blocks is None:
            return [dask.delayed(_survey_file)(self.path)]
        stretches = [[self.blocks[i] for i in group] for group in self.groups]
        header = dask.delayed(_header)(stretches[0])
        return [dask.delayed(_survey_blocks)(stretch, None if number == 0 else header)
                for number, stretch in enumerate(stretches)]

    def take(self, surveys):
        """Takes the computed surveys; returns whether more are needed."""
        if not self.checked_quotes:
            self.checked_quotes = True
            counts = [survey.quotes for survey in surveys]
            if sum(counts) % 2:
                return self._read_whole("it holds an odd number of quote characters")
            # A block starts outside quotes when an even number precede it.
            starts = np.flatnonzero(np.cumsum([0] + counts[:-1]) % 2 == 0).tolist()
            if len(starts) < len(self.groups):
                self.groups = [list(range(a, b)) for a, b in zip(starts, starts[1:] + [len(counts)])]
                self.notes.append(
                    "%s: %d block boundaries fall inside quoted fields; those blocks are "
                    "read together" % (self.path, len(counts) - len(starts)))
                return True
        self.surveys = surveys
        for number, survey in enumerate(surveys):
            if survey.error is not None:
                where = ""
                if self.blocks is not None and self.groups[number][0] > 0:
                    where = " (near byte %d)" % (self.groups[number][0] * self.blocksize)
                raise InputError("cannot read %s as CSV%s: %s" % (self.path, where, survey.error))
        if self.blocks is None:
            return False
        mixed = [c for survey in surveys for c in survey.mixed]
        mixed += [c for c in self.columns() if _file_dtype(self._filled(), c) is None]
        if mixed:
            return self._read_whole("column %r holds values of several kinds" % (mixed[0],))
        return False

    def _read_whole(self, why):
        self.notes.append("%s: %s; read whole, in one partition, as pandas reads it"
                          % (self.path, why))
        self.blocks = self.groups = None
        return True

    def _filled(self):
        # An empty stretch parses as text whatever its file holds.
        return [s for s in self.surveys if s.rows] or self.surveys[:1]

    def columns(self):
        return list(self.surveys[0].meta.columns)

    def sample(self):
        """One row of the file's dtypes, each column's first value present; no rows
        for a file without any (pd.concat treats empty frames apart)."""
        if not any(s.rows for s in self.surveys):
            return self.surveys[0].meta
        filled = self._filled()
        row = {}
        for column in self.columns():
            dtype = _file_dtype(filled, column)
            values = [s.sample[column] for s in filled if s.sample[column].notna().any()]
            row[column] = (values[0] if values else filled[0].sample[column]).astype(dtype)
        return pd.DataFrame(row, index=pd.RangeIndex(1))

    def parts(self):
        """(reader and its arguments, rows) of each partition."""
        if self.blocks is None:
            return [((_read_path, self.path), self.surveys[0].rows)]
        import dask

        stretches = [[self.blocks[i] for i in group] for group in self.groups]
        header = dask.delayed(_header)(stretches[0])
        return [((_read_blocks, stretch, None if number == 0 else header), survey.rows)
                for number, (stretch, survey) in enumerate(zip(stretches, self.surveys))]


def _cast(frame, dtypes, start, rows, path):
    if len(frame) != rows:
        raise RuntimeError("%s changed while it was read: %d rows where %d were counted"
                           % (path, len(frame), rows))
    differ = {c: d for c, d in dtypes.items() if frame[c].dtype != d}
    if differ:
        frame = frame.astype(differ)
    frame.index = pd.RangeIndex(start, start + rows)
    return frame


def _read_blocks(blocks, header):
    data = b"".join(blocks)
    return _parse(data if header is None else header + data)


def _read_part(reader, dtypes, start, rows, path):
    return _cast(reader[0](*reader[1:]), dtypes, start, rows, path)


def _read_csv(files, blocksize):
    import dask
    import dask.dataframe as dd
    from dask.bytes import read_bytes

    plans, notes = [], []
    for path in files:
        if blocksize is None:
            blocks = None
        elif path.lower().endswith(COMPRESSED_SUFFIXES):
            blocks = None
            notes.append("%s: compressed; read whole, in one partition" % path)
        else:
            try:
                _, (blocks,) = read_bytes(path, delimiter=b"\n", blocksize=blocksize, sample=False)
            except Exception as exc:
                raise InputError("cannot read %s: %s" % (path, _describe(exc)))
        # An empty file has no blocks; pandas says what it makes of it.
        plans.append(_CsvFile(path, blocks or None, blocksize))

    pending = plans
    while pending:
        work = [plan.tasks() for plan in pending]
        results = dask.compute(*[task for tasks in work for task in tasks])
        again, offset = [], 0
        for plan, tasks in zip(pending, work):
            if plan.take(list(results[offset:offset + len(tasks)])):
                again.append(plan)
            offset += len(tasks)
        pending = again

    notes += [note for plan in plans for note in plan.notes]
    columns = plans[0].columns()
    for plan in plans[1:]:
        if plan.columns() != columns:
            raise InputError("the columns of %s (%s) differ from those of %s (%s)" % (
                plan.path, ", ".join(map(str, plan.columns())), plans[0].path,
                ", ".join(map(str, columns))))
    # pd.concat gives the dtypes of the files' columns together.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        dtypes = pd.concat([plan.sample() for plan in plans], ignore_index=True).dtypes.to_dict()

    parts, start = [], 0
    for plan in plans:
        for reader, rows in plan.parts():
            parts.append(dask.delayed(_read_part)(reader, dtypes, start, rows, plan.path))
            start += rows
    meta = pd.DataFrame({c: pd.Series([], dtype=dtypes[c]) for c in columns},
                        index=pd.RangeIndex(0, 0))
    frame = dd.from_delayed(parts, meta=meta, verify_meta=False)
    return ReadFrame(frame, notes, whole=[plan.path for plan in plans if plan.blocks is None])


# ---------------------------------------------------------------------------
# Parquet


def _range_of(pandas_metadata, total):
    """(start, step, name) of the index pandas gives the whole input when it stored
    none as a column: its stored range where that fits the rows, else 0, 1, ..."""
    columns = (pandas_metadata or {}).get("index_columns") or []
    if columns and isinstance(columns[0], dict) and columns[0].get("kind") == "range":
        stored = columns[0]
        if len(range(stored["start"], stored["stop"], stored["step"])) == total:
            return stored["start"], stored["step"], stored.get("name")
    return 0, 1, None


def _with_range(part, start, step, rows, name, number):
    if len(part) != rows:
        raise RuntimeError("partition %d has %d rows, but the footer says %d"
                           % (number, len(part), rows))
    part.index = pd.RangeIndex(start, start + step * rows, step, name=name)
    return part


def _pieces(rows, most):
    """(start, stop) of the pieces of a row group of `rows` rows, none over `most`,
    of sizes that differ by one row at most."""
    count = -(-rows // most) if most and rows > most else 1
    bounds = [rows * k // count for k in range(count + 1)]
    return list(zip(bounds, bounds[1:]))


def _conformed(table, schema):
    """`table` in `schema`, as pyarrow's dataset reads a file into the schema of the
    files together: each column cast to the schema's type, one the file lacks all
    missing, one the schema lacks left out."""
    import pyarrow as pa

    columns = []
    for field in schema:
        where = table.schema.get_field_index(field.name)
        if where < 0:
            columns.append(pa.chunked_array([pa.nulls(len(table), field.type)], field.type))
        else:
            column = table.column(where)
            columns.append(column if column.type == field.type else column.cast(field.type))
    return pa.Table.from_arrays(columns, schema=schema)


def _read_piece(path, group, start, stop, meta, schema=None):
    """Rows `start` to `stop` of a row group, as Dask's reader gives the whole group:
    the row group's columns are decoded (Parquet cannot read a part of them), only
    the piece becomes pandas. A categorical column keeps its row group's categories;
    every other column takes the dtype of `meta`. With `schema` (the files' schemas
    differ) the rows are read in that one, as pandas reads the files together."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    table = pq.ParquetFile(path).read_row_group(group).slice(start, stop - start)
    if schema is not None:
        try:
            table = _conformed(table, schema)
        except pa.ArrowException as exc:
            raise InputError("%s: %s" % (path, _describe(exc)))
    part = table.to_pandas(use_threads=False, ignore_metadata=False)
    differ = {c: d for c, d in meta.dtypes.items()
              if part[c].dtype != d and not isinstance(d, pd.CategoricalDtype)}
    return part.astype(differ) if differ else part


def _may_be_missing(footers, schemas, name):
    """Whether column `name` holds a missing value in any file (one that lacks it
    holds nothing else); the footers' counts tell, else the column itself."""
    import pyarrow.parquet as pq

    for (path, footer), schema in zip(footers, schemas):
        if schema.get_field_index(name) < 0:
            return True
        leaves = [i for i in range(footer.num_columns) if footer.schema.column(i).path == name]
        for group in range(footer.num_row_groups):
            statistics = footer.row_group(group).column(leaves[0]).statistics if leaves else None
            if statistics is None or not getattr(statistics, "has_null_count", True):
                return pq.read_table(path, columns=[name]).column(0).null_count > 0
            if statistics.null_count:
                return True
    return False


def _whole_meta(footers, schemas, schema):
    """The empty frame of the dtypes pandas gives the files read together in
    `schema`: a column of integers or flags with a missing value anywhere is the
    float or object column pandas makes of it."""
    import pyarrow as pa
    from dask.dataframe.utils import clear_known_categories

    empty = schema.empty_table().to_pandas(ignore_metadata=False)
    missing = pa.Table.from_arrays([pa.nulls(1, field.type) for field in schema],
                                   schema=schema).to_pandas(ignore_metadata=False)
    meta = empty.copy()
    for name in empty.columns:
        if empty[name].dtype != missing[name].dtype and _may_be_missing(footers, schemas, name):
            meta[name] = empty[name].astype(missing[name].dtype)
    # Each row group comes with categories of its own, as Dask's reader gives them.
    return clear_known_categories(meta)


def _same_dtypes(meta, other):
    """Whether two frames' columns and dtypes agree (categories aside, which only the
    row groups know)."""
    if list(meta.columns) != list(other.columns):
        return False
    for name in meta.columns:
        dtype, dtype_other = meta[name].dtype, other[name].dtype
        if isinstance(dtype, pd.CategoricalDtype) != isinstance(dtype_other, pd.CategoricalDtype):
            return False
        if not isinstance(dtype, pd.CategoricalDtype) and dtype != dtype_other:
            return False
    return True


def _read_parquet(files, partition_rows=None):
    import dask
    import dask.dataframe as dd
    import pyarrow.parquet as pq

    rows = []
    groups = []  # (path, number in its file) of every row group
    footers, schemas = [], []
    pandas_metadata = None
    for number, path in enumerate(files):
        try:
            footer = pq.read_metadata(path)
            schemas.append(footer.schema.to_arrow_schema())
            if number == 0:
                pandas_metadata = pq.read_schema(path).pandas_metadata
        except Exception as exc:
            raise InputError("cannot read %s as Parquet: %s" % (path, _describe(exc)))
        footers.append((path, footer))
        rows.extend(footer.row_group(i).num_rows for i in range(footer.num_row_groups))
        groups.extend((path, i) for i in range(footer.num_row_groups))
    # pandas reads the files together in the first one's schema, as pyarrow's dataset
    # does; where another differs, every row group is read into that one here (not by
    # Dask, which reads each file in its own).
    schema = pq.read_schema(files[0])
    plain = schema.remove_metadata()
    differ = any(not other.remove_metadata().equals(plain) for other in schemas[1:])
    if differ:
        for path, other in zip(files[1:], schemas[1:]):
            try:
                _conformed(other.empty_table(), schema)
            except Exception as exc:
                raise InputError("cannot read %s together with %s, whose schema pandas reads "
                                 "them in: %s" % (path, files[0], _describe(exc)))
    try:
        frame = dd.read_parquet(files[:1] if differ else files, engine="pyarrow",
                                split_row_groups=True)
    except Exception as exc:
        where = files[0] if len(files) == 1 else "%s and %d more files" % (files[0], len(files) - 1)
        raise InputError("cannot read %s as Parquet: %s" % (where, _describe(exc)))

    index_columns = (pandas_metadata or {}).get("index_columns") or []
    stored = [c for c in index_columns if not isinstance(c, dict)]
    if stored and len(index_columns) > 1:
        raise InputError("%s stores an index of %d levels; only one is supported"
                         % (files[0], len(index_columns)))
    meta = _whole_meta(footers, schemas, schema)
    # Older Dask gives some Arrow types a dtype of its own (int64 for a struct), and
    # none knows which integer columns hold a missing value somewhere: where its
    # dtypes are not pandas' for the whole input, the row groups are read here too.
    differ = differ or not _same_dtypes(frame._meta, meta)
    if not differ and frame.npartitions != len(rows):
        if stored:
            return ReadFrame(frame, [], stored_index=True, arrow_schema=schema)
        return ReadFrame(frame, ["%s: the row groups do not match the partitions; the index "
                                 "counts each partition's rows" % files[0]], arrow_schema=schema)
    split = partition_rows is not None and max(rows, default=0) > partition_rows
    if stored and not split and not differ:
        # Dask sets the index from pandas' metadata itself.
        return ReadFrame(frame, [], stored_index=True, arrow_schema=schema,
                         pieces=[(path, group, 0, count) for (path, group), count in zip(groups, rows)])

    if not differ:
        meta = frame._meta.copy()
    # Every partition as (delayed frame, rows): a row group, or a piece of one.
    pieces, stored_rows = [], []
    parts = frame.to_delayed() if not differ else [None] * len(rows)
    for part, count, (path, group) in zip(parts, rows, groups):
        if differ:
            pieces.extend((dask.delayed(_read_piece)(path, group, a, b, meta, schema), b - a)
                          for a, b in _pieces(count, partition_rows))
        elif count <= (partition_rows or count):
            pieces.append((part, count))
            stored_rows.append((path, group, 0, count))
        else:
            pieces.extend((dask.delayed(_read_piece)(path, group, a, b, meta), b - a)
                          for a, b in _pieces(count, partition_rows))
            stored_rows.extend((path, group, a, b) for a, b in _pieces(count, partition_rows))
    if stored:
        parts = [part for part, _ in pieces]
    else:
        start, step, name = _range_of(pandas_metadata, sum(rows))
        parts, begin = [], start
        for number, (part, count) in enumerate(pieces):
            parts.append(dask.delayed(_with_range)(part, begin, step, count, name, number))
            begin += step * count
        meta.index = pd.RangeIndex(0, 0, name=name)
    result = dd.from_delayed(parts, meta=meta, verify_meta=False)
    return ReadFrame(result, [], stored_index=bool(stored) or (start, step, name) != (0, 1, None),
                     arrow_schema=schema, pieces=None if differ else stored_rows)
