"""The masking pipeline's Arrow path for Parquet input: it counts, masks, tallies and
writes what the pandas path does (the same files but for encodings, the same values,
tallies and fit), it is taken only where it can, and its masking tasks read their own
partitions, each given only its own random states."""
import os
import pickle

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("dask.dataframe", reason="the dask extra is not installed")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

from vorlane.privacy.masking import pipeline
from vorlane.privacy.masking.reading import read_frame
from vorlane.privacy.masking.swapping import SwappingTransformer

SEED = 5
ROWS = 2400


@pytest.fixture(scope="module")
def frame():
    random = np.random.RandomState(1)
    colours = np.array(["red", "green", "blue", "grey", None], dtype=object)
    return pd.DataFrame({
        # Ties between red and green; missing values as a category of their own.
        "colour": colours[random.choice(5, ROWS, p=[0.3, 0.3, 0.2, 0.1, 0.1])],
        "n": np.arange(ROWS),
        "tone": np.array(["a", "b", "c"], dtype=object)[random.choice(3, ROWS)],
        "x": random.standard_normal(ROWS).round(3),
    })


def write_files(frame, path, files=3, row_group=200):
    os.mkdir(path)
    rows = -(-len(frame) // files)
    for number in range(files):
        frame.iloc[number * rows:(number + 1) * rows].to_parquet(
            os.path.join(path, "part.%d.parquet" % number), index=False, row_group_size=row_group)
    return sorted(os.path.join(path, name) for name in os.listdir(path))


def in_memory(files, columns):
    df = pd.read_parquet(os.path.dirname(files[0]))
    transformers = [SwappingTransformer(name, uniform=uniform).fit(df) for name, uniform in columns]
    np.random.seed(SEED)
    for transformer in transformers:
        transformer.transform(df)
    return df, transformers


def run(files, columns, arrow, output, partition_rows=None, out_fmt="parquet"):
    """The counting and masking passes on the synchronous scheduler; (the fitted
    transformers, the partitions' lengths, the tally, whether each pass took the Arrow
    path)."""
    import dask

    with dask.config.set({"scheduler": "sync", "dataframe.convert-string": False}):
        read = read_frame(files, "parquet", None, partition_rows)
        pieces = read.pieces if arrow else None
        transformers = [SwappingTransformer(name, uniform=uniform) for name, uniform in columns]
        names = [name for name, _ in columns]
        counted = pipeline.arrow_counts(read.frame._meta, read.arrow_schema, pieces, names)
        lengths = pipeline.count(transformers, read.frame, pieces=pieces,
                                 arrow_schema=read.arrow_schema)
        tasks, finish, tally = pipeline.masking_pass(
            read.frame, transformers, SEED, lengths, out_fmt, output, None, read.stored_index,
            read.arrow_schema, pieces)
        masked = isinstance(tasks, list) and isinstance(tasks[0].key, tuple) and tasks[
            0].key[0].startswith("swapping-arrow-mask-")
        _, tally = dask.compute(tasks, tally)
        finish()
    return transformers, lengths, tally, (counted, masked)


def parquet_files(path):
    """Each file of a Parquet directory as readers see it: its Arrow schema with the
    metadata, and its row groups' lengths."""
    files = {}
    for name in sorted(os.listdir(path)):
        footer = pq.ParquetFile(os.path.join(path, name)).metadata
        files[name] = (footer.schema.to_arrow_schema(), footer.metadata,
                       [footer.row_group(i).num_rows for i in range(footer.num_row_groups)])
    return files


def large_string(frame):
    table = pa.Table.from_pandas(frame, preserve_index=False)
    return frame, table.cast(pa.schema([f.with_type(pa.large_string()) if f.name == "colour" else f
                                        for f in table.schema], metadata=table.schema.metadata))


@pytest.mark.parametrize("columns, partition_rows, change", [
    ([("colour", False)], None, None),
    ([("colour", True)], 70, None),
    ([("tone", False), ("colour", False)], None, None),
    ([("colour", False)], None, "no-missing"),
    ([("colour", False)], None, "all-missing-but-one"),
    ([("colour", False)], None, "large-string"),
    ([("colour", False)], 1000, "one-row-group"),
], ids=["one-column", "uniform-in-pieces", "two-columns", "no-missing", "nearly-all-missing",
        "large-string", "row-group-in-pieces"])
def test_the_arrow_path_writes_what_the_pandas_path_writes(frame, tmp_path, columns,
                                                           partition_rows, change):
    files_per_dir, row_group = 3, 200
    if change == "no-missing":
        frame = frame.assign(colour=frame["colour"].fillna("white"))
    elif change == "all-missing-but-one":
        # One file: a file of nothing but missing values would have a type of its own.
        frame = frame.assign(colour=np.where(np.arange(ROWS) == 1500, "red", None))
        files_per_dir = 1
    elif change == "one-row-group":
        files_per_dir, row_group = 1, ROWS
    source = str(tmp_path / "input")
    if change == "large-string":
        os.mkdir(source)
        _, table = large_string(frame)
        pq.write_table(table, os.path.join(source, "part.0.parquet"), row_group_size=300)
        files = [os.path.join(source, "part.0.parquet")]
    else:
        files = write_files(frame, source, files_per_dir, row_group)

    results = {}
    for arrow in (False, True):
        output = str(tmp_path / ("arrow" if arrow else "pandas"))
        results[arrow] = (output,) + run(files, columns, arrow, output, partition_rows)
    (ours, fitted, lengths, tally, taken), (theirs, their_fit, their_lengths, their_tally, _) = (
        results[True], results[False])
    # The masking passes the input's columns through where pandas' round trip writes
    # them in the type they have (pandas 1.x writes large strings as strings).
    written = pq.read_schema(os.path.join(theirs, sorted(os.listdir(theirs))[0]))
    assert taken == (True, written.remove_metadata().equals(
        pq.read_schema(files[0]).remove_metadata()))
    assert lengths == their_lengths and sum(lengths) == ROWS
    for a, b in zip(fitted, their_fit):
        pd.testing.assert_series_equal(a.categories, b.categories)
    assert parquet_files(ours) == parquet_files(theirs)
    # No column here is long enough to have its dictionary abandoned: byte for byte.
    for name in os.listdir(theirs):
        with open(os.path.join(ours, name), "rb") as a, open(os.path.join(theirs, name), "rb") as b:
            assert a.read() == b.read(), name
    pd.testing.assert_frame_equal(pd.read_parquet(ours), pd.read_parquet(theirs))
    assert tally[0] == their_tally[0] == ROWS
    for (before, after, changed), (b, a, c) in zip(tally[1], their_tally[1]):
        pd.testing.assert_series_equal(before, b)
        pd.testing.assert_series_equal(after, a)
        assert changed == c
    expected, transformers = in_memory(files, columns)
    for a, b in zip(fitted, transformers):
        pd.testing.assert_series_equal(a.categories, b.categories)
    pd.testing.assert_frame_equal(pd.read_parquet(ours), expected)


@pytest.mark.parametrize("large", [False, True], ids=["string", "large-string"])
def test_a_masked_text_column_reaches_the_writer_as_codes(frame, tmp_path, monkeypatch, large):
    # Where the writer can be handed the file's metadata apart, the masked column goes
    # to it as dictionary codes (sparing it the hashing of every row's text), and the
    # files are still those of the pandas path, byte for byte.
    handed = []
    write = pipeline.ParquetFiles.write_arrow

    def recorded(self, table, number, use_dictionary, metadata=None):
        handed.append(table.schema.field("colour").type)
        return write(self, table, number, use_dictionary, metadata)

    monkeypatch.setattr(pipeline.ParquetFiles, "write_arrow", recorded)
    source = str(tmp_path / "input")
    if large:
        os.mkdir(source)
        pq.write_table(large_string(frame)[1], os.path.join(source, "part.0.parquet"),
                       row_group_size=300)
        files = [os.path.join(source, "part.0.parquet")]
    else:
        files = write_files(frame, source, 3, 200)
    outputs = [str(tmp_path / name) for name in ("pandas", "arrow")]
    for output, arrow in zip(outputs, (False, True)):
        run(files, [("colour", False)], arrow, output)
    if not handed:
        # pandas 1.x writes large strings as strings: the pandas path must take them.
        assert large and pq.read_schema(
            os.path.join(outputs[0], "part.000000.parquet")).field("colour").type == pa.string()
        return
    takes_metadata = hasattr(pq.ParquetWriter, "add_key_value_metadata")
    assert all(pa.types.is_dictionary(kind) == takes_metadata for kind in handed), handed
    for name in os.listdir(outputs[0]):
        with open(os.path.join(outputs[0], name), "rb") as a, \
                open(os.path.join(outputs[1], name), "rb") as b:
            assert a.read() == b.read(), name


def categorical_colour(frame):
    return frame.assign(colour=frame["colour"].astype("category")), {}


def missing_integer(frame):
    # Integers with a missing value, as pyarrow writes them: pandas holds them as
    # floats, which its round trip writes as doubles.
    table = pa.Table.from_pandas(frame, preserve_index=False)
    n = pa.array(frame["n"].to_numpy(), mask=frame["n"].to_numpy() == 7)
    return frame, {"table": table.set_column(table.schema.get_field_index("n"), "n", n)}


def stored_index(frame):
    return frame.set_index(pd.Index(frame["n"] * 3, name="id")), {"index": True}


def unsigned(frame):
    return frame.assign(n=frame["n"].astype("uint16")), {}


def string_dtype(frame):
    # pandas' own string dtype: not the objects (nor the default strings) pyarrow makes.
    return frame.assign(colour=frame["colour"].astype("string")), {}


@pytest.mark.parametrize("make, names, out_fmt, expected", [
    (lambda frame: (frame, {}), ["colour"], "parquet", (True, True)),
    (lambda frame: (frame, {}), ["colour"], "csv", (True, False)),
    (lambda frame: (frame, {}), ["colour", "colour"], "parquet", (True, False)),
    (lambda frame: (frame, {}), ["n"], "parquet", (False, False)),
    (categorical_colour, ["colour"], "parquet", (False, False)),
    # Read by the reader's own conversion, not as stored.
    (missing_integer, ["colour"], "parquet", (False, False)),
    (stored_index, ["colour"], "parquet", (True, False)),
    (unsigned, ["colour"], "parquet", (True, True)),
    (string_dtype, ["colour"], "parquet", (False, False)),
], ids=["text", "csv-output", "column-twice", "integers", "categorical", "missing-integer",
        "stored-index", "unsigned-passed-through", "string-dtype"])
def test_the_arrow_path_is_taken_only_where_it_writes_the_same(frame, tmp_path, make, names,
                                                               out_fmt, expected):
    frame, options = make(frame)
    source = str(tmp_path / "input")
    os.mkdir(source)
    if "table" in options:
        pq.write_table(options["table"], os.path.join(source, "part.0.parquet"),
                       row_group_size=600)
    else:
        frame.to_parquet(os.path.join(source, "part.0.parquet"),
                         index=options.get("index", False), row_group_size=600)
    files = [os.path.join(source, "part.0.parquet")]
    output = str(tmp_path / ("masked.csv" if out_fmt == "csv" else "masked"))
    columns = [(name, False) for name in names]
    _, _, _, taken = run(files, columns, True, output, out_fmt=out_fmt)
    assert taken == expected
    # Either way, the in-memory result.
    df = pd.read_parquet(source)
    transformers = [SwappingTransformer(name).fit(df) for name in names]
    np.random.seed(SEED)
    for transformer in transformers:
        transformer.transform(df)
    got = pd.read_csv(output) if out_fmt == "csv" else pd.read_parquet(output)
    if out_fmt == "csv":
        with_csv = str(tmp_path / "expected.csv")
        df.to_csv(with_csv, index=options.get("index", False))
        df = pd.read_csv(with_csv)
    pd.testing.assert_frame_equal(got, df)


def test_files_whose_schemas_differ_are_not_read_in_arrow(frame, tmp_path):
    source = str(tmp_path / "input")
    files = write_files(frame, source)
    # A float column in one file: pandas reads them all in the first one's schema.
    frame.iloc[:10].assign(n=frame["n"].iloc[:10].astype("float64")).to_parquet(
        os.path.join(source, "part.9.parquet"), index=False)
    read = read_frame(files + [os.path.join(source, "part.9.parquet")], "parquet", None)
    assert read.pieces is None
    assert not pipeline.arrow_counts(read.frame._meta, read.arrow_schema, read.pieces, ["colour"])


def repeating(rows, distinct):
    return np.random.RandomState(0).permutation(np.arange(rows) % distinct).astype("int64")


@pytest.mark.parametrize("values, plain", [
    (np.arange(400000, dtype="int64"), True),
    (np.random.RandomState(0).standard_normal(300000), True),
    # 100,000 distinct values of 8 bytes fit the writer's dictionary page of 1 MiB.
    (repeating(400000, 100000), False),
    (repeating(400000, 1000), False),
    # Too few rows to fill the page, however distinct.
    (np.arange(100000, dtype="int64"), False),
    (np.array(["v%d" % i for i in range(300000)], dtype=object), False),
], ids=["unique-integers", "random-floats", "fits-the-page", "few-values", "few-rows", "text"])
def test_a_column_is_written_plain_only_where_its_dictionary_would_be_abandoned(
        tmp_path, values, plain):
    source = str(tmp_path / "input")
    os.mkdir(source)
    colours = np.array(["red", "green", "blue"], dtype=object)[np.arange(len(values)) % 3]
    pd.DataFrame({"colour": colours, "v": values}).to_parquet(
        os.path.join(source, "part.0.parquet"), index=False, row_group_size=len(values))
    files = [os.path.join(source, "part.0.parquet")]
    output = str(tmp_path / "masked")
    _, _, _, taken = run(files, [("colour", False)], True, output)
    assert taken == (True, True)
    written = os.path.join(output, os.listdir(output)[0])
    chunk = pq.ParquetFile(written).metadata.row_group(0).column(1)
    assert chunk.has_dictionary_page == (not plain)
    pd.testing.assert_series_equal(pd.read_parquet(output)["v"], pd.read_parquet(source)["v"])
    if values.dtype == object:
        return
    # The writer's own attempt, for comparison: uncompressed, the dictionary page of an
    # abandoned dictionary holds fewer values than the column.
    path = str(tmp_path / "probe.parquet")
    pq.write_table(pa.table({"v": values}), path, compression="none")
    chunk = pq.ParquetFile(path).metadata.row_group(0).column(0)
    page = chunk.data_page_offset - chunk.dictionary_page_offset
    abandoned = page < len(np.unique(values)) * values.dtype.itemsize
    assert abandoned == plain


def test_masking_tasks_read_their_own_partitions_with_their_own_states(frame, tmp_path):
    import dask

    files = write_files(frame, str(tmp_path / "input"))
    with dask.config.set({"dataframe.convert-string": False}):
        read = read_frame(files, "parquet", None)
        transformers = [SwappingTransformer("colour")]
        lengths = pipeline.count(transformers, read.frame, pieces=read.pieces,
                                 arrow_schema=read.arrow_schema)
        tasks, _, _ = pipeline.masking_pass(
            read.frame, transformers, SEED, lengths, "parquet", str(tmp_path / "out"), None,
            read.stored_index, read.arrow_schema, read.pieces)
        plan, _ = pipeline.make_plan(transformers, read.frame._meta, SEED, lengths)
    frame_keys = set(read.frame.__dask_graph__().keys())
    shared = set()
    for number, task in enumerate(tasks):
        graph = dict(task.__dask_graph__())
        # Nothing of the frame's reading: no partition is read for the masking but by
        # its own task, so none is held while the plan was made.
        assert not frame_keys & set(graph)
        others = [key for key in graph if key != task.key]
        assert len(others) == 2
        shared.update(others)
        # The task's key names its partition, as a worker's death reports it.
        assert task.key[1] == number
        definition = graph[task.key]
        # Its own states travel in its task; every other partition's do not.
        own = pickle.dumps(plan.states[number])
        assert len(pickle.dumps(definition)) < len(own) + 2000
    # The draws and the writer: one object each for all the tasks.
    assert len(shared) == 2


@pytest.mark.parametrize("columns", [[("colour", False)], [("tone", True), ("colour", False)]],
                         ids=["one column", "two columns"])
def test_one_graph_counts_plans_and_masks_as_two_passes_do(frame, tmp_path, columns):
    import dask
    from dask.core import get_dependencies

    files = write_files(frame, str(tmp_path / "input"))
    names = [name for name, _ in columns]
    passes = run(files, columns, True, str(tmp_path / "passes"))
    with dask.config.set({"scheduler": "sync", "dataframe.convert-string": False}):
        read = read_frame(files, "parquet", None)
        transformers = [SwappingTransformer(name, uniform=uniform) for name, uniform in columns]
        assert pipeline.one_submission(read.frame._meta, transformers, "parquet",
                                       read.stored_index, read.arrow_schema, read.pieces)
        told, tasks, finish, tally = pipeline.whole_run(
            transformers, read.frame, SEED, str(tmp_path / "one"), read.arrow_schema, read.pieces)
        graph = dict(told.__dask_graph__())
        for task in tasks:
            graph.update(task.__dask_graph__())
        planned, _, tally = dask.compute(told, tasks, tally)
        finish()
    assert planned.masked and planned.lengths == passes[1]
    plan, _ = pipeline.make_plan(planned.transformers, read.frame._meta, SEED, planned.lengths)
    surveys = {key for key in graph if isinstance(key, tuple) and "survey" in key[0]}
    assert len(surveys) == len(tasks) == read.frame.npartitions
    for number, task in enumerate(tasks):
        # A masking task reads its partition anew: none of the counting tasks' reads
        # feeds it (which would hold every partition read until the plan is made).
        assert not surveys & get_dependencies(graph, task.key)
        own = len(pickle.dumps(plan.states[number]))
        # Its own states reach it through a task of their own; it carries no other's.
        assert len(pickle.dumps(graph[task.key])) < 2000 < own
    for got, want in zip(planned.transformers, passes[0]):
        pd.testing.assert_series_equal(got.categories, want.categories, check_exact=True)
    assert parquet_files(str(tmp_path / "one")) == parquet_files(str(tmp_path / "passes"))
    assert pd.read_parquet(str(tmp_path / "one")).equals(in_memory(files, columns)[0])
    rows, counted = tally
    assert rows == sum(planned.lengths) == ROWS
    for (before, after, changed), (want_before, want_after, want_changed) in zip(counted,
                                                                                passes[2][1]):
        pd.testing.assert_series_equal(before, want_before)
        pd.testing.assert_series_equal(after, want_after)
        assert changed == want_changed
    assert [t.name for t in planned.transformers] == names


@pytest.mark.parametrize("kind", ["csv", "parquet", "arrow"])
def test_a_part_is_met_whole_or_not_at_all(tmp_path, kind):
    # Two writers of one part, as a worker cut off from its cluster and the one that
    # ran its task again, and a reader: the reader never meets the part half-written,
    # and what is left is the part alone.
    import threading

    import pyarrow as pa

    frame = pd.DataFrame({"city": np.array(["Oslo", "Lima", "Pune"], dtype=object)[
        np.arange(200000) % 3], "n": np.arange(200000)})
    if kind == "csv":
        writer = pipeline.CsvParts(str(tmp_path / "out.csv"), None, False)
        part = os.path.join(writer.parts, "000000.part")

        def write():
            writer(frame, 0, None)
    else:
        writer = pipeline.ParquetFiles(str(tmp_path / "out"), False)
        part = str(tmp_path / "out" / "part.000000.parquet")
        table = pa.Table.from_pandas(frame, preserve_index=False)

        def write():
            if kind == "parquet":
                writer(frame, 0, table.schema)
            else:
                writer.write_arrow(table, 0, False)
    write()
    with open(part, "rb") as f:
        whole = f.read()
    os.remove(part)
    met, stop = [], threading.Event()

    def read():
        while not stop.is_set():
            try:
                with open(part, "rb") as f:
                    met.append(f.read() == whole)
            except FileNotFoundError:
                pass

    def writes():
        for _ in range(15):
            write()

    threads = [threading.Thread(target=read)] + [threading.Thread(target=writes)
                                                 for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads[1:]:
        thread.join()
    stop.set()
    threads[0].join()
    assert met and all(met), "%d of %d reads met the part half-written" % (
        met.count(False), len(met))
    assert os.listdir(os.path.dirname(part)) == [os.path.basename(part)]
