"""random_draws: states moved ahead without drawing, and choice's positions through a
guide table, both equal bit for bit to what numpy's legacy RandomState does."""
import os
import pickle
import subprocess
import sys
import sysconfig

import numpy as np
import pytest

from conftest import run_threads
from vorlane.privacy.masking import _random_draws
from vorlane.privacy.masking.random_draws import GUIDE_BUCKETS, GuidedChoice, advance_state

# ---------------------------------------------------------------------------
# advance_state


def _seeded(seed):
    return np.random.RandomState(seed).get_state()  # pos 624: the first draw twists


def _at(pos, seed=5):
    """A state of arbitrary key, set to `pos` by set_state."""
    _, key, _, _, _ = np.random.RandomState(seed).get_state()
    return ("MT19937", key, pos, 0, 0.0)


def _after(doubles, seed=6):
    random = np.random.RandomState(seed)
    random.random_sample(doubles)
    return random.get_state()


def _with_gaussian(seed=7):
    random = np.random.RandomState(seed)
    random.standard_normal()  # leaves the pair's second value cached
    return random.get_state()


STARTS = {
    "seeded (624)": _seeded(1),
    "set to 624": _at(624),
    "set to 0": _at(0),
    "set to 1": _at(1),
    "set to 311": _at(311),
    "set to 623": _at(623),
    "after 100 doubles (200)": _after(100),
    "after 312 doubles (624)": _after(312),
    "gaussian cached": _with_gaussian(),
}
DOUBLES = [0, 1, 311, 312, 313, 623, 624, 625, 500_000, 2_999_999, 3_000_000]


def _drawn(state, doubles):
    random = np.random.RandomState()
    random.set_state(state)
    random.random_sample(doubles)
    return random.get_state()


def _assert_same_state(got, expected):
    assert got[0] == expected[0]
    np.testing.assert_array_equal(got[1], expected[1])
    assert got[1].dtype == np.uint32
    assert got[2:] == expected[2:]


@pytest.mark.parametrize("doubles", DOUBLES)
@pytest.mark.parametrize("start", list(STARTS), ids=str)
def test_advance_state_equals_drawing(start, doubles):
    state = STARTS[start]
    key_before = state[1].copy()
    _assert_same_state(advance_state(state, doubles), _drawn(state, doubles))
    np.testing.assert_array_equal(state[1], key_before)  # the given state is left alone


def test_advance_state_continues_the_same_stream():
    random = np.random.RandomState(11)
    random.set_state(advance_state(random.get_state(), 1_000_001))
    reference = np.random.RandomState(11)
    reference.random_sample(1_000_001)
    np.testing.assert_array_equal(random.random_sample(1000), reference.random_sample(1000))


@pytest.mark.parametrize(
    "key, pos, doubles, error, match",
    [
        (np.zeros(623, np.uint32), 0, 1, ValueError, "624 words"),
        (np.zeros(624, np.int64), 0, 1, TypeError, "uint32"),
        (np.zeros(624, np.float32), 0, 1, TypeError, "uint32"),
        (np.zeros((2, 312), np.uint32), 0, 1, TypeError, "one-dimensional"),
        (np.zeros(1248, np.uint32)[::2], 0, 1, TypeError, "C-contiguous"),
        (bytes(2496), 0, 1, TypeError, "writable"),
        (np.zeros(624, np.uint32), 625, 1, ValueError, "pos"),
        (np.zeros(624, np.uint32), -1, 1, ValueError, "pos"),
        (np.zeros(624, np.uint32), 0, -1, ValueError, "doubles"),
    ],
)
def test_advance_refuses(key, pos, doubles, error, match):
    with pytest.raises(error, match=match):
        _random_draws.advance(key, pos, doubles)


def test_advance_state_refuses_other_states():
    with pytest.raises(ValueError, match="MT19937"):
        advance_state(("PCG64", np.zeros(624, np.uint32), 0, 0, 0.0), 1)


# ---------------------------------------------------------------------------
# GuidedChoice


def _dirichlet(seed, n):
    return np.random.RandomState(seed).dirichlet(np.ones(n))


PROBABILITIES = {
    "one category": [1.0],
    "two equal": [0.5, 0.5],
    "on bucket boundaries": [0.25, 0.25, 0.5],
    "zeros and ties": [0.2, 0.0, 0.0, 0.3, 0.0, 0.5, 0.0],
    "leading zeros": [0.0, 0.0, 1.0],
    "below 2**-53 first": [2.0 ** -60, 1.0],
    "below 2**-53 inside": [0.5, 2.0 ** -60, 0.5],
    "below 2**-53 last": [1.0, 2.0 ** -60],
    "100 unequal": _dirichlet(1, 100),
    "100 unequal, sum a little off 1": _dirichlet(2, 100) * (1 + 3e-9),
    "20000 (many per bucket)": _dirichlet(3, 20_000),
    "skewed": np.r_[0.999, np.full(1000, 0.001 / 1000)],
}


def _cdf(p):
    # As RandomState.choice computes it.
    cdf = np.asarray(p, dtype=np.float64).cumsum()
    cdf /= cdf[-1]
    return cdf


@pytest.mark.parametrize("name", list(PROBABILITIES), ids=str)
def test_positions_equal_choice(name):
    p = PROBABILITIES[name]
    guided = GuidedChoice(p)
    for seed in range(8):
        for size in (0, 1, 5000):
            random, reference = np.random.RandomState(seed), np.random.RandomState(seed)
            random.random_sample(seed)  # start at several positions
            reference.random_sample(seed)
            got = guided.positions(random, size)
            expected = reference.choice(len(p), size=size, p=p)
            np.testing.assert_array_equal(got, expected)
            assert got.dtype == np.intp and got.shape == (size,)
            _assert_same_state(random.get_state(), reference.get_state())


def _boundary_doubles(cdf):
    """Every bucket boundary, every cdf value, and the doubles either side of each."""
    points = np.r_[np.arange(GUIDE_BUCKETS + 1) / GUIDE_BUCKETS, cdf, 0.0, 2.0 ** -53]
    points = np.r_[points, np.nextafter(points, -np.inf), np.nextafter(points, np.inf)]
    return np.unique(points[(points >= 0) & (points < 1)])


@pytest.mark.parametrize("name", list(PROBABILITIES), ids=str)
def test_locate_equals_searchsorted_at_every_boundary(name):
    cdf = _cdf(PROBABILITIES[name])
    u = _boundary_doubles(cdf)
    np.testing.assert_array_equal(GuidedChoice(PROBABILITIES[name]).locate(u), cdf.searchsorted(u, side="right"))


def test_locate_outside_zero_one_searches_the_whole_cdf():
    p = PROBABILITIES["zeros and ties"]
    u = np.array([-1.0, -0.0, 1.0, 1.5, np.inf, -np.inf, np.nan])
    np.testing.assert_array_equal(GuidedChoice(p).locate(u), _cdf(p).searchsorted(u, side="right"))


def test_pickles_as_its_cdf_and_draws_the_same():
    p = PROBABILITIES["100 unequal"]
    guided = GuidedChoice(p)
    data = pickle.dumps(guided)
    assert len(data) < guided.cdf.nbytes + 500  # the guide table is not carried
    again = pickle.loads(data)
    u = np.random.RandomState(0).random_sample(10_000)
    np.testing.assert_array_equal(again.locate(u), guided.locate(u))


@pytest.mark.parametrize(
    "p, match",
    [
        ([0.5, -0.1, 0.6], "non-negative"),
        ([0.5, np.nan, 0.5], "NaN"),
        ([0.5, 0.4], "sum to 1"),
        ([0.5, 0.5 + 1e-7], "sum to 1"),
        ([[0.5, 0.5]], "1-dimensional"),
        ([], "sum to 1"),
    ],
)
def test_refuses_what_choice_refuses(p, match):
    with pytest.raises(ValueError, match=match):
        GuidedChoice(p)
    if np.ndim(p) == 1 and len(p):
        with pytest.raises(ValueError, match=match):
            np.random.RandomState(0).choice(len(p), size=1, p=p)


def _guide(cdf):
    return cdf.searchsorted(np.arange(GUIDE_BUCKETS + 1) / GUIDE_BUCKETS, side="right").astype(np.intp)


@pytest.mark.parametrize(
    "guide, u, out, match",
    [
        (np.zeros(4096, np.intp), np.zeros(3), np.zeros(3, np.intp), "power of two"),
        (np.r_[np.zeros(4096, np.intp), 4], np.zeros(3), np.zeros(3, np.intp), "within"),
        (np.r_[1, np.zeros(4096, np.intp)], np.zeros(3), np.zeros(3, np.intp), "non-decreasing"),
        (None, np.zeros(3), np.zeros(4, np.intp), "out holds"),
        (None, np.zeros(4), np.zeros(4, np.intp)[:3], "out holds"),
    ],
)
def test_guided_positions_refuses_what_could_go_astray(guide, u, out, match):
    cdf = _cdf([0.25, 0.25, 0.5])
    with pytest.raises(ValueError, match=match):
        _random_draws.guided_positions(cdf, _guide(cdf) if guide is None else guide, u, out)


def test_guided_positions_refuses_out_shifted_over_u():
    cdf = _cdf([0.25, 0.25, 0.5])
    memory = np.zeros(5)
    with pytest.raises(ValueError, match="overlap"):
        _random_draws.guided_positions(cdf, _guide(cdf), memory[1:], memory[:4].view(np.intp))


def test_threads_draw_as_one_thread_does():
    guided = GuidedChoice(PROBABILITIES["100 unequal"])

    def draws(seed):
        random = np.random.RandomState(seed)
        return guided.positions(random, 200_000), advance_state(random.get_state(), 3_000_000)

    expected = [draws(seed) for seed in range(8)]
    got = [None] * 8

    def run(seed):
        for _ in range(5):
            got[seed] = draws(seed)

    errors = run_threads(run, 8)
    assert not errors, errors
    for (positions, state), (expected_positions, expected_state) in zip(got, expected):
        np.testing.assert_array_equal(positions, expected_positions)
        _assert_same_state(state, expected_state)


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="a free-threaded build only")
def test_import_keeps_the_gil_off(tmp_path):
    code = (
        "import sys\n"
        "import vorlane.privacy.masking._random_draws\n"
        "assert not sys._is_gil_enabled()\n"
    )
    environment = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    # Run away from the work tree, so that the installed package is imported.
    subprocess.run([sys.executable, "-W", "error", "-c", code], check=True, cwd=tmp_path, env=environment)
