"""`vorlane-mask` end to end: files masked on a real cluster equal the in-memory result,
and bad input or a failed run leaves nothing behind."""
import os
import signal
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("dask.dataframe", reason="the dask extra is not installed")
pytest.importorskip("distributed", reason="the dask extra is not installed")

from vorlane.privacy.masking.mask_command import main
from vorlane.privacy.masking.swapping import SwappingTransformer

SEED = 5
ROWS = 2400


@pytest.fixture(scope="module")
def frame():
    random = np.random.RandomState(0)
    colours = np.array(["red", "green", "blue", "grey", None], dtype=object)
    return pd.DataFrame({
        # Ties between red and green; missing values as a category of their own.
        "colour": colours[random.choice(5, ROWS, p=[0.3, 0.3, 0.2, 0.1, 0.1])],
        "n": np.arange(ROWS),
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


# format: (write input, read a file or directory back, extra options)
FORMATS = {
    "parquet": (write_parquet_dir, pd.read_parquet, []),
    "csv": (write_csv, pd.read_csv, ["--blocksize", "8kB"]),
}


def in_memory(read, source, uniform):
    """What fit and transform give on the whole input in memory, and the share of rows
    that got another value."""
    df = read(source)
    original = df["colour"].copy()
    np.random.seed(SEED)
    SwappingTransformer("colour", uniform=uniform).fit(df).transform(df)
    same = (df["colour"] == original) | (df["colour"].isna() & original.isna())
    return df, 1.0 - same.mean()


def leftovers(directory, *expected):
    return sorted(set(os.listdir(directory)) - set(expected))


@pytest.mark.parametrize("uniform", [False, True], ids=["proportional", "uniform"])
@pytest.mark.parametrize("fmt", sorted(FORMATS))
def test_masks_files_like_the_in_memory_fit_and_transform(
        frame, cluster, tmp_path, capsys, fmt, uniform):
    write, read, options = FORMATS[fmt]
    source = write(frame, str(tmp_path / ("input." + fmt)))
    output = str(tmp_path / ("masked." + fmt))
    # A stale output, replaced whole with --overwrite.
    os.mkdir(output)
    open(os.path.join(output, "stale.parquet"), "w").close()

    argv = [source, "--column", "colour", "--output", output, "--seed", str(SEED),
            "--overwrite", "--scheduler", cluster.scheduler_address] + options
    assert main(argv + (["--uniform"] if uniform else [])) == 0

    expected, changed = in_memory(read, source, uniform)
    pd.testing.assert_frame_equal(read(output), expected)
    report = capsys.readouterr().out
    assert "%d rows" % ROWS in report
    assert "%.1f%% of the rows got another value" % (100 * changed) in report
    assert leftovers(str(tmp_path), os.path.basename(source), os.path.basename(output)) == []


def test_console_script_on_a_local_cluster(frame, tmp_path):
    source = write_parquet_dir(frame, str(tmp_path / "input"))
    output = str(tmp_path / "masked")
    script = os.path.join(os.path.dirname(sys.executable), "vorlane-mask")
    proc = subprocess.run(
        [script, source, "--column", "colour", "--output", output, "--seed", str(SEED),
         "--workers", "2", "--memory-limit", "1GB"],
        capture_output=True, text=True, timeout=240, cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stderr
    expected, changed = in_memory(pd.read_parquet, source, uniform=False)
    pd.testing.assert_frame_equal(pd.read_parquet(output), expected)
    assert "proportional: %.1f%% of the rows got another value" % (100 * changed) in proc.stdout
    assert "Completed" in proc.stderr  # the progress bar


def bad_parquet(tmp_path):
    path = tmp_path / "broken.parquet"
    path.write_bytes(b"not a parquet file")
    return [str(path), "--column", "colour"]


def unknown_format(tmp_path):
    path = tmp_path / "data.txt"
    path.write_text("colour\nred\n")
    return [str(path), "--column", "colour"]


def missing_file(tmp_path):
    return [str(tmp_path / "absent.csv"), "--column", "colour"]


def empty_glob(tmp_path):
    return [str(tmp_path / "*.parquet"), "--column", "colour"]


def nested_directory(tmp_path):
    (tmp_path / "data" / "year=2020").mkdir(parents=True)
    (tmp_path / "data" / "year=2020" / "part.0.csv").write_text("colour\nred\n")
    return [str(tmp_path / "data"), "--column", "colour"]


def missing_column(tmp_path):
    path = tmp_path / "input.csv"
    path.write_text("colour,n\nred,1\n")
    return [str(path), "--column", "shade"]


@pytest.mark.parametrize("arguments, message", [
    (missing_column, "column 'shade' not in %s (columns: colour, n)"),
    (missing_file, "no such file or directory: %s"),
    (empty_glob, "no input files in pattern %s"),
    (bad_parquet, "cannot read %s as parquet"),
    (unknown_format, "unknown format of %s"),
    (nested_directory, "the directory %s holds directories"),
], ids=["missing-column", "missing-file", "empty-glob", "bad-parquet", "unknown-format",
        "nested-directory"])
def test_bad_input_is_a_usage_error_naming_the_problem(
        cluster, tmp_path, capsys, arguments, message):
    argv = arguments(tmp_path)
    before = sorted(os.listdir(str(tmp_path)))
    output = str(tmp_path / "masked.out")
    assert main(argv + ["--output", output, "--scheduler", cluster.scheduler_address]) == 2
    assert message % argv[0] in capsys.readouterr().err
    assert sorted(os.listdir(str(tmp_path))) == before


def test_existing_output_is_kept_without_overwrite(frame, cluster, tmp_path, capsys):
    source = write_csv(frame, str(tmp_path / "input.csv"))
    output = tmp_path / "masked.csv"
    output.write_text("keep me")
    argv = [source, "--column", "colour", "--output", str(output),
            "--scheduler", cluster.scheduler_address]
    assert main(argv) == 2
    assert "the output %s exists; give --overwrite to replace it" % output in capsys.readouterr().err
    assert output.read_text() == "keep me"
    assert leftovers(str(tmp_path), "input.csv", "masked.csv") == []


def test_failure_mid_run_leaves_no_output(frame, cluster, tmp_path, capsys):
    # A value that does not parse as the column's integers, far past the rows that
    # Dask samples for the dtypes: the run fails on a worker once it is under way.
    broken = pd.concat([frame] * 16, ignore_index=True).astype({"n": object})
    broken.loc[len(broken) - 1, "n"] = "oops"
    source = write_csv(broken, str(tmp_path / "input.csv"))
    assert os.path.getsize(source) > 2 * 256000  # Dask's sample
    output = str(tmp_path / "masked.csv")
    argv = [source, "--column", "colour", "--output", output, "--blocksize", "64kB",
            "--scheduler", cluster.scheduler_address]
    assert main(argv) == 1
    err = capsys.readouterr().err
    assert "failed" in err and "no output written" in err
    assert leftovers(str(tmp_path), "input.csv") == []


def test_interrupt_leaves_no_output(frame, cluster, tmp_path):
    source = write_csv(pd.concat([frame] * 80, ignore_index=True), str(tmp_path / "input.csv"))
    script = os.path.join(os.path.dirname(sys.executable), "vorlane-mask")
    proc = subprocess.Popen(
        [script, source, "--column", "colour", "--output", str(tmp_path / "masked.csv"),
         "--blocksize", "16kB", "--scheduler", cluster.scheduler_address],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=str(tmp_path))
    try:
        for line in proc.stderr:
            if "masking and writing" in line:
                break
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert proc.returncode == 130, err
    assert "interrupted; no output written" in err
    assert leftovers(str(tmp_path), "input.csv") == []
