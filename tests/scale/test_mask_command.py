"""`vorlane-mask` end to end: files masked on a real cluster equal the in-memory result;
bad input, a failed run or a signal leaves nothing behind; nothing of the user's is
ever replaced."""
import fcntl
import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("dask.dataframe", reason="the dask extra is not installed")
pytest.importorskip("distributed", reason="the dask extra is not installed")

from vorlane.privacy.masking import locked_directory, mask_cluster, staged_output
from vorlane.privacy.masking.mask_command import main
from vorlane.privacy.masking.swapping import SwappingTransformer

SEED = 5
ROWS = 2400
SCRIPT = os.path.join(os.path.dirname(sys.executable), "vorlane-mask")
# Bound of every run in a subprocess: a hang fails the test instead of the suite.
RUN_TIMEOUT = 180


@pytest.fixture(scope="module")
def frame():
    random = np.random.RandomState(0)
    colours = np.array(["red", "green", "blue", "grey", None], dtype=object)
    return pd.DataFrame({
        # Ties between red and green; missing values as a category of their own.
        "colour": colours[random.choice(5, ROWS, p=[0.3, 0.3, 0.2, 0.1, 0.1])],
        "n": np.arange(ROWS),
        "size": random.choice([1, 2, 3, 40], ROWS),
        "x": random.standard_normal(ROWS).round(3),
    })


def write_parquet_dir(frame, path, files=3):
    os.mkdir(path)
    rows = -(-len(frame) // files)
    for number in range(files):
        part = frame.iloc[number * rows:(number + 1) * rows]
        # Several row groups per file: partitions of 200 rows.
        part.to_parquet(os.path.join(path, "part.%d.parquet" % number), index=False,
                        row_group_size=200)
    return path


def write_csv(frame, path):
    frame.to_csv(path, index=False)
    return path


def read(path):
    return pd.read_parquet(path) if os.path.isdir(path) else pd.read_csv(path)


def assert_holds(output, expected):
    """`output` holds `expected` as pandas writes it in that format and reads it back:
    a missing string comes back from CSV as NaN, from Parquet as None, whatever the
    input was."""
    with tempfile.TemporaryDirectory() as scratch:
        written = os.path.join(scratch, "expected")
        if os.path.isdir(output):
            os.makedirs(written)
            expected.to_parquet(os.path.join(written, "part.0.parquet"), index=False)
        else:
            written += ".csv"
            expected.to_csv(written, index=False)
        pd.testing.assert_frame_equal(read(output), read(written))


def in_memory(source, columns):
    """np.random.seed, every transformer fitted on the whole input, then each column
    transformed in order; and each column's share of rows that got another value."""
    df = read(source)
    original = df.copy()
    transformers = [SwappingTransformer(name, uniform=uniform).fit(df) for name, uniform in columns]
    np.random.seed(SEED)
    for transformer in transformers:
        transformer.transform(df)
    changed = {}
    for name, _ in columns:
        same = (df[name] == original[name]) | (df[name].isna() & original[name].isna())
        changed[name] = (~same).sum()
    return df, changed


def tree(directory):
    """Every file under `directory` with a hash of its bytes."""
    found = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, directory)
            if os.path.islink(path):
                found[relative] = "-> " + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    found[relative] = hashlib.sha256(f.read()).hexdigest()
            else:
                found[relative] = "dir"
    return found


def staging_dirs(directory):
    return [n for n in os.listdir(directory) if ".partial-" in n]


@pytest.fixture(autouse=True)
def scratch_space(tmp_path_factory, monkeypatch):
    """The command's scratch space (the workers' log, their spill space) of every run,
    in process or not, goes to a folder of the test's own beside its tmp_path, not
    into the machine's /tmp."""
    monkeypatch.setenv("TMPDIR", str(tmp_path_factory.mktemp("scratch")))
    monkeypatch.setattr(tempfile, "tempdir", None)


def default_signals():
    """For a child that must see the signals a test sends: a shell that starts the
    suite in the background hands its children SIGINT ignored."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)


def run_script(args, cwd, timeout=RUN_TIMEOUT):
    return subprocess.run([SCRIPT] + args, capture_output=True, text=True,
                          timeout=timeout, cwd=str(cwd))


# ---------------------------------------------------------------------------
# Results


@pytest.mark.parametrize("input_format, output_name, columns, options", [
    ("csv", "masked.csv", [("colour", False), ("size", True)], ["--column", "size:uniform"]),
    ("csv", "masked.parquet", [("colour", True)], ["--uniform"]),
    ("parquet", "masked", [("size", False), ("colour", True)],
     ["--column", "colour:uniform"]),
    ("parquet", "masked.csv.gz", [("colour", False)], []),
    ("parquet", "masked", [("colour", False)], ["--partition-rows", "70"]),
], ids=["csv-two-columns", "csv-to-parquet", "parquet-two-columns", "parquet-to-csv-gz",
        "parquet-row-groups-in-pieces"])
def test_masks_files_like_the_in_memory_sequence(
        frame, cluster, tmp_path, capsys, input_format, output_name, columns, options):
    if input_format == "csv":
        source = write_csv(frame, str(tmp_path / "input.csv"))
        options = options + ["--blocksize", "8kB"]
    else:
        source = write_parquet_dir(frame, str(tmp_path / "input"))
    output = str(tmp_path / output_name)
    summary = str(tmp_path / "summary.json")
    first = ["--column", columns[0][0]]
    argv = [source, "--output", output, "--seed", str(SEED), "--summary", summary,
            "--scheduler", cluster.scheduler_address] + first + options
    assert main(argv) == 0

    expected, changed = in_memory(source, columns)
    assert_holds(output, expected)
    if output_name.endswith(".gz"):
        with open(output, "rb") as f:
            assert f.read(2) == b"\x1f\x8b"
    report = capsys.readouterr().out
    assert "%d rows" % ROWS in report
    with open(summary) as f:
        written = json.load(f)
    assert (written["seed"], written["rows"], written["output"]) == (SEED, ROWS, output)
    if "--partition-rows" in options:
        # Row groups of 200 rows, each read in three pieces.
        assert written["partitions"] == 3 * ROWS // 200
    assert [c["name"] for c in written["columns"]] == [name for name, _ in columns]
    for name, uniform in columns:
        mode = "uniform" if uniform else "proportional"
        column = next(c for c in written["columns"] if c["name"] == name)
        assert (column["mode"], column["rows_changed"]) == (mode, changed[name])
        original = read(source)[name].value_counts(dropna=False)
        assert {c["value"]: c["original"] for c in column["categories"]} == {
            (None if pd.isna(k) else k): v for k, v in original.items()}
        assert sum(c["masked"] for c in column["categories"]) == ROWS
        assert "%s (%s): " % (name, mode) in report
    assert sorted(set(os.listdir(str(tmp_path))) - {os.path.basename(source)}) == sorted(
        [output_name, "summary.json"])


@pytest.mark.parametrize("output_name", ["masked.csv", "masked"])
def test_the_masking_pass_masks_each_partition_once(frame, tmp_path, monkeypatch, output_name):
    import dask

    from vorlane.privacy.masking import pipeline
    from vorlane.privacy.masking.reading import read_frame

    # Writing and tallying the masked partitions must not each mask them anew.
    source = write_parquet_dir(frame, str(tmp_path / "input"))
    masked = []
    mask = pipeline.mask_partition

    def counted(part, plan, partition_info=None):
        masked.append(partition_info["number"])
        return mask(part, plan, partition_info=partition_info)

    monkeypatch.setattr(pipeline, "mask_partition", counted)
    output = str(tmp_path / output_name)
    with dask.config.set({"scheduler": "sync", "dataframe.convert-string": False}):
        files = sorted(str(p) for p in (tmp_path / "input").iterdir())
        ddf = read_frame(files, "parquet", None).frame
        transformers = [SwappingTransformer("colour")]
        lengths = pipeline.count(transformers, ddf)
        tasks, finish, tally = pipeline.masking_pass(
            ddf, transformers, SEED, lengths, "csv" if output_name.endswith(".csv") else "parquet",
            output, None, False)
        _, (rows, _) = dask.compute(tasks, tally)
    finish()
    assert sorted(masked) == list(range(ddf.npartitions)) and rows == ROWS
    expected, _ = in_memory(source, [("colour", False)])
    assert_holds(output, expected)


def parquet_files(path):
    """Each file of a Parquet directory as readers see it: its schema with the
    metadata (pandas' index and dtypes among them) and its row groups' lengths."""
    import pyarrow.parquet as pq

    files = {}
    for name in sorted(n for n in os.listdir(path) if n.endswith(".parquet")):
        footer = pq.ParquetFile(os.path.join(path, name)).metadata
        files[name] = (footer.schema.to_arrow_schema(), footer.schema.to_arrow_schema().metadata,
                       [footer.row_group(i).num_rows for i in range(footer.num_row_groups)])
    return files


def stored_index(frame, path):
    # An index of its own, stored as a column: the output stores it too.
    return write_parquet_dir(frame.set_index(pd.Index(frame["n"] * 3, name="id")), path)


def categorical_colour(frame, path):
    # Dask reads it with categories that only the partitions know; masked, it has the
    # whole column's.
    return write_parquet_dir(frame.assign(colour=frame["colour"].astype("category")), path)


def no_rows_left(frame, path):
    # A partition of no rows still writes a file of the same schema.
    import pyarrow as pa
    import pyarrow.parquet as pq

    write_parquet_dir(frame, path)
    schema = pq.read_schema(os.path.join(path, "part.0.parquet"))
    pq.write_table(pa.Table.from_pandas(frame.iloc[:0], schema=schema, preserve_index=False),
                   os.path.join(path, "part.9.parquet"))
    return path


def test_a_partition_of_no_rows_writes_a_file_of_the_same_schema(frame, tmp_path):
    import dask

    from vorlane.privacy.masking import pipeline
    from vorlane.privacy.masking.reading import read_frame

    # (Dask's own writer of 2022 fails on such a partition: nothing to compare with.)
    source = no_rows_left(frame, str(tmp_path / "input"))
    files = sorted(str(p) for p in (tmp_path / "input").iterdir())
    output = str(tmp_path / "masked")
    with dask.config.set({"scheduler": "sync", "dataframe.convert-string": False}):
        read = read_frame(files, "parquet", None)
        transformers = [SwappingTransformer("colour")]
        lengths = pipeline.count(transformers, read.frame)
        tasks, finish, tally = pipeline.masking_pass(read.frame, transformers, SEED, lengths,
                                                     "parquet", output, None, False)
        dask.compute(tasks, tally)
    written = parquet_files(output)
    assert 0 in [sum(groups) for _, _, groups in written.values()]
    schemas = [(schema, metadata) for schema, metadata, _ in written.values()]
    assert len(schemas) == read.frame.npartitions and schemas.count(schemas[0]) == len(schemas)
    expected, _ = in_memory(source, [("colour", False)])
    pd.testing.assert_frame_equal(pd.read_parquet(output), expected)


@pytest.mark.parametrize("make_input", [write_parquet_dir, stored_index, categorical_colour])
def test_parquet_files_are_those_dasks_writer_writes(frame, tmp_path, make_input):
    import dask

    from vorlane.privacy.masking import pipeline
    from vorlane.privacy.masking.reading import read_frame

    # Readers of the output see the same dataset whichever writer wrote it.
    source = make_input(frame, str(tmp_path / "input"))
    files = sorted(str(p) for p in (tmp_path / "input").iterdir())
    outputs = []
    with dask.config.set({"scheduler": "sync", "dataframe.convert-string": False}):
        for name in ["task", "dask"]:
            read = read_frame(files, "parquet", None)
            transformers = [SwappingTransformer("colour")]
            lengths = pipeline.count(transformers, read.frame)
            output = str(tmp_path / name)
            if name == "task":
                tasks, finish, tally = pipeline.masking_pass(
                    read.frame, transformers, SEED, lengths, "parquet", output, None,
                    read.stored_index, read.arrow_schema)
            else:
                tasks, finish, tally = pipeline.dask_masking_pass(
                    read.frame, transformers, SEED, lengths, output, read.stored_index)
            _, (rows, columns) = dask.compute(tasks, tally)
            finish()
            outputs.append((output, rows, columns))
    (ours, rows, columns), (theirs, dask_rows, dask_columns) = outputs
    assert parquet_files(ours) == parquet_files(theirs)
    assert rows == dask_rows == ROWS
    for (before, after, changed), (dask_before, dask_after, dask_changed) in zip(columns,
                                                                                dask_columns):
        pd.testing.assert_series_equal(before, dask_before)
        pd.testing.assert_series_equal(after, dask_after)
        assert changed == dask_changed
    expected, _ = in_memory(source, [("colour", False)])
    pd.testing.assert_frame_equal(pd.read_parquet(ours), expected)


def test_columns_whose_type_only_the_data_tell_are_written_by_dasks_writer(frame, cluster,
                                                                            tmp_path):
    # A categorical column not masked has categories that only its partitions know:
    # the counting pass and the plan come first, then Dask's writer writes it.
    frame = frame.assign(tone=pd.Categorical(np.array(["a", "b", "c", "d"])[frame["n"] % 4]))
    source = write_parquet_dir(frame, str(tmp_path / "input"))
    output = str(tmp_path / "masked")
    proc = run_script([source, "--column", "colour", "--output", output, "--seed", str(SEED),
                       "--scheduler", cluster.scheduler_address], tmp_path)
    assert proc.returncode == 0, proc.stderr
    # The same lines as for CSV, reading included.
    assert [line.split(" ")[1] for line in proc.stderr.splitlines()] == [
        "reading", "counting", "masking"], proc.stderr
    expected, _ = in_memory(source, [("colour", False)])
    pd.testing.assert_frame_equal(pd.read_parquet(output), expected)


# ---------------------------------------------------------------------------
# Parquet as pandas reads it: every file pandas reads together, any Arrow type


def parquet_files_of(path, tables, row_group_size=10):
    os.mkdir(path)
    import pyarrow.parquet as pq

    for number, table in enumerate(tables):
        pq.write_table(table, os.path.join(path, "part.%d.parquet" % number),
                       row_group_size=row_group_size)
    return path


def colours(rows, start=0):
    return [["red", "blue", "green", None][(start + i) % 4] for i in range(rows)]


def stored_index_in_files(path):
    # Several files, several row groups each, an index that is not a range: the
    # counting pass must measure the partitions that are masked.
    whole = pd.DataFrame({"colour": colours(60), "x": np.arange(60.0)},
                         index=pd.Index(np.arange(60) * 3 + 1, name="id"))
    os.mkdir(path)
    for number in range(3):
        whole.iloc[number * 20:(number + 1) * 20].to_parquet(
            os.path.join(path, "part.%d.parquet" % number), row_group_size=10)
    return path


def objects_of(kind):
    """A file whose unmasked column `kind` pandas holds as objects other than text."""
    import decimal

    import pyarrow as pa

    rows = 40
    values = {
        "missing": pa.nulls(rows),
        "struct": pa.array([{"a": i, "b": str(i)} for i in range(rows)]),
        "list": pa.array([[i, i + 1] if i % 5 else None for i in range(rows)]),
        "map": pa.array([[("k", i)] for i in range(rows)], type=pa.map_(pa.string(), pa.int64())),
        "decimal": pa.array([decimal.Decimal(i) / 4 for i in range(rows)],
                            type=pa.decimal128(10, 2)),
        "binary": pa.array([b"\x00%d" % i for i in range(rows)]),
    }[kind]

    def make(path):
        return parquet_files_of(path, [pa.table({"colour": colours(rows), kind: values})])

    make.__name__ = "objects_" + kind
    return make


def numbers_that_widen(first, second):
    """Two files whose column v is of Arrow type `first` in one, `second` in the other
    (None: the column is missing there)."""
    import pyarrow as pa

    def column(kind, rows):
        values = [float(i) if i % 7 else None for i in range(rows)]
        if kind == "int64":
            values = [None if v is None else int(v) for v in values]
        return pa.array(values, type=getattr(pa, kind)())

    def make(path):
        tables = [pa.table(dict({"colour": colours(30, start)},
                                **({"v": column(kind, 30)} if kind else {})))
                  for start, kind in ((0, first), (1, second))]
        return parquet_files_of(path, tables)

    make.__name__ = "v_%s_then_%s" % (first, second)
    return make


@pytest.mark.parametrize("make, output_name, options", [
    (stored_index_in_files, "masked", []),
    (stored_index_in_files, "masked.csv", ["--partition-rows", "4"]),
    (numbers_that_widen("int64", "float64"), "masked", []),
    (numbers_that_widen("int64", "float64"), "masked.csv", ["--partition-rows", "4"]),
    (numbers_that_widen("float64", "int64"), "masked", ["--partition-rows", "4"]),
    (numbers_that_widen("int64", None), "masked", []),
    (numbers_that_widen(None, "int64"), "masked.csv", []),
] + [(objects_of(kind), "masked", options)
     for kind in ("missing", "struct", "list", "map", "decimal", "binary")
     for options in ([], ["--partition-rows", "7"])],
    ids=lambda value: getattr(value, "__name__", None) or (
        " ".join(value) if isinstance(value, list) else value))
def test_parquet_that_pandas_reads_is_masked_as_pandas_reads_it(cluster, tmp_path, capsys, make,
                                                               output_name, options):
    import pyarrow.parquet as pq

    source = make(str(tmp_path / "input"))
    output = str(tmp_path / output_name)
    assert main([source, "--column", "colour", "--output", output, "--seed", str(SEED),
                 "--scheduler", cluster.scheduler_address, "--quiet"] + options) == 0, (
        capsys.readouterr().err)
    expected, _ = in_memory(source, [("colour", False)])
    whole = pq.read_table(source)
    plain = [name for name in expected.columns
             if name != "colour" and expected[name].dtype == object]
    if output_name.endswith(".csv"):
        stored = expected.index.name is not None
        written = pd.read_csv(output, index_col=0 if stored else None)
        with tempfile.TemporaryDirectory() as scratch:
            expected.to_csv(os.path.join(scratch, "e.csv"), index=stored)
            wanted = pd.read_csv(os.path.join(scratch, "e.csv"), index_col=0 if stored else None)
        pd.testing.assert_frame_equal(written, wanted)
        return
    # Columns pandas holds as objects keep their Arrow type and values whole.
    masked = pq.read_table(output)
    for name in plain:
        assert masked.column(name).combine_chunks().equals(whole.column(name).combine_chunks())
    pd.testing.assert_frame_equal(pd.read_parquet(output).drop(columns=plain),
                                  expected.drop(columns=plain))


@pytest.mark.parametrize("second, first_named", [
    # Text that does not parse as the first file's numbers: found as it is read.
    (lambda pa: pa.array(["a"] * 10), False),
    # A type no cast leads from: refused before anything is read.
    (lambda pa: pa.array([{"a": 1}] * 10), True),
], ids=["text-for-numbers", "struct-for-numbers"])
def test_parquet_files_pandas_cannot_read_together_are_refused_naming_them(
        cluster, tmp_path, capsys, second, first_named):
    import pyarrow as pa

    source = parquet_files_of(str(tmp_path / "input"), [
        pa.table({"colour": colours(10), "v": pa.array(range(10))}),
        pa.table({"colour": colours(10), "v": second(pa)}),
    ])
    with pytest.raises(Exception):
        pd.read_parquet(source)
    output = str(tmp_path / "masked")
    assert main([source, "--column", "colour", "--output", output,
                 "--scheduler", cluster.scheduler_address]) == 2
    last = capsys.readouterr().err.splitlines()[-1]
    assert last.startswith("vorlane-mask: error: cannot read ")
    assert os.path.join(source, "part.1.parquet") in last
    assert (os.path.join(source, "part.0.parquet") in last) == first_named, last
    assert sorted(os.listdir(str(tmp_path))) == ["input"]


def test_csv_that_pandas_reads_whole_is_masked_as_pandas_reads_it(cluster, tmp_path):
    # Integers whose blanks come late (float64 in pandas' whole read) and quoted
    # newlines that small blocks cut through.
    rows = 3000
    frame = pd.DataFrame({
        "colour": np.array(["red", "green", "blue"], dtype=object)[np.arange(rows) % 3],
        "count": pd.array(np.arange(rows), dtype=object),
        "note": ["line %d\nand more, quoted" % i for i in range(rows)],
    })
    frame.loc[rows - 5:, "count"] = None
    source = write_csv(frame, str(tmp_path / "input.csv"))
    output = str(tmp_path / "m.csv")
    assert main([source, "--column", "colour", "--output", output, "--seed", str(SEED),
                 "--blocksize", "4kB", "--quiet", "--scheduler", cluster.scheduler_address]) == 0
    expected, _ = in_memory(source, [("colour", False)])
    assert expected["count"].dtype == np.float64
    pd.testing.assert_frame_equal(pd.read_csv(output), expected)


def test_report_shows_twenty_categories_and_never_rounds_a_share_to_zero(
        cluster, tmp_path, capsys):
    # 19 large categories, then 11 of a single row in 100,000 each: the first of
    # those is shown, the other ten are summed.
    counts = [4000 - 100 * i for i in range(19)]
    values = np.repeat(["c%02d" % i for i in range(19)], counts).tolist()
    values = (["c00"] * (100000 - len(values) - 11) + values
              + ["rare"] + ["r%d" % i for i in range(10)])
    source = write_csv(pd.DataFrame({"v": values}), str(tmp_path / "wide.csv"))
    argv = [source, "--column", "v", "--output", str(tmp_path / "m.csv"), "--seed", "1",
            "--scheduler", cluster.scheduler_address]
    assert main(argv) == 0
    lines = capsys.readouterr().out.splitlines()
    shown = [line.split() for line in lines if line.split() and line.split()[0] in values]
    assert [row[0] for row in shown] == ["c%02d" % i for i in range(19)] + ["rare"]
    assert shown[-1][1:3] == ["1", "0.0010%"]
    rest = [line.split() for line in lines if line.split()[:2] == ["(10", "more)"]]
    assert rest[0][2:4] == ["10", "0.01%"]
    assert not any(" 0.00%" in line for line in lines)


def test_console_script_on_a_local_cluster_is_quiet_off_a_terminal(frame, tmp_path):
    source = write_parquet_dir(frame, str(tmp_path / "input"))
    output = str(tmp_path / "masked")
    proc = run_script([source, "--column", "colour", "--output", output, "--seed", str(SEED),
                       "--workers", "2", "--memory-limit", "1GB"], tmp_path)
    assert proc.returncode == 0, proc.stderr
    expected, changed = in_memory(source, [("colour", False)])
    pd.testing.assert_frame_equal(pd.read_parquet(output), expected)
    assert "colour (proportional)" in proc.stdout
    # One line per pass, never a redrawn bar, no log lines of the cluster.
    assert "\r" not in proc.stderr
    assert all(line.startswith("vorlane-mask: ") for line in proc.stderr.splitlines()), proc.stderr
    # Two passes (counting measures the partitions for the masking), after the same
    # reading line as for CSV.
    assert [line.split(" ")[1] for line in proc.stderr.splitlines()] == [
        "reading", "counting", "masking"], proc.stderr
    assert sorted(os.listdir(str(tmp_path))) == ["input", "masked"]
    # Nothing of the run is left in the temporary directory, dask's lock files included.
    assert os.listdir(os.environ["TMPDIR"]) == []

    # The directory written, with its manifest, is replaced by a second run.
    again = run_script([source, "--column", "colour", "--output", output, "--seed", "6",
                        "--overwrite", "--quiet", "--workers", "1"], tmp_path)
    assert (again.returncode, again.stdout, again.stderr) == (0, "", "")
    assert not pd.read_parquet(output).equals(expected)


def test_progress_bar_only_on_a_terminal(frame, cluster, tmp_path):
    import pty

    source = write_csv(frame, str(tmp_path / "input.csv"))
    primary, secondary = pty.openpty()
    proc = subprocess.Popen(
        [SCRIPT, source, "--column", "colour", "--output", "m.csv", "--blocksize", "8kB",
         "--scheduler", cluster.scheduler_address],
        stdout=subprocess.DEVNULL, stderr=secondary, cwd=str(tmp_path))
    os.close(secondary)
    drawn = b""
    try:
        # Read as it comes: a full terminal buffer would hold the command up.
        while True:
            try:
                chunk = os.read(primary, 1 << 16)
            except OSError:  # the terminal's other end is closed
                break
            if not chunk:
                break
            drawn += chunk
        proc.wait(timeout=RUN_TIMEOUT)
    finally:
        proc.kill()
        os.close(primary)
    assert proc.returncode == 0, drawn
    assert b"\r" in drawn and b"% Completed" in drawn
    assert b"vorlane-mask: masking and writing" in drawn


def test_version(tmp_path):
    try:
        from importlib.metadata import version
    except ImportError:
        from importlib_metadata import version
    proc = run_script(["--version"], tmp_path)
    assert (proc.returncode, proc.stdout) == (0, "vorlane-mask %s\n" % version("vorlane-swapping"))


# ---------------------------------------------------------------------------
# Bad input: status 2, one line naming the user's path or value, nothing written


def bad_parquet(tmp_path):
    path = tmp_path / "broken.parquet"
    path.write_bytes(b"not a parquet file")
    return [str(path), "--column", "colour"], "cannot read %s as Parquet" % path


def damaged_page(tmp_path):
    # A valid footer and schema, a damaged page: found only once the data is read.
    path = tmp_path / "damaged.parquet"
    pd.DataFrame({"colour": ["red", "blue"] * 500}).to_parquet(str(path), compression=None)
    data = bytearray(path.read_bytes())
    data[4:40] = b"\xff" * 36
    path.write_bytes(bytes(data))
    return [str(path), "--column", "colour"], "cannot read %s: " % path


def header_only(tmp_path):
    path = tmp_path / "empty.csv"
    path.write_text("colour,n\n")
    return [str(path), "--column", "colour"], "%s holds no rows" % path


def parquet_of_no_rows(tmp_path):
    # One row group of no rows, counted in Arrow.
    path = tmp_path / "empty.parquet"
    pd.DataFrame({"colour": pd.Series([], dtype=object), "n": pd.Series([], dtype="int64")}
                 ).to_parquet(str(path), index=False)
    return [str(path), "--column", "colour"], "%s holds no rows" % path


def unknown_format(tmp_path):
    path = tmp_path / "data.txt"
    path.write_text("colour\nred\n")
    return [str(path), "--column", "colour"], "unknown format of %s" % path


def missing_file(tmp_path):
    path = tmp_path / "absent.csv"
    return [str(path), "--column", "colour"], "no such file or directory: %s" % path


def empty_glob(tmp_path):
    path = tmp_path / "*.parquet"
    return [str(path), "--column", "colour"], "no input files in pattern %s" % path


def nested_directory(tmp_path):
    (tmp_path / "data" / "year=2020").mkdir(parents=True)
    (tmp_path / "data" / "year=2020" / "part.0.csv").write_text("colour\nred\n")
    return [str(tmp_path / "data"), "--column", "colour"], "the directory %s holds directories" % (
        tmp_path / "data")


def small_csv(tmp_path):
    path = tmp_path / "input.csv"
    path.write_text("colour,n\nred,1\nblue,2\n")
    return str(path)


def missing_column(tmp_path):
    return ([small_csv(tmp_path), "--column", "colour", "--column", "shade:uniform"],
            "column 'shade' not in %s (columns: colour, n)" % small_csv(tmp_path))


def unknown_mode(tmp_path):
    return ([small_csv(tmp_path), "--column", "colour:random"],
            "unknown mode 'random' in --column colour:random (modes: proportional, uniform)")


def tiny_blocksize(tmp_path):
    return ([small_csv(tmp_path), "--column", "colour", "--blocksize", "1"],
            "--blocksize 1 is too small")


def column_twice(tmp_path):
    return ([small_csv(tmp_path), "--column", "colour", "--column", "colour:uniform"],
            "column 'colour' given more than once")


def bad_seed(tmp_path):
    return ([small_csv(tmp_path), "--column", "colour", "--seed", "abc"],
            "the seed must be a whole number from 0 to 4294967295, not 'abc'")


def bad_size(tmp_path):
    return ([small_csv(tmp_path), "--column", "colour", "--blocksize", "abc"],
            "--blocksize: not a size: 'abc'")


def bad_partition_rows(tmp_path):
    return ([small_csv(tmp_path), "--column", "colour", "--partition-rows", "0"],
            "--partition-rows: must be a whole number of at least 1, not '0'")


def format_mismatch(tmp_path):
    return ([small_csv(tmp_path), "--column", "colour", "--output-format", "parquet"],
            "names csv output, but --output-format is parquet")


def missing_output_directory(tmp_path):
    return ([small_csv(tmp_path), "--column", "colour", "--output",
             str(tmp_path / "absent" / "m.csv")], "does not exist: %s" % (tmp_path / "absent"))


@pytest.mark.parametrize("arguments", [
    missing_column, unknown_mode, column_twice, missing_file, empty_glob, bad_parquet, damaged_page,
    header_only, parquet_of_no_rows, unknown_format, nested_directory, bad_seed, bad_size, tiny_blocksize, bad_partition_rows,
    format_mismatch,
    missing_output_directory,
], ids=lambda f: f.__name__)
def test_bad_input_is_status_2_naming_the_problem(cluster, tmp_path, capsys, arguments):
    argv, message = arguments(tmp_path)
    before = tree(str(tmp_path))
    if "--output" not in argv:
        argv += ["--output", str(tmp_path / "masked.csv")]
    assert main(argv + ["--scheduler", cluster.scheduler_address]) == 2
    err = capsys.readouterr().err
    # Only the passes' lines before it, when it came from the cluster.
    assert message in err.splitlines()[-1], err
    assert all(not line.startswith("vorlane-mask: error") for line in err.splitlines()[:-1])
    assert "Traceback" not in err and ".partial-" not in err
    assert tree(str(tmp_path)) == before


@pytest.mark.parametrize("options, message", [
    (["--memory-limit", "abc"], "--memory-limit: not a size: 'abc'"),
    (["--memory-limit", "1KB"], "--memory-limit 1KB is too small to start a worker"),
    (["--scheduler", "junk"], "cannot reach the scheduler at junk"),
    (["--scheduler", "tcp://127.0.0.1:9", "--memory-limit", "2GB"],
     "--memory-limit applies to the local cluster only"),
], ids=["memory-limit-abc", "memory-limit-tiny", "scheduler-junk", "memory-limit-remote"])
def test_bad_cluster_options_are_status_2_before_anything_starts(tmp_path, options, message):
    argv = [small_csv(tmp_path), "--column", "colour", "--output", "m.csv"] + options
    before = tree(str(tmp_path))
    proc = run_script(argv, tmp_path, timeout=60)
    assert proc.returncode == 2, proc.stderr
    assert message in proc.stderr and len(proc.stderr.splitlines()) == 1, proc.stderr
    assert tree(str(tmp_path)) == before


def test_output_that_cannot_be_written_names_the_users_path(cluster, tmp_path, capsys, monkeypatch):
    source = small_csv(tmp_path)
    output = str(tmp_path / "m.csv")

    def refuse(prefix, dir):
        raise PermissionError(13, "Permission denied", os.path.join(dir, prefix + "xyz"))

    monkeypatch.setattr(locked_directory.tempfile, "mkdtemp", refuse)
    assert main([source, "--column", "colour", "--output", output,
                 "--scheduler", cluster.scheduler_address]) == 2
    err = capsys.readouterr().err
    assert "cannot write --output %s: Permission denied" % output in err
    assert ".partial-" not in err


def test_without_the_dask_extra_the_command_says_what_to_install(tmp_path):
    blocker = (
        "import sys\n"
        "class Blocker:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.split('.')[0] in ('dask', 'distributed'):\n"
        "            raise ImportError('No module named %r' % name)\n"
        "sys.meta_path.insert(0, Blocker())\n"
        "from vorlane.privacy.masking.mask_command import main\n"
        "sys.exit(main(sys.argv[1:]))\n")
    proc = subprocess.run([sys.executable, "-c", blocker, small_csv(tmp_path), "--column",
                           "colour", "--output", str(tmp_path / "m.csv"), "--blocksize", "1MB"],
                          capture_output=True, text=True, timeout=60, cwd=str(tmp_path))
    assert proc.returncode == 2
    assert "install vorlane-swapping[dask]" in proc.stderr
    assert len(proc.stderr.splitlines()) == 1, proc.stderr


# ---------------------------------------------------------------------------
# What --overwrite may replace


def earlier_output(tmp_path, extra=None):
    """A Parquet directory an earlier run wrote (with its manifest), and perhaps a file
    the user added since."""
    out = tmp_path / "out"
    out.mkdir()
    pd.DataFrame({"colour": ["red"]}).to_parquet(str(out / "part.000000.parquet"))
    staged_output.write_manifest(str(out))
    if extra:
        (out / extra).write_text("mine")
    return out


def case_working_directory(tmp_path):
    return [small_csv(tmp_path), "--output", "."], "--output . contains the input file"


def case_directory_of_other_files(tmp_path):
    (tmp_path / "mine").mkdir()
    (tmp_path / "mine" / "notes.txt").write_text("keep")
    return ([small_csv(tmp_path), "--output", "mine"],
            "will not replace --output mine: it is a directory that vorlane-mask did not write")


def case_earlier_output_with_a_file_added(tmp_path):
    earlier_output(tmp_path, extra="notes.txt")
    return ([small_csv(tmp_path), "--output", "out"],
            "it holds files that vorlane-mask did not write (notes.txt)")


def case_input_in_place(tmp_path):
    return [small_csv(tmp_path), "--output", "input.csv"], "is the input file"


def case_inside_the_input_directory(tmp_path):
    (tmp_path / "csvin").mkdir()
    write_csv(pd.DataFrame({"colour": ["red", "blue"]}), str(tmp_path / "csvin" / "a.csv"))
    return (["csvin", "--output", "csvin/masked.csv"],
            "lies inside the input directory csvin")


def case_matching_the_input_glob(tmp_path):
    (tmp_path / "csvin").mkdir()
    write_csv(pd.DataFrame({"colour": ["red", "blue"]}), str(tmp_path / "csvin" / "a.csv"))
    return (["csvin/*.csv", "--output", "csvin/masked.csv"],
            "matches the input pattern csvin/*.csv")


def case_directory_holding_the_input(tmp_path):
    (tmp_path / "data").mkdir()
    write_csv(pd.DataFrame({"colour": ["red", "blue"]}), str(tmp_path / "data" / "a.csv"))
    return (["data/a.csv", "--output", "data", "--output-format", "parquet"],
            "--output data contains the input file data/a.csv")


def case_symbolic_link(tmp_path):
    (tmp_path / "target.csv").write_text("keep")
    os.symlink("target.csv", str(tmp_path / "link.csv"))
    return [small_csv(tmp_path), "--output", "link.csv"], "it is a symbolic link"


def case_summary_over_the_input(tmp_path):
    return ([small_csv(tmp_path), "--output", "m.csv", "--summary", "input.csv"],
            "--summary input.csv is the input file")


@pytest.mark.parametrize("case", [
    case_working_directory, case_directory_of_other_files,
    case_earlier_output_with_a_file_added, case_input_in_place,
    case_inside_the_input_directory, case_matching_the_input_glob,
    case_directory_holding_the_input, case_symbolic_link, case_summary_over_the_input,
], ids=lambda f: f.__name__[5:])
def test_overwrite_never_replaces_what_is_not_ours(cluster, tmp_path, capsys, monkeypatch, case):
    monkeypatch.chdir(str(tmp_path))
    argv, message = case(tmp_path)
    before = tree(str(tmp_path))
    argv += ["--column", "colour", "--overwrite", "--scheduler", cluster.scheduler_address]
    assert main(argv) == 2
    err = capsys.readouterr().err
    assert message in err and len(err.splitlines()) == 1, err
    assert tree(str(tmp_path)) == before


def test_overwrite_replaces_a_file_and_an_earlier_output(cluster, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(str(tmp_path))
    source = small_csv(tmp_path)
    earlier_output(tmp_path)
    (tmp_path / "m.csv").write_text("old")
    common = ["--column", "colour", "--overwrite", "--scheduler", cluster.scheduler_address]
    assert main([source, "--output", "out", "--output-format", "parquet"] + common) == 0
    assert main([source, "--output", "m.csv"] + common) == 0
    assert len(pd.read_parquet("out")) == 2 and len(pd.read_csv("m.csv")) == 2
    # A file replaces an earlier directory output too.
    assert main([source, "--output", "out", "--output-format", "csv"] + common) == 0
    assert os.path.isfile("out")
    assert sorted(os.listdir(".")) == ["input.csv", "m.csv", "out"]


# ---------------------------------------------------------------------------
# Staging directories left by runs that were killed


def stage(tmp_path, name, suffix="test", locked_by=None):
    """A staging directory of a run on `name`; its marker locked through `locked_by`
    when given, as a live run holds it."""
    directory = tmp_path / (".%s.partial-%s" % (name, suffix))
    directory.mkdir()
    (directory / ".parts").mkdir()
    (directory / ".parts" / "000000.part").write_text("colour\nred\n")
    marker = directory / locked_directory.MARKER
    marker.write_text(json.dumps({"written_by": "vorlane-mask", "kind": "staging"}))
    if locked_by is not None:
        locked_by.append(open(str(marker)))
        fcntl.flock(locked_by[-1].fileno(), fcntl.LOCK_EX)
    return directory


def test_stale_staging_is_removed_and_a_live_one_named(cluster, tmp_path, capsys):
    source = small_csv(tmp_path)
    stale = stage(tmp_path, "m.csv")
    # A part its run was still writing, under its hidden name, when it was killed.
    (stale / ".parts" / ".000001.part.0123456789ab.partial").write_text("colour\nbl")
    held = []
    live = stage(tmp_path, "m.csv", "live", locked_by=held)
    # Same name pattern, no marker: not ours, left alone.
    (tmp_path / ".m.csv.partial-user").mkdir()
    try:
        assert main([source, "--column", "colour", "--output", str(tmp_path / "m.csv"),
                     "--scheduler", cluster.scheduler_address]) == 0
    finally:
        for f in held:
            f.close()
    err = capsys.readouterr().err
    assert "removed %s" % stale in err
    assert "%s may belong to a run still going" % live in err
    assert sorted(staging_dirs(str(tmp_path))) == [".m.csv.partial-live", ".m.csv.partial-user"]


def test_an_output_stepping_aside_when_its_run_was_killed_is_put_back(tmp_path):
    out = earlier_output(tmp_path)
    before = tree(str(out))
    directory = stage(tmp_path, "out")
    os.rename(str(out), str(directory / staged_output.REPLACED))
    left = staged_output.LeftStages(str(out))
    # Judged first, moved only when asked.
    assert left.restored == str(directory / staged_output.REPLACED)
    assert not out.exists() and (left.busy, left.foreign) == ([], [])
    assert left.remove() == [str(directory)]
    assert tree(str(out)) == before and staging_dirs(str(tmp_path)) == []


def test_a_run_killed_outright_leaves_staging_that_the_next_run_removes(frame, cluster, tmp_path):
    source = write_csv(pd.concat([frame] * 40, ignore_index=True), str(tmp_path / "input.csv"))
    argv = [source, "--column", "colour", "--output", "m.csv", "--blocksize", "16kB",
            "--scheduler", cluster.scheduler_address]
    proc = subprocess.Popen([SCRIPT] + argv, stderr=subprocess.PIPE, text=True, cwd=str(tmp_path))
    try:
        for line in proc.stderr:
            if "counting" in line:
                break
        proc.kill()
        proc.wait(timeout=60)
    finally:
        proc.kill()
    assert len(staging_dirs(str(tmp_path))) == 1
    scratch = os.environ["TMPDIR"]
    killed = [n for n in os.listdir(scratch) if n.startswith("vorlane-mask-")]
    assert len(killed) == 2, killed  # its scratch space and the workers' log beside it
    again = run_script(argv, tmp_path)
    assert again.returncode == 0, again.stderr
    assert again.stderr.count("left by an earlier run that did not finish") == 2, again.stderr
    assert staging_dirs(str(tmp_path)) == [] and os.listdir(scratch) == []


# ---------------------------------------------------------------------------
# Trees that try to steer the command: it refuses, and changes nothing


def manifest_says(files, **fields):
    def make(tmp_path):
        out = earlier_output(tmp_path)
        for name in ("a", "b", "c"):
            (out / name).write_text("mine")
        manifest = {"written_by": "vorlane-mask", "files": files}
        manifest.update(fields)
        (out / staged_output.MANIFEST).write_text(json.dumps(manifest))
        return out
    return make


def manifest_text(text):
    def make(tmp_path):
        out = earlier_output(tmp_path)
        (out / staged_output.MANIFEST).write_text(text)
        return out
    return make


def manifest_a_link(tmp_path):
    out = earlier_output(tmp_path)
    (tmp_path / "elsewhere.json").write_text(json.dumps(
        {"written_by": "vorlane-mask", "files": ["part.000000.parquet"]}))
    os.remove(str(out / staged_output.MANIFEST))
    os.symlink(str(tmp_path / "elsewhere.json"), str(out / staged_output.MANIFEST))
    return out


@pytest.mark.parametrize("make, why", [
    (manifest_says("abc"), "its files are not a list of names"),
    (manifest_says(["part.000000.parquet", "a", "a"]), "it names 'a' twice"),
    (manifest_says(["part.000000.parquet", "../a"]), "'../a' is not a file name within"),
    (manifest_says(["part.000000.parquet", "a", 1]), "1 is not a file name within"),
    (manifest_says(["part.000000.parquet", "a"], version=2), "its version is 2, not 1"),
    (manifest_says(["a"], written_by="someone"), "its written_by is not 'vorlane-mask'"),
    (manifest_text("[]"), "it is not a JSON object"),
    (manifest_text("{"), "it cannot be read"),
    (manifest_a_link, "it is not a plain file"),
], ids=["files-a-string", "a-name-twice", "a-name-outside", "a-number", "another-version",
        "another-writer", "a-list", "not-json", "a-link"])
def test_a_manifest_not_as_the_command_writes_it_is_refused(cluster, tmp_path, make, why):
    make(tmp_path)
    source = small_csv(tmp_path)
    before = tree(str(tmp_path))
    proc = run_script([source, "--column", "colour", "--output", "out",
                       "--output-format", "parquet", "--overwrite",
                       "--scheduler", cluster.scheduler_address], tmp_path)
    assert proc.returncode == 2, proc.stderr
    (line,) = proc.stderr.splitlines()
    assert line.startswith(
        "vorlane-mask: error: will not replace --output out: its manifest %s is not one "
        "vorlane-mask wrote: %s" % (tmp_path / "out" / staged_output.MANIFEST, why)), line
    assert tree(str(tmp_path)) == before


def the_output_itself(out):
    return out, "."


def its_absolute_path(out):
    return out, str(out)


def with_a_trailing_slash(out):
    return out, "../out/"


def a_directory_above(out):
    (out / "sub").mkdir()
    return out / "sub", ".."


@pytest.mark.parametrize("where", [the_output_itself, its_absolute_path,
                                   with_a_trailing_slash, a_directory_above],
                         ids=lambda f: f.__name__)
def test_the_working_directory_is_never_replaced(cluster, tmp_path, where):
    out = earlier_output(tmp_path)
    cwd, output = where(out)
    source = small_csv(tmp_path)
    before = tree(str(tmp_path))
    proc = run_script([source, "--column", "colour", "--output", output, "--overwrite",
                       "--output-format", "parquet", "--scheduler", cluster.scheduler_address],
                      cwd)
    assert proc.returncode == 2, proc.stderr
    assert len(proc.stderr.splitlines()) == 1 and "working directory" in proc.stderr, proc.stderr
    assert tree(str(tmp_path)) == before


@pytest.mark.parametrize("output", ["link", "link/"])
def test_a_link_is_refused_with_or_without_a_trailing_slash(cluster, tmp_path, output):
    earlier_output(tmp_path)
    os.symlink("out", str(tmp_path / "link"))
    source = small_csv(tmp_path)
    before = tree(str(tmp_path))
    proc = run_script([source, "--column", "colour", "--output", output,
                       "--overwrite", "--output-format", "parquet",
                       "--scheduler", cluster.scheduler_address], tmp_path)
    assert proc.returncode == 2, proc.stderr
    # Refused before anything is read: no pass ran.
    assert proc.stderr.splitlines() == [
        "vorlane-mask: error: will not replace --output %s: it is a symbolic link" % output]
    assert tree(str(tmp_path)) == before


def planted_link(directory, tmp_path):
    (tmp_path / "secret").mkdir()
    os.symlink(str(tmp_path / "secret"), str(directory / staged_output.REPLACED))
    return "%s is not a plain file" % staged_output.REPLACED


def planted_file(directory, tmp_path):
    (directory / "notes.txt").write_text("mine")
    return "notes.txt is not ours"


def planted_part_link(directory, tmp_path):
    (tmp_path / "data.csv").write_text("mine")
    os.symlink(str(tmp_path / "data.csv"), str(directory / ".parts" / "000001.part"))
    return ".parts/000001.part is not a part of a CSV output"


def planted_foreign_aside(directory, tmp_path):
    (directory / staged_output.REPLACED).mkdir()
    (directory / staged_output.REPLACED / "thesis.tex").write_text("mine")
    return "%s: it is a directory that vorlane-mask did not write" % staged_output.REPLACED


@pytest.mark.parametrize("plant", [planted_link, planted_file, planted_part_link,
                                   planted_foreign_aside], ids=lambda f: f.__name__)
def test_a_planted_staging_directory_is_left_alone(cluster, tmp_path, plant):
    source = small_csv(tmp_path)
    directory = stage(tmp_path, "m.csv", "planted")
    why = plant(directory, tmp_path)
    before = tree(str(tmp_path))
    argv = [source, "--column", "colour", "--output", "m.csv",
            "--scheduler", cluster.scheduler_address]
    # A run refused later changes nothing at all.
    refused = run_script(argv + ["--column", "absent"], tmp_path)
    assert refused.returncode == 2 and "column 'absent' not in" in refused.stderr
    assert tree(str(tmp_path)) == before
    # A run that goes on writes its output and nothing else.
    proc = run_script(argv, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "note: left %s alone: it holds what vorlane-mask does not write (%s" % (
        directory, why) in proc.stderr
    after = tree(str(tmp_path))
    assert set(after) - set(before) == {"m.csv"}
    assert {k: after[k] for k in before} == before


def csv_beside_its_link(tmp_path):
    (tmp_path / "inp").mkdir()
    write_csv(pd.DataFrame({"colour": ["red", "blue"]}), str(tmp_path / "inp" / "a.csv"))
    os.symlink("inp", str(tmp_path / "l_inp"))


def parquet_in_subdirectories(tmp_path):
    (tmp_path / "inp" / "old").mkdir(parents=True)
    pd.DataFrame({"colour": ["red", "blue"]}).to_parquet(
        str(tmp_path / "inp" / "old" / "part.0.parquet"))
    os.symlink("inp", str(tmp_path / "l_inp"))


@pytest.mark.parametrize("make, pattern, output, fmt", [
    (csv_beside_its_link, "l*_inp/*.csv", "inp/new.csv", "csv"),
    (csv_beside_its_link, "l_inp/*.csv", "inp/new.csv", "csv"),
    (parquet_in_subdirectories, "inp/*/*.parquet", "inp/masked", "parquet"),
    (parquet_in_subdirectories, "l*/*/*.parquet", "inp/masked", "parquet"),
], ids=["glob-through-link", "directory-a-link", "directory-output-files",
        "directory-output-through-link"])
def test_an_output_a_later_glob_would_read_is_refused(cluster, tmp_path, make, pattern, output,
                                                      fmt):
    make(tmp_path)
    before = tree(str(tmp_path))
    proc = run_script([pattern, "--column", "colour", "--output", output,
                       "--output-format", fmt, "--scheduler", cluster.scheduler_address],
                      tmp_path)
    assert proc.returncode == 2, proc.stderr
    assert "matches the input pattern %s" % pattern in proc.stderr, proc.stderr
    assert tree(str(tmp_path)) == before


# ---------------------------------------------------------------------------
# What the process may use, and streams that close


def cgroups(tmp_path, self_line, files):
    """A control-group tree holding `files`, and this process's line of it."""
    root = tmp_path / "cgroup"
    root.mkdir()
    if self_line.startswith("0::"):
        (root / "cgroup.controllers").write_text("cpu memory")
    for path, text in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)
    proc = tmp_path / "self-cgroup"
    proc.write_text(self_line)
    return str(root), str(proc)


V1_CPU = "4:cpu,cpuacct:/job\n"


@pytest.mark.parametrize("self_line, files, quota", [
    ("0::/job\n", {"job/cpu.max": "200000 100000"}, 2),
    ("0::/job\n", {"job/cpu.max": "150000 100000"}, 2),
    ("0::/job\n", {"job/cpu.max": "max 100000"}, None),
    ("0::/a/b\n", {"a/cpu.max": "100000 100000", "a/b/cpu.max": "max 100000"}, 1),
    ("0::/host/path\n", {"cpu.max": "300000 100000"}, 3),
    (V1_CPU, {"cpu,cpuacct/job/cpu.cfs_quota_us": "250000",
              "cpu,cpuacct/job/cpu.cfs_period_us": "100000"}, 3),
    (V1_CPU, {"cpu,cpuacct/job/cpu.cfs_quota_us": "-1",
              "cpu,cpuacct/job/cpu.cfs_period_us": "100000"}, None),
    ("", {}, None),
], ids=["v2", "v2-rounded-up", "v2-no-limit", "v2-limit-above", "v2-path-not-mounted",
        "v1", "v1-no-limit", "no-groups"])
def test_workers_default_to_the_cores_the_process_may_use(tmp_path, self_line, files, quota):
    affinity = len(os.sched_getaffinity(0))
    root, proc = cgroups(tmp_path, self_line, files)
    assert mask_cluster.usable_cores(root, proc) == min(affinity, quota or affinity)


GB = 10 ** 9


@pytest.mark.parametrize("self_line, files, memory", [
    ("0::/job\n", {"job/memory.max": str(2 * GB)}, 2 * GB),
    ("0::/job\n", {"job/memory.max": "max"}, 8 * GB),
    ("0::/a/b\n", {"a/memory.max": str(GB), "a/b/memory.max": str(3 * GB)}, GB),
    ("9:memory:/job\n", {"memory/job/memory.limit_in_bytes": str(3 * GB)}, 3 * GB),
    ("9:memory:/job\n", {"memory/job/memory.limit_in_bytes": "9223372036854771712"}, 8 * GB),
    # Version 1 beside version 2's tree, as hybrid systems mount them.
    ("4:memory:/job\n0::/\n", {"memory/job/memory.limit_in_bytes": str(GB)}, GB),
], ids=["v2", "v2-no-limit", "v2-limit-above", "v1", "v1-no-limit", "hybrid"])
def test_auto_memory_is_what_the_process_may_use(tmp_path, self_line, files, memory):
    root, proc = cgroups(tmp_path, self_line, files)
    assert mask_cluster.usable_memory(root, proc, machine=8 * GB) == memory


def test_the_defaults_follow_the_cores_given_to_the_process(tmp_path):
    first = min(os.sched_getaffinity(0))
    proc = subprocess.run([SCRIPT, "--help"], capture_output=True, text=True, timeout=60,
                          preexec_fn=lambda: os.sched_setaffinity(0, {first}))
    assert proc.returncode == 0, proc.stderr
    assert "(default: one per core this process may use, 1)" in " ".join(proc.stdout.split())
    # "auto" memory is divided among the workers started.
    many = run_script([small_csv(tmp_path), "--column", "colour", "--output", "m.csv",
                       "--workers", "100000"], tmp_path, timeout=60)
    assert many.returncode == 2, many.stderr
    assert "--memory-limit auto gives each of 100000 workers" in many.stderr
    assert "give fewer --workers" in many.stderr and len(many.stderr.splitlines()) == 1


def close_descriptor(fd):
    """Runs the command with descriptor `fd` closed, as `2>&-` starts it."""
    def run(argv, cwd):
        return subprocess.run(["sh", "-c", 'exec "$0" "$@" %d>&-' % fd, SCRIPT] + argv,
                              capture_output=True, text=True, timeout=RUN_TIMEOUT, cwd=str(cwd))
    return run


def pipe_closed_by_its_reader(name):
    """Runs the command writing `name` into a pipe whose reader is gone, as a pipe into
    `head` is once it has read its lines."""
    def run(argv, cwd):
        reader, writer = os.pipe()
        os.close(reader)
        try:
            streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, name: writer}
            return subprocess.run([SCRIPT] + argv, text=True, timeout=RUN_TIMEOUT,
                                  cwd=str(cwd), **streams)
        finally:
            os.close(writer)
    return run


@pytest.mark.parametrize("run, kept", [
    (close_descriptor(1), "stderr"), (close_descriptor(2), "stdout"),
    (pipe_closed_by_its_reader("stdout"), "stderr"),
    (pipe_closed_by_its_reader("stderr"), "stdout"),
], ids=["stdout-closed", "stderr-closed", "stdout-pipe-gone", "stderr-pipe-gone"])
def test_a_closed_stream_never_costs_the_output(frame, cluster, tmp_path, run, kept):
    source = write_csv(frame, str(tmp_path / "input.csv"))
    proc = run([source, "--column", "colour", "--output", "m.csv", "--seed", str(SEED),
                "--blocksize", "16kB", "--scheduler", cluster.scheduler_address], tmp_path)
    assert proc.returncode == 0, (proc.stdout, proc.stderr)
    expected, _ = in_memory(source, [("colour", False)])
    assert_holds(str(tmp_path / "m.csv"), expected)
    # What still has a reader gets what it always gets, and nothing else.
    if kept == "stdout":
        assert "colour (proportional)" in proc.stdout and "vorlane-mask:" not in proc.stdout
    else:
        assert "masking and writing" in proc.stderr and "Traceback" not in proc.stderr
    assert sorted(os.listdir(str(tmp_path))) == ["input.csv", "m.csv"]


# ---------------------------------------------------------------------------
# Signals and dying workers


def wait_for(predicate, proc, seconds=RUN_TIMEOUT):
    end = time.monotonic() + seconds
    while not predicate():
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < end
        time.sleep(0.02)


def alive(pids):
    import psutil

    return [pid for pid in pids if psutil.pid_exists(pid)
            and psutil.Process(pid).status() != psutil.STATUS_ZOMBIE]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=lambda s: signal.Signals(s).name)
def test_a_signal_stops_the_cluster_and_leaves_nothing(frame, tmp_path, signum):
    import psutil

    source = write_csv(pd.concat([frame] * 40, ignore_index=True), str(tmp_path / "input.csv"))
    proc = subprocess.Popen(
        [SCRIPT, source, "--column", "colour", "--output", "m.csv", "--blocksize", "16kB",
         "--workers", "1", "--quiet"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=str(tmp_path),
        preexec_fn=default_signals)
    try:
        # The local cluster's worker is up: the run is under way.
        wait_for(lambda: any("spawn_main" in " ".join(c.cmdline())
                             for c in psutil.Process(proc.pid).children()), proc)
        children = [c.pid for c in psutil.Process(proc.pid).children(recursive=True)]
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 128 + signum, err
    assert err == "vorlane-mask: stopped: %s; no output written\n" % signal.Signals(signum).name
    assert out == ""
    assert sorted(os.listdir(str(tmp_path))) == ["input.csv"]
    end = time.monotonic() + 30
    while alive(children) and time.monotonic() < end:
        time.sleep(0.1)
    assert alive(children) == []


def test_a_hangup_the_command_was_started_ignoring_is_ignored(frame, cluster, tmp_path):
    # As under `nohup vorlane-mask ...`: the run outlives the session it was started from.
    source = write_csv(frame, str(tmp_path / "input.csv"))

    def nohup():
        default_signals()
        signal.signal(signal.SIGHUP, signal.SIG_IGN)

    proc = subprocess.Popen(
        [SCRIPT, source, "--column", "colour", "--output", "m.csv", "--seed", str(SEED),
         "--scheduler", cluster.scheduler_address],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=str(tmp_path),
        preexec_fn=nohup)
    try:
        for line in proc.stderr:
            if "counting" in line:
                break
        proc.send_signal(signal.SIGHUP)
        _, err = proc.communicate(timeout=RUN_TIMEOUT)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    expected, _ = in_memory(source, [("colour", False)])
    pd.testing.assert_frame_equal(pd.read_csv(str(tmp_path / "m.csv")), expected)


def test_ctrl_c_while_masking_on_a_scheduler(frame, cluster, tmp_path):
    source = write_csv(pd.concat([frame] * 80, ignore_index=True), str(tmp_path / "input.csv"))
    proc = subprocess.Popen(
        [SCRIPT, source, "--column", "colour", "--output", "m.csv", "--blocksize", "16kB",
         "--scheduler", cluster.scheduler_address],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=str(tmp_path),
        preexec_fn=default_signals)
    try:
        for line in proc.stderr:
            if "counting" in line:
                break
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 130, err
    assert err.splitlines()[-1] == "vorlane-mask: stopped: SIGINT; no output written"
    assert sorted(os.listdir(str(tmp_path))) == ["input.csv"]


def kill_workers(proc, times, gap):
    """Kills the local cluster's worker processes `times` times, `gap` seconds apart."""
    import psutil

    killed = 0
    while killed < times and proc.poll() is None:
        for child in psutil.Process(proc.pid).children():
            if "spawn_main" in " ".join(child.cmdline()):
                child.kill()
                killed += 1
                break
        time.sleep(gap)
    return killed


def test_a_worker_killed_mid_run_is_replaced(frame, tmp_path):
    source = write_csv(pd.concat([frame] * 40, ignore_index=True), str(tmp_path / "input.csv"))
    output = str(tmp_path / "m.csv")
    proc = subprocess.Popen(
        [SCRIPT, source, "--column", "colour", "--output", output, "--blocksize", "16kB",
         "--workers", "1", "--seed", str(SEED)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=str(tmp_path))
    try:
        for line in proc.stderr:
            if "counting" in line:
                break
        kill_workers(proc, 1, gap=0)
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
    finally:
        proc.kill()
    assert "Traceback" not in err
    if proc.returncode == 0:
        expected, _ = in_memory(source, [("colour", False)])
        pd.testing.assert_frame_equal(pd.read_csv(output), expected)
    else:
        assert proc.returncode == 1, err
        last = err.splitlines()[-1]
        assert last.startswith("vorlane-mask: failed: ") and "worker log: " in last, err
        assert sorted(os.listdir(str(tmp_path))) == ["input.csv"]
        log = last.split("worker log: ")[1].rstrip(")")
        assert os.listdir(os.environ["TMPDIR"]) == [os.path.basename(log)]
    assert staging_dirs(str(tmp_path)) == []


ZEROS = 20000000


def zeros_in_one_row_group(path):
    path += ".parquet"
    pd.DataFrame({"c": np.zeros(ZEROS, dtype="int64")}).to_parquet(
        path, index=False, row_group_size=ZEROS)
    return path, ["--partition-rows", str(ZEROS)], "or lower --partition-rows"


def zeros_compressed(path):
    import gzip

    path += ".csv.gz"
    with open(path, "wb") as f:
        f.write(gzip.compress(b"c\n" + b"0\n" * ZEROS, 1))
    # No block size splits it: the remedy is one that works.
    return path, [], ("or give fewer --workers (%s is read whole, in one partition, which "
                      "no --blocksize splits; or decompress it, so that it can be split)" % path)


@pytest.mark.parametrize("make", [zeros_in_one_row_group, zeros_compressed],
                         ids=lambda f: f.__name__)
def test_a_task_that_keeps_killing_workers_fails_the_run_in_bounded_time(tmp_path, make):
    # Millions of zeros: a few kilobytes on disk, far more than 256MB once read and
    # masked; the nanny restarts the worker each time it passes its limit.
    source, options, remedy = make(str(tmp_path / "zeros"))
    started = time.monotonic()
    proc = run_script([source, "--column", "c", "--output", "m.parquet", "--workers", "1",
                       "--memory-limit", "256MB"] + options, tmp_path)
    assert proc.returncode == 1, proc.stderr
    assert time.monotonic() - started < 120
    last = proc.stderr.splitlines()[-1]
    assert last.startswith("vorlane-mask: failed: a worker exceeded --memory-limit 256MB 3 "
                           "times while "), last
    assert "raise --memory-limit " + remedy in last
    assert "Traceback" not in proc.stderr
    assert sorted(os.listdir(str(tmp_path))) == [os.path.basename(source)]
    log = last.split("worker log: ")[1].rstrip(")")
    with open(log) as f:
        assert "memory" in f.read()
    # The log is all the failed run leaves in the temporary directory.
    assert os.listdir(os.environ["TMPDIR"]) == [os.path.basename(log)]


# ---------------------------------------------------------------------------
# Workers' set-up


def faults_of_large_arrays():
    """The allocator and thread variables this process started with (those set later
    never reach its allocator), and the page faults that making and dropping an 8MB
    array costs once the first one was made."""
    def faults():
        with open("/proc/self/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[7])  # minflt

    with open("/proc/self/environ", "rb") as f:
        started = dict(item.decode().partition("=")[::2] for item in f.read().split(b"\0") if item)
    np.ones(1 << 20).sum()
    before = faults()
    for _ in range(50):
        np.ones(1 << 20).sum()
    return {name: started.get(name) for name in WORKER_VARIABLES}, (faults() - before) / 50


WORKER_VARIABLES = ["MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "OMP_NUM_THREADS",
                    "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS"]


@pytest.mark.skipif(not os.path.exists("/proc/self/stat"), reason="page faults are read from /proc")
@pytest.mark.parametrize("which", ["the command's local cluster", "the tests' cluster"])
def test_workers_keep_the_pages_of_large_arrays(cluster, monkeypatch, tmp_path, which):
    import dask
    import distributed

    from vorlane.privacy.masking.mask_cluster import Display, connect_local

    if which == "the tests' cluster":
        with distributed.Client(cluster) as client:
            found = client.run(faults_of_large_arrays)
    else:
        # As the command starts: none of the variables set yet.
        for name in WORKER_VARIABLES:
            monkeypatch.delenv(name, raising=False)
        # Its scratch space where the command puts it (older releases would make it in
        # the working directory).
        with dask.config.set({"temporary-directory": str(tmp_path)}), connect_local(
                Display(quiet=True), workers=2, local_directory=str(tmp_path)) as client:
            found = client.run(faults_of_large_arrays)
        assert not any(name in os.environ for name in WORKER_VARIABLES)
    assert len(found) >= 2
    for environ, faults in found.values():
        # An 8MB array mapped afresh each time faults in its 2048 pages.
        assert faults < 100, (environ, faults)
        assert environ == {"MALLOC_TRIM_THRESHOLD_": str(64 << 20),
                           "MALLOC_MMAP_THRESHOLD_": str(32 << 20), "OMP_NUM_THREADS": "1",
                           "MKL_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}, environ


def colour_all_missing_as_text(frame, path):
    # Text in Arrow, so counted there; but its categories (all missing) have Arrow's
    # null type: only the fit tells that the Arrow masking cannot write it.
    import pyarrow as pa
    import pyarrow.parquet as pq

    os.mkdir(path)
    table = pa.Table.from_pandas(frame.assign(colour=None), preserve_index=False)
    table = table.set_column(0, "colour", pa.nulls(len(frame), pa.string()))
    pq.write_table(table, os.path.join(path, "part.0.parquet"), row_group_size=600)
    return path


@pytest.mark.parametrize("make_input, output_name, passes", [
    (write_parquet_dir, "masked", [(True, True)]),
    # The one submission's masking tasks find that the plan leaves them nothing to do.
    (colour_all_missing_as_text, "masked", [(True, True), (False, True)]),
    (lambda frame, path: write_csv(frame, path + ".csv"), "masked.csv",
     [(True, False), (False, True)]),
], ids=["parquet", "planned out of arrow", "csv"])
def test_parquet_is_counted_planned_and_masked_in_one_submission(
        frame, cluster, tmp_path, capsys, monkeypatch, make_input, output_name, passes):
    import distributed

    # Each computation's keys, as the command submits them (a CSV input's reading
    # computes apart, before anything is counted).
    computations = []
    get = distributed.Client.get

    def counted(self, dsk, keys, **kwargs):
        # (Newer Dask hands over an expression of the graph.)
        graph = dsk.__dask_graph__() if hasattr(dsk, "__dask_graph__") else dsk
        computations.append({str(key[0] if isinstance(key, tuple) else key) for key in graph})
        return get(self, dsk, keys, **kwargs)

    monkeypatch.setattr(distributed.Client, "get", counted)
    source = make_input(frame, str(tmp_path / "input"))
    output = str(tmp_path / output_name)
    assert main([source, "--column", "colour", "--output", output, "--seed", str(SEED),
                 "--scheduler", cluster.scheduler_address]) == 0
    lines = [line for line in capsys.readouterr().err.splitlines()
             if "counting" in line or "masking" in line]
    assert len(lines) == 2 and "counting" in lines[0] and lines[1].endswith("masking and writing")
    # The passes: (whether it counts, whether it masks) of each computation that does.
    counting = ("_survey_partition", "arrow-survey")
    done = [(any(mark in key for key in keys for mark in counting),
             any("mask" in key for key in keys)) for keys in computations]
    assert [kinds for kinds in done if any(kinds)] == passes
    expected, _ = in_memory(source, [("colour", False)])
    assert_holds(output, expected)
