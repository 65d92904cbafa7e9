"""read_frame, then fit_partitioned and transform_partitioned, against pandas' own
reading of the whole input, then fit and transform in memory."""
import gzip
import os

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("dask.dataframe", reason="the dask extra is not installed")
pytest.importorskip("distributed", reason="the dask extra is not installed")
pq = pytest.importorskip("pyarrow.parquet", reason="the dask extra is not installed")

from vorlane.privacy.masking.partitioned import fit_partitioned, transform_partitioned
from vorlane.privacy.masking.reading import InputError, read_frame
from vorlane.privacy.masking.swapping import SwappingTransformer

SEED = 11
ROWS = 600


def table(rows=ROWS, seed=0):
    random = np.random.RandomState(seed)
    return pd.DataFrame({
        "n": random.randint(0, 5, rows),
        "t": np.array(["red", "green", "blue", "grey"], dtype=object)[random.randint(0, 4, rows)],
        "x": random.standard_normal(rows).round(4),
    })


def read_csvs(paths):
    return pd.concat([pd.read_csv(p) for p in paths], ignore_index=True)


def masked_in_memory(whole, columns):
    transformers = [SwappingTransformer(name, uniform=uniform).fit(whole.copy())
                    for name, uniform in columns]
    masked = whole.copy()
    np.random.seed(SEED)
    for transformer in transformers:
        transformer.transform(masked)
    return masked


def assert_reads_and_masks_as_pandas(read, want, columns):
    # The frame says the dtypes its partitions hold (categories apart: only the
    # partitions know them).
    assert read.frame.dtypes.astype(str).to_dict() == want.dtypes.astype(str).to_dict()
    got = read.frame.compute()
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    fitted = fit_partitioned([SwappingTransformer(name, uniform=u) for name, u in columns], read.frame)
    masked = transform_partitioned(fitted, read.frame, SEED).compute()
    pd.testing.assert_frame_equal(masked, masked_in_memory(want, columns), check_exact=True)


# ---------------------------------------------------------------------------
# CSV fixtures: (write into a directory -> paths, columns to mask, what the notes say)


def late_blanks(directory):
    df = table()
    df["n"] = df["n"].astype(object)
    df.loc[ROWS - 3:, "n"] = None  # an int column whose blanks come only at its end
    path = os.path.join(directory, "late.csv")
    df.to_csv(path, index=False)
    return [path]


def quoted_newlines(directory):
    df = table(200)
    # Quoted fields holding newlines, commas and quotes of their own.
    df["t"] = df["t"].where(df.index % 3 != 0, "two\nlines, \"quoted\"\n")
    df.loc[5, "t"] = "\n" * 50
    path = os.path.join(directory, "quoted.csv")
    df.to_csv(path, index=False)
    return [path]


def stray_quote(directory):
    # A quote inside an unquoted field is a character of its own to pandas; quoted
    # newlines follow it.
    rows = ['%d,"line\nbreak %d",%d.5' % (i % 4, i, i) for i in range(150)]
    rows[2] = '1,5\'10",0.5'
    path = os.path.join(directory, "stray.csv")
    with open(path, "w") as f:
        f.write("n,t,x\n" + "\n".join(rows) + "\n")
    return [path]


def numbers_then_text(directory):
    df = table().astype({"n": object})
    df.loc[ROWS - 2, "n"] = "unknown"
    path = os.path.join(directory, "mixed.csv")
    df.to_csv(path, index=False)
    return [path]


def sparse_text(directory):
    df = table()
    df.loc[: ROWS - 50, "t"] = None  # blank for many blocks, text at the end
    path = os.path.join(directory, "sparse.csv")
    df.to_csv(path, index=False)
    return [path]


def several_files(directory):
    paths = []
    for number in range(3):
        df = table(200, seed=number)
        if number == 1:
            df["x"] = df["x"].where(df.index < 190)  # floats with blanks late
        if number == 2:
            df["n"] = df["n"].map(lambda n: "k%d" % n)  # text where the others have ints
        paths.append(os.path.join(directory, "part.%d.csv" % number))
        df.to_csv(paths[-1], index=False)
    return paths


def with_a_header_only_file(directory):
    paths = several_files(directory)
    return paths[:1] + header_only(directory) + paths[1:]


def compressed(suffix):
    def write(directory):
        paths = []
        for number in range(2):
            df = table(300, seed=number)
            df.loc[299, "n"] = np.nan
            paths.append(os.path.join(directory, "part.%d.csv%s" % (number, suffix)))
            df.to_csv(paths[-1], index=False)
        return paths
    return write


def header_only(directory):
    path = os.path.join(directory, "empty.csv")
    with open(path, "w") as f:
        f.write("n,t,x\n")
    return [path]


MASK_BOTH = [("n", False), ("t", True)]
ANY = object()  # notes not checked

CSV_CASES = {
    # name: (writer, blocksizes, columns, a phrase of the notes, or None for no notes)
    "late blanks in an int column": (late_blanks, [2000, None], MASK_BOTH, None),
    "quoted newlines": (quoted_newlines, [37, 200, 1000, 100000], MASK_BOTH, ANY),
    "a stray quote": (stray_quote, [300], MASK_BOTH, "odd number of quote characters"),
    "numbers then text": (numbers_then_text, [3000], MASK_BOTH, "values of several kinds"),
    "text after blanks": (sparse_text, [2000], MASK_BOTH, None),
    "several files": (several_files, [1500], [("n", True), ("x", False), ("t", False)], None),
    "a header-only file among others": (with_a_header_only_file, [1500], MASK_BOTH, None),
    "gzip": (compressed(".gz"), [1000], MASK_BOTH, "compressed"),
    "bz2": (compressed(".bz2"), [1000], MASK_BOTH, "compressed"),
    "xz": (compressed(".xz"), [1000], MASK_BOTH, "compressed"),
    "zip": (compressed(".zip"), [1000], MASK_BOTH, "compressed"),
}


@pytest.mark.parametrize("case", list(CSV_CASES))
def test_csv_reads_and_masks_as_pandas_reads_it_whole(client, tmp_path, case):
    write, blocksizes, columns, note = CSV_CASES[case]
    paths = write(str(tmp_path))
    want = read_csvs(paths)
    for blocksize in blocksizes:
        read = read_frame(paths, "csv", blocksize)
        assert_reads_and_masks_as_pandas(read, want, columns)
        if note is None:
            assert read.notes == []
        elif note is not ANY:
            assert any(note in line for line in read.notes), read.notes
        assert all("\n" not in line for line in read.notes)
    assert not read.stored_index


def test_csv_blocks_split_where_they_can(client, tmp_path):
    # Small blocks of a file with quoted newlines: the blocks starting inside a
    # quoted field join the one before; the others stay partitions of their own.
    paths = quoted_newlines(str(tmp_path))
    read = read_frame(paths, "csv", 200)
    size = os.path.getsize(paths[0])
    assert 1 < read.frame.npartitions < size // 200
    assert any("inside quoted fields" in line for line in read.notes)
    paths = late_blanks(str(tmp_path))
    plain = read_frame(paths, "csv", 2000)
    assert plain.frame.npartitions == os.path.getsize(paths[0]) // 2000 > 2
    assert plain.notes == []


def test_a_header_only_csv_reads_as_no_rows(client, tmp_path):
    paths = header_only(str(tmp_path))
    got = read_frame(paths, "csv", 1000).frame.compute()
    pd.testing.assert_frame_equal(got, read_csvs(paths))
    assert len(got) == 0


# ---------------------------------------------------------------------------
# Parquet fixtures


def filtered_index(directory):
    df = table()
    path = os.path.join(directory, "filtered.parquet")
    df[df["x"] > 0].to_parquet(path, row_group_size=70)  # an index of the rows kept
    return path, [("t", False), ("n", True)]


def sliced_index(directory):
    df = table()
    path = os.path.join(directory, "sliced.parquet")
    df.iloc[100::3].to_parquet(path, row_group_size=40)  # a range that does not start at 0
    return path, [("t", True)]


def named_index(directory):
    path = os.path.join(directory, "named.parquet")
    table().set_index("x").to_parquet(path, row_group_size=100)
    return path, [("t", False)]


def categorical(directory):
    df = table()
    df["t"] = pd.Categorical(df["t"], categories=["grey", "red", "unused", "blue", "green"])
    path = os.path.join(directory, "categorical.parquet")
    df.to_parquet(path, row_group_size=64)
    return path, [("t", False), ("n", False), ("t", True)]


def parquet_directory(directory):
    path = os.path.join(directory, "parts")
    os.mkdir(path)
    for number in range(3):
        part = table(150, seed=number)
        part.loc[part.index % 7 == number, "t"] = None  # missing text, read as pandas reads it
        part.to_parquet(os.path.join(path, "part.%d.parquet" % number), row_group_size=50,
                        index=False)
    return path, [("n", False), ("t", False)]


PARQUET_CASES = {
    "stored index of a filtered frame": (filtered_index, True),
    "range index of a sliced frame": (sliced_index, True),
    "named index": (named_index, True),
    "categorical column": (categorical, False),
    "several files and row groups": (parquet_directory, False),
}


@pytest.mark.parametrize("partition_rows", [None, 17], ids=["row groups", "pieces of row groups"])
@pytest.mark.parametrize("case", list(PARQUET_CASES))
def test_parquet_reads_and_masks_as_pandas_reads_it_whole(client, tmp_path, case, partition_rows):
    write, stored_index = PARQUET_CASES[case]
    path, columns = write(str(tmp_path))
    files = sorted(os.path.join(path, f) for f in os.listdir(path)) if os.path.isdir(path) else [path]
    read = read_frame(files, "parquet", None, partition_rows)
    groups = [footer.row_group(i).num_rows for footer in map(pq.read_metadata, files)
              for i in range(footer.num_row_groups)]
    if partition_rows is None:
        assert read.frame.npartitions == len(groups) > 2
    else:
        # Each row group in equal pieces of at most that many rows.
        lengths = read.frame.map_partitions(len).compute().tolist()
        pieces = [-(-rows // partition_rows) for rows in groups]
        assert len(lengths) == sum(pieces) and max(lengths) <= partition_rows
        assert all(max(lengths) - min(lengths) <= 1 for lengths in
                   np.split(np.asarray(lengths), np.cumsum(pieces)[:-1]))
    assert read.stored_index is stored_index
    assert_reads_and_masks_as_pandas(read, pd.read_parquet(path), columns)


# ---------------------------------------------------------------------------
# Input that cannot be read


def bad_parquet(directory):
    good = os.path.join(directory, "good.parquet")
    table().to_parquet(good)
    bad = os.path.join(directory, "bad.parquet")
    with open(good, "rb") as f:
        data = f.read()
    with open(bad, "wb") as f:
        f.write(data[:-8] + b"\0" * 8)  # no footer magic
    return [good, bad], "parquet", bad


def not_csv(directory):
    path = os.path.join(directory, "binary.csv")
    with gzip.open(os.path.join(directory, "x.gz"), "wb") as f:
        f.write(b"a,b\n1,2\n" * 100)
    os.rename(os.path.join(directory, "x.gz"), path)  # gzip bytes under a plain name
    return [path], "csv", path


def empty_csv(directory):
    path = os.path.join(directory, "nothing.csv")
    open(path, "w").close()
    return [path], "csv", path


def ragged_csv(directory):
    path = os.path.join(directory, "ragged.csv")
    table().to_csv(path, index=False)
    with open(path, "a") as f:
        f.write("1,red,0.5,extra,fields\n")
    return [path], "csv", path


def other_columns(directory):
    first, second = os.path.join(directory, "a.csv"), os.path.join(directory, "b.csv")
    table().to_csv(first, index=False)
    table().rename(columns={"x": "y"}).to_csv(second, index=False)
    return [first, second], "csv", second


BAD_INPUT = {
    "damaged Parquet footer": bad_parquet,
    "not CSV": not_csv,
    "empty CSV": empty_csv,
    "a ragged row in a late block": ragged_csv,
    "files with other columns": other_columns,
}


@pytest.mark.parametrize("case", list(BAD_INPUT))
def test_unreadable_input_is_named_at_once(client, tmp_path, case):
    files, fmt, culprit = BAD_INPUT[case](str(tmp_path))
    with pytest.raises(InputError) as raised:
        read_frame(files, fmt, 2000)
    message = str(raised.value)
    assert culprit in message and "\n" not in message
