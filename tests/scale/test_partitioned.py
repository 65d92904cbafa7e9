"""fit_partitioned and transform_partitioned against the in-memory fit and transform."""
import os
import subprocess
import sys
import time

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("dask.dataframe", reason="the dask extra is not installed")
pytest.importorskip("distributed", reason="the dask extra is not installed")

import dask
import dask.dataframe as dd
import distributed

from vorlane.privacy.masking import pipeline
from vorlane.privacy.masking.partitioned import (
    PartitionLengthError,
    fit_partitioned,
    persist_evenly,
    transform_partitioned,
)
from vorlane.privacy.masking.swapping import SwappingTransformer

# The sync and threads schedulers are meant here, beside a distributed client.
pytestmark = pytest.mark.filterwarnings("ignore:Running on a single-machine scheduler")

SEED = 2024
# Partition sizes with one-row partitions among larger ones; the last takes the rest.
SIZES = [1, 9, 1, 1, 30, 1, 20]


def raw_values():
    """24 keys tied at four rows each (more than a quicksort keeps in order), one key
    more frequent, and None and NaN apart, shuffled."""
    values = ["k%02d" % i for i in range(24)] * 4 + ["k07"] * 2 + [None] * 3 + [np.nan] * 5
    np.random.RandomState(7).shuffle(values)
    return values


def as_number(value, missing):
    return missing if not isinstance(value, str) else int(value[1:])


def as_flag(value):
    return value if not isinstance(value, str) else int(value[1:]) % 3 == 0


COLUMNS = {
    "object": lambda v: pd.Series(v, dtype=object),
    "str": lambda v: pd.Series(v, dtype="str"),
    "string[pyarrow]": lambda v: pd.Series(v, dtype="string[pyarrow]"),
    "category": lambda v: pd.Series(v, dtype=pd.CategoricalDtype(["zz"] + sorted(set(x for x in v if isinstance(x, str))))),
    "int": lambda v: pd.Series([as_number(x, -1) for x in v], dtype=np.int64),
    "Int64": lambda v: pd.Series([as_number(x, x) for x in v], dtype="Int64"),
    "float": lambda v: pd.Series([as_number(x, np.nan) for x in v], dtype=np.float64),
    "bool": lambda v: pd.Series([as_flag(x) for x in v if isinstance(x, str)], dtype=bool),
    "bool with missing": lambda v: pd.Series([as_flag(x) for x in v], dtype=object),
    "boolean": lambda v: pd.Series([as_flag(x) if isinstance(x, str) else None for x in v], dtype="boolean"),
    "datetime": lambda v: pd.Series(
        [pd.Timestamp("2020-01-01") + pd.Timedelta(days=as_number(x, 0)) if isinstance(x, str) else pd.NaT for x in v]
    ),
}


def frame(kind):
    column = COLUMNS[kind](raw_values())
    return pd.DataFrame(
        {"id": np.arange(len(column)) * 10, "c": column, "w": np.linspace(0, 1, len(column))},
        index=pd.RangeIndex(100, 100 + len(column)),
    )


def partitioned(df, sizes=SIZES, convert_string=True):
    """`df` in partitions of the given sizes (by its sorted index)."""
    starts = np.cumsum([0] + sizes)
    assert starts[-1] < len(df)
    divisions = [df.index[s] for s in starts] + [df.index[-1]]
    with dask.config.set({"dataframe.convert-string": convert_string}):
        ddf = dd.from_pandas(df, npartitions=1)
        return ddf.repartition(divisions=divisions)


def in_memory(ddf, uniform, seed=SEED):
    """The in-memory fit and masked frame for the frame dask holds."""
    whole = ddf.compute()
    transformer = SwappingTransformer("c", uniform=uniform).fit(whole.copy())
    np.random.seed(seed)
    return transformer, transformer.transform(whole.copy())


def assert_same_categories(got, want):
    # Compared part by part: assert_series_equal takes None and NaN for equal (and
    # fails on some pandas versions for a string[pyarrow] index with missing values).
    assert type(got.index) is type(want.index)
    assert (got.name, got.dtype, got.index.name, got.index.dtype) == (
        want.name, want.dtype, want.index.name, want.index.dtype)
    if isinstance(want.index, pd.CategoricalIndex):
        assert list(got.index.categories) == list(want.index.categories)
    assert [repr(k) for k in got.index] == [repr(k) for k in want.index]
    assert np.asarray(got, dtype=np.float64).tobytes() == np.asarray(want, dtype=np.float64).tobytes()


CASES = [pytest.param(kind, True, id=kind) for kind in COLUMNS] + [
    pytest.param("object", False, id="object, convert-string off")
]


@pytest.mark.parametrize("uniform", [False, True], ids=["observed", "uniform"])
@pytest.mark.parametrize("kind, convert_string", CASES)
def test_fit_and_transform_equal_in_memory(client, kind, convert_string, uniform):
    ddf = partitioned(frame(kind), convert_string=convert_string)
    want_fit, want = in_memory(ddf, uniform)

    fitted = SwappingTransformer("c", uniform=uniform)
    assert fit_partitioned(fitted, ddf) is fitted
    assert_same_categories(fitted.categories, want_fit.categories)

    result = transform_partitioned(fitted, ddf, SEED)
    assert result.npartitions == ddf.npartitions
    assert list(result.divisions) == list(ddf.divisions)
    got = result.compute()
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    pd.testing.assert_frame_equal(result._meta, want.iloc[:0])


def several_columns_frame():
    """Columns of several dtypes, each shuffled apart so that their draws differ."""
    columns = {}
    for number, kind in enumerate(["object", "Int64", "category", "float", "datetime", "bool"]):
        values = raw_values()
        np.random.RandomState(number).shuffle(values)
        column = COLUMNS[kind](values)
        columns[kind] = column.iloc[: len(values) - 5].reset_index(drop=True)
    return pd.DataFrame(columns, index=pd.RangeIndex(100, 100 + len(values) - 5))


# (column, uniform) of each transformer, in the order given.
SEVERAL = {
    "two dtypes, mixed modes": [("object", False), ("Int64", True)],
    "all dtypes": [("category", True), ("float", False), ("datetime", False), ("object", True),
                   ("bool", False), ("Int64", False)],
    "a column twice": [("object", False), ("float", True), ("object", True)],
    "one column in a list": [("category", False)],
}


@pytest.mark.parametrize("columns", list(SEVERAL.values()), ids=list(SEVERAL))
def test_several_columns_equal_the_in_memory_sequence(client, columns):
    ddf = partitioned(several_columns_frame(), [3, 20, 1, 40], convert_string=False)
    whole = ddf.compute()
    want_fits = [SwappingTransformer(name, uniform=uniform).fit(whole.copy()) for name, uniform in columns]
    want = whole.copy()
    np.random.seed(SEED)
    for transformer in want_fits:
        transformer.transform(want)

    given = tuple(SwappingTransformer(name, uniform=uniform) for name, uniform in columns)
    fitted = fit_partitioned(given, ddf)
    assert fitted == list(given)
    for got, expected in zip(fitted, want_fits):
        assert_same_categories(got.categories, expected.categories)

    result = transform_partitioned(fitted, ddf, SEED)
    pd.testing.assert_frame_equal(result.compute(), want, check_exact=True)
    pd.testing.assert_frame_equal(result._meta, want.iloc[:0])


def test_several_columns_take_one_counting_and_one_masking_pass():
    df = several_columns_frame()
    bounds = [0, 10, 11, 50, len(df)]
    loads = []

    def load(start, stop):
        loads.append(start)
        return df.iloc[start:stop]

    parts = [dask.delayed(load, pure=False)(a, b) for a, b in zip(bounds, bounds[1:])]
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_delayed(parts, meta=df.iloc[:0], divisions=list(df.index[bounds[:-1]]) + [df.index[-1]])
    columns = ["object", "Int64", "category", "float", "object"]
    with dask.config.set(scheduler="sync"):
        fitted = fit_partitioned([SwappingTransformer(name) for name in columns], ddf)
        assert sorted(loads) == bounds[:-1]
        masked = transform_partitioned(fitted, ddf, SEED)
        masked.compute()
    # The lengths pass and the masking pass read each partition once more.
    assert sorted(loads) == sorted(bounds[:-1] * 3)

    # Fitting and then masking with the lengths the counting measured (as the command
    # does) reads each partition once per pass, twice in all.
    del loads[:]
    with dask.config.set(scheduler="sync"):
        group = [SwappingTransformer(name) for name in columns]
        lengths = pipeline.count(group, ddf)
        assert lengths == list(np.diff(bounds))
        got = pipeline.masked_frame(group, ddf, SEED, lengths).compute()
    assert sorted(loads) == sorted(bounds[:-1] * 2)
    pd.testing.assert_frame_equal(got, masked.compute(scheduler="sync"), check_exact=True)


def test_the_counting_pass_measures_the_partitions_that_are_masked(client, tmp_path):
    # Dask's Parquet reader joins row groups into fewer partitions when fewer columns
    # are read: the lengths of the counting pass must be those of the frame masked.
    whole = pd.DataFrame({"c": ["a", "b", "c", None] * 15, "x": np.arange(60.0)},
                         index=pd.Index(np.arange(60) * 3 + 1, name="id"))
    for number in range(3):
        whole.iloc[number * 20:(number + 1) * 20].to_parquet(
            str(tmp_path / ("part.%d.parquet" % number)), row_group_size=10)
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.read_parquet(sorted(str(p) for p in tmp_path.iterdir()), split_row_groups=True)
        group = [SwappingTransformer("c")]
        lengths = pipeline.count(group, ddf)
        assert lengths == pipeline.measure(ddf)
        got = pipeline.masked_frame(group, ddf, SEED, lengths).compute()
        want = transform_partitioned(group, ddf, SEED).compute()
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    reference = whole.copy()
    transformer = SwappingTransformer("c").fit(reference)
    np.random.seed(SEED)
    transformer.transform(reference)
    pd.testing.assert_frame_equal(got, reference, check_exact=True)


def tasks_run(call):
    """(the number of tasks the local scheduler runs in `call()`, its result)."""
    from dask.callbacks import Callback

    keys = []
    with Callback(pretask=lambda key, dsk, state: keys.append(key)), dask.config.set(scheduler="sync"):
        result = call()
    return len(keys), result


def test_one_task_per_partition_in_each_pass(reference):
    # A scheduler's cost grows with its tasks: fitting and masking each add at most
    # one task per partition to the reading (and a few for the whole).
    df, transformer, want = reference
    ddf = partitioned(df, [3] * 30, convert_string=False)
    reading, _ = tasks_run(ddf.compute)
    counting, fitted = tasks_run(lambda: fit_partitioned(SwappingTransformer("c"), ddf))
    assert reading <= counting <= reading + ddf.npartitions + 2
    masked = transform_partitioned(fitted, ddf, SEED)
    masking, got = tasks_run(masked.compute)
    # (Where map_partitions cannot take the plan, a frame of delayed tasks adds one
    # more per partition.)
    per_partition = 1 if pipeline.map_partitions_takes_delayed(ddf) else 2
    assert reading <= masking <= reading + per_partition * ddf.npartitions + 2
    pd.testing.assert_frame_equal(got, want, check_exact=True)


@pytest.mark.parametrize("uniform", [False, True], ids=["observed", "uniform"])
def test_categories_known_only_to_the_partitions(client, uniform):
    # As Dask reads a categorical Parquet column: the frame does not know the
    # categories, each partition has them all.
    ddf = partitioned(frame("category"), convert_string=False)
    ddf["c"] = ddf["c"].cat.as_unknown()
    assert not ddf["c"].cat.known
    want_fit, want = in_memory(ddf, uniform)

    fitted = fit_partitioned(SwappingTransformer("c", uniform=uniform), ddf)
    assert_same_categories(fitted.categories, want_fit.categories)
    result = transform_partitioned(fitted, ddf, SEED)
    pd.testing.assert_frame_equal(result.compute(), want, check_exact=True)
    pd.testing.assert_frame_equal(result._meta, want.iloc[:0])


def test_partitions_with_categories_of_their_own_count_in_their_union(client):
    # pandas joins such partitions' categoricals with union_categoricals (as pyarrow
    # joins the dictionaries of row groups): the whole column has each partition's
    # categories in turn.
    from pandas.api.types import union_categoricals

    values = raw_values()
    cuts = [0, 30, 31, 70, len(values)]
    pieces = [pd.DataFrame({"c": pd.Categorical(values[a:b]), "w": np.arange(a, b)},
                           index=pd.RangeIndex(a, b)) for a, b in zip(cuts, cuts[1:])]
    assert len({tuple(piece["c"].cat.categories) for piece in pieces}) > 1
    whole = pd.DataFrame({"c": union_categoricals([piece["c"] for piece in pieces]),
                          "w": np.arange(len(values))})
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_delayed([dask.delayed(piece) for piece in pieces], meta=pieces[0].iloc[:0],
                              divisions=cuts[:-1] + [len(values) - 1], verify_meta=False)
        ddf["c"] = ddf["c"].cat.as_unknown()
    want = SwappingTransformer("c").fit(whole.copy())
    fitted = fit_partitioned(SwappingTransformer("c"), ddf)
    assert_same_categories(fitted.categories, want.categories)
    np.random.seed(SEED)
    masked = want.transform(whole.copy())
    got = transform_partitioned(fitted, ddf, SEED).compute()
    pd.testing.assert_series_equal(got["c"], masked["c"], check_exact=True)


def test_an_empty_frame_fits_as_in_memory(client):
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_pandas(frame("object").iloc[:0], npartitions=1)
    want = SwappingTransformer("c").fit(ddf.compute()).categories
    assert_same_categories(fit_partitioned(SwappingTransformer("c"), ddf).categories, want)
    with pytest.raises(ZeroDivisionError, match="float division"):
        fit_partitioned(SwappingTransformer("c", uniform=True), ddf)


def test_missing_values_stay_apart_where_pandas_keeps_them_apart(client):
    ddf = partitioned(frame("object"), convert_string=False)
    want, _ = in_memory(ddf, uniform=False)
    got = fit_partitioned(SwappingTransformer("c"), ddf).categories
    missing = [repr(k) for k in got.index if not isinstance(k, str)]
    assert missing == [repr(k) for k in want.categories.index if not isinstance(k, str)]
    assert len(missing) in (1, 2)


@pytest.fixture(scope="module")
def reference():
    df = frame("object")
    ddf = partitioned(df, convert_string=False)
    transformer, want = in_memory(ddf, uniform=False)
    return df, transformer, want


def test_same_output_on_every_partitioning_and_scheduler(client, cluster_factory, reference):
    df, transformer, want = reference
    layouts = {"one": [], "even": [12] * 8, "ragged": SIZES, "rows": [1] * 40}
    runs = []
    for layout, sizes in layouts.items():
        ddf = partitioned(df, sizes, convert_string=False)
        runs.append(("cluster", layout, transform_partitioned(transformer, ddf, SEED).compute()))
        for scheduler in ("sync", "threads"):
            with dask.config.set(scheduler=scheduler, num_workers=4):
                runs.append((scheduler, layout, transform_partitioned(transformer, ddf, SEED).compute()))
    with cluster_factory(n_workers=2, threads_per_worker=3) as other, distributed.Client(other):
        ddf = partitioned(df, [5, 7] * 4, convert_string=False)
        runs.append(("2x3 cluster", "pairs", transform_partitioned(transformer, ddf, SEED).compute()))
    for scheduler, layout, got in runs:
        pd.testing.assert_frame_equal(got, want, check_exact=True, obj="%s, %s" % (scheduler, layout))


def test_leaves_global_random_state_alone(reference):
    df, transformer, _ = reference
    np.random.seed(5)
    before = np.random.get_state()
    with dask.config.set(scheduler="sync"):
        transform_partitioned(transformer, partitioned(df, convert_string=False), SEED).compute()
    after = np.random.get_state()
    assert before[1].tobytes() == after[1].tobytes() and before[2:] == after[2:]


@pytest.mark.parametrize("where", ["sync", "persisted on the cluster"])
def test_input_is_never_written_into(client, reference, where):
    df, transformer, _ = reference
    original = df.copy()
    ddf = partitioned(df, convert_string=False)
    if where == "sync":
        with dask.config.set(scheduler="sync"):
            transform_partitioned(transformer, ddf, SEED).compute()
    else:
        ddf = ddf.persist()
        transform_partitioned(transformer, ddf, SEED).compute()
        pd.testing.assert_frame_equal(ddf.compute(), original)
    pd.testing.assert_frame_equal(df, original)


@pytest.mark.parametrize("measured_by", ["transform_partitioned", "the counting pass"])
def test_a_partition_that_changed_length_fails_loudly(client, tmp_path, reference, measured_by):
    df, transformer, _ = reference
    path = tmp_path / "input.csv"
    df.iloc[:40].to_csv(path, index=False)
    ddf = dd.read_csv(str(path))
    if measured_by == "transform_partitioned":
        masked = transform_partitioned(transformer, ddf, SEED)
    else:
        fitted = SwappingTransformer("c")
        masked = pipeline.masked_frame([fitted], ddf, SEED, pipeline.count([fitted], ddf))
    df.iloc[:41].to_csv(path, index=False)
    with pytest.raises(PartitionLengthError, match="partition 0 has 41 rows, but 40 were measured"):
        masked.compute()


def load_part(df, start, stop, marker, kill_marker):
    """Part of `df`; on its second load (the masking pass) it kills its worker once."""
    if os.path.exists(marker) and not os.path.exists(kill_marker):
        open(kill_marker, "w").close()
        os._exit(1)
    open(marker, "w").close()
    return df.iloc[start:stop]


def test_a_killed_worker_leaves_the_result_complete_and_identical(client, tmp_path, reference):
    df, transformer, want = reference
    bounds = list(range(0, len(df), 15)) + [len(df)]
    kill = str(tmp_path / "killed")
    parts = [
        dask.delayed(load_part)(df, a, b, str(tmp_path / ("seen-%d" % a)), kill if a == 45 else kill + "-never")
        for a, b in zip(bounds, bounds[1:])
    ]
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_delayed(parts, meta=df.iloc[:0], divisions=list(df.index[bounds[:-1]]) + [df.index[-1]])
    # Every part but the killer's is loaded in the measuring pass; the killer's
    # marker makes its second load, during masking, end its worker process.
    masked = transform_partitioned(transformer, ddf, SEED)
    got = masked.compute()
    assert os.path.exists(kill)
    pd.testing.assert_frame_equal(got, want, check_exact=True)


def held_keys(placed):
    """The key of the data held for each partition of the persisted frame `placed`
    (in no particular order)."""
    futures = distributed.futures_of(placed)
    if futures:
        # Dask before its expressions: futures_of finds them in the graph.
        return [future.key for future in futures]
    graph = dict(placed.__dask_graph__())
    keys = []
    for key in placed.__dask_keys__():
        while key in graph:
            value = graph[key]
            if isinstance(value, distributed.Future):
                key = value.key
                break
            # An alias: a task naming the key it stands for.
            key = next(iter(value.dependencies)) if hasattr(value, "dependencies") else value
        keys.append(key)
    return keys


def partitions_per_worker(client, placed):
    """How many of the partitions of the persisted frame `placed` each worker holds."""
    keys = held_keys(placed)
    assert len(set(keys)) == placed.npartitions
    held = client.who_has()
    # Releases of distributed before 2023 name the keys by their str.
    places = [held.get(key) or held.get(str(key)) for key in keys]
    assert all(place is not None and len(place) == 1 for place in places), places
    return {worker: sum(place[0] == worker for place in places) for worker in client.nthreads()}


@pytest.fixture(scope="module")
def three_workers(cluster_factory):
    with cluster_factory(n_workers=3, threads_per_worker=1) as cluster, distributed.Client(cluster) as client:
        yield client


# (partition sizes, the last one taking the rest; whether Dask converts object columns to
# strings as it makes the frame; whether the frame is held first, all on one worker): fewer
# partitions than workers,
# a multiple of them, one over, and many one-row partitions.
PLACEMENTS = {
    "2 on 3": ([50], False, False),
    "6 on 3": ([15] * 5, False, False),
    "7 on 3": ([14] * 6, True, False),
    "40 on 3": ([1] * 38 + [20], False, False),
    "40 on 3, held on one worker before": ([1] * 38 + [20], False, True),
}


@pytest.mark.parametrize("sizes, convert_string, persisted", list(PLACEMENTS.values()), ids=list(PLACEMENTS))
def test_persist_evenly_spreads_the_partitions_and_keeps_the_result(three_workers, reference, sizes,
                                                                    convert_string, persisted):
    client = three_workers
    df, transformer, want = reference
    ddf = partitioned(df, sizes, convert_string=convert_string)
    given = ddf
    if persisted:
        given = client.persist(ddf, workers=sorted(client.nthreads())[-1:])
        distributed.wait(given)
    placed = persist_evenly(given, client=client)
    counts = sorted(partitions_per_worker(client, placed).values())
    n, w = ddf.npartitions, len(client.nthreads())
    assert n == len(sizes) + 1
    assert sum(counts) == n and set(counts) <= {n // w, -(-n // w)}, counts
    assert (placed.npartitions, placed.divisions) == (ddf.npartitions, ddf.divisions)
    # Nothing converted again on the way: the dtypes of the frame given, object included.
    assert placed.dtypes.to_dict() == ddf.dtypes.to_dict()
    pd.testing.assert_frame_equal(placed.compute(), ddf.compute(), check_exact=True)
    masked = transform_partitioned(fit_partitioned(SwappingTransformer("c"), placed), placed, SEED)
    pd.testing.assert_frame_equal(masked.compute(), transform_partitioned(transformer, ddf, SEED).compute(),
                                  check_exact=True)
    if not convert_string:
        pd.testing.assert_frame_equal(masked.compute(), want, check_exact=True)


def test_persist_evenly_ties_no_partition_to_a_lost_worker(three_workers, reference):
    # Once held, a partition of a lost worker is made again on another one; tied to
    # its first worker's address, it would wait for it for ever.
    client = three_workers
    df, transformer, want = reference
    placed = persist_evenly(partitioned(df, [15] * 6, convert_string=False), client=client)
    doomed = sorted(client.nthreads())[0]
    killer = client.submit(os._exit, 1, workers=[doomed], pure=False)
    deadline = time.monotonic() + 60
    while doomed in client.nthreads():
        assert time.monotonic() < deadline, "the worker did not exit"
        time.sleep(0.1)
    client.cancel(killer)
    # (Bounded: a partition tied to the lost address would never be made again.)
    pd.testing.assert_frame_equal(client.compute(placed).result(timeout=60), df)
    got = transform_partitioned(transformer, placed, SEED).compute()
    pd.testing.assert_frame_equal(got, want, check_exact=True)


def test_persist_evenly_raises_the_error_of_a_partition(three_workers, reference):
    df, _, _ = reference

    def broken(part):
        if part.index[0] == df.index[15]:
            raise ArithmeticError("partition 1 could not be made")
        return part

    ddf = partitioned(df, [15] * 6, convert_string=False).map_partitions(broken, meta=df.iloc[:0])
    with pytest.raises(ArithmeticError, match="partition 1 could not be made"):
        persist_evenly(ddf, client=three_workers)


@pytest.mark.parametrize("uniform", [False, True])
def test_bad_input_gets_clear_errors(reference, uniform):
    df, _, _ = reference
    ddf = partitioned(df, convert_string=False)
    with pytest.raises(ValueError, match="not fitted"):
        transform_partitioned(SwappingTransformer("c", uniform=uniform), ddf, SEED)
    fitted = SwappingTransformer("c", uniform=uniform).fit(df)
    with pytest.raises(ValueError, match="of 'id' is not fitted"):
        transform_partitioned([fitted, SwappingTransformer("id")], ddf, SEED)
    for call in (fit_partitioned, lambda t, d: transform_partitioned(t, d, SEED)):
        with pytest.raises(ValueError, match="no transformers given"):
            call([], ddf)
    missing = SwappingTransformer("colour", uniform=uniform)
    with pytest.raises(KeyError, match="'colour' not found; available columns: 'id', 'c', 'w'"):
        fit_partitioned(missing, ddf)
    assert missing.categories is None
    missing.categories = pd.Series([1.0], index=["x"])
    with pytest.raises(KeyError, match="'colour' not found"):
        transform_partitioned(missing, ddf, SEED)
    # A missing column among several fails before any transformer is fitted.
    first = SwappingTransformer("c", uniform=uniform)
    with pytest.raises(KeyError, match="'colour' not found"):
        fit_partitioned([first, SwappingTransformer("colour")], ddf)
    assert first.categories is None


def test_importing_the_module_does_not_need_dask(tmp_path):
    code = (
        "import sys\n"
        "sys.modules['dask'] = sys.modules['distributed'] = None\n"
        "import vorlane.privacy.masking.swapping\n"
        "import vorlane.privacy.masking.partitioned\n"
        "print('dask' in sys.modules and sys.modules['dask'] is None)\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "True"


def _masking_graphs(kind, ddf, fitted, tmp_path):
    """(the graph of every masking task, keyed by partition) of the API's masked frame
    or of the command's pass that masks, tallies and writes CSV."""
    if kind == "frame":
        masked = transform_partitioned(fitted, ddf, SEED)
        tasks = masked.to_delayed()
    else:
        lengths = pipeline.measure(ddf)
        tasks, _, _ = pipeline.masking_pass(ddf, [fitted], SEED, lengths, "csv",
                                            str(tmp_path / "masked.csv"), None, False)
    return [dict(task.__dask_graph__()) for task in tasks]


@pytest.mark.parametrize("kind", ["frame", "csv pass"])
def test_each_masking_task_carries_only_its_own_states(reference, tmp_path, kind):
    import pickle

    import cloudpickle

    df, transformer, _ = reference
    ddf = partitioned(df, [3] * 30, convert_string=False)
    fitted = fit_partitioned(SwappingTransformer("c"), ddf)
    plan, _ = pipeline.make_plan([fitted], ddf._meta, SEED, pipeline.measure(ddf))
    own = max(len(pickle.dumps(states)) for states in plan.states)
    whole = len(pickle.dumps(plan.states))
    assert whole > 20 * own
    graphs = _masking_graphs(kind, ddf, fitted, tmp_path)
    if kind == "frame" and pipeline.map_partitions_takes_delayed(ddf):
        # map_partitions hands every task the same arguments: there the whole plan is
        # one object of the graph that all the tasks share, sent to each worker once.
        plans = {key for graph in graphs for key in graph if "swapping-plan-" in str(key)}
        assert len(plans) == 1 and all(plans <= set(graph) for graph in graphs)
        return
    for graph in graphs:
        # Whatever a task reaches (its own partition, the shared draws, its states),
        # no one object of its graph holds the states of other partitions.
        assert max(len(cloudpickle.dumps(value)) for value in graph.values()) < own + 4000
