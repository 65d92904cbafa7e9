"""Draws of a legacy ``numpy.random.RandomState``, made faster and equal bit for bit.

- ``advance_state(state, doubles)`` gives the state that ``random_sample(doubles)``
  leaves, without making the doubles: only MT19937's twists run (about 4 ms for 20
  million doubles, where drawing them takes about 100 ms).
- ``GuidedChoice(p)`` draws the positions ``RandomState.choice(len(p), size, p=p)``
  draws, from the same doubles, through a guide table over the cumulative
  probabilities instead of a binary search over all of them.

The loops run in the compiled ``_random_draws`` module with the GIL released.
"""
import numpy as np

from vorlane.privacy.masking import _random_draws

__all__ = ["advance_state", "GuidedChoice"]

# Buckets of the guide table. A power of two, so that a double's bucket,
# floor(u * buckets), is exact; 4,096 leaves a bucket holding a boundary of the
# cumulative probabilities (searched within) for a few percent of draws at a
# hundred categories, in a table of 32 kB.
GUIDE_BUCKETS = 4096

_TOLERANCE = np.sqrt(np.finfo(np.float64).eps)
_INTP_IS_DOUBLE_SIZED = np.dtype(np.intp).itemsize == np.dtype(np.float64).itemsize


def advance_state(state, doubles):
    """The legacy state tuple that ``set_state(state)`` then ``random_sample(doubles)``
    leaves, as ``get_state()`` would give it.

    `state` is ``('MT19937', key, pos, has_gauss, cached_gaussian)``; its key is not
    changed (the result has a key of its own), and the Gaussian cache is carried over
    as ``random_sample`` leaves it.
    """
    if len(state) != 5 or state[0] != "MT19937":
        raise ValueError("expected the legacy MT19937 state tuple of RandomState.get_state()")
    _, key, pos, has_gauss, cached_gaussian = state
    key = np.array(key, dtype=np.uint32, order="C")
    pos = _random_draws.advance(key, int(pos), int(doubles))
    return ("MT19937", key, pos, has_gauss, cached_gaussian)


def _probabilities(p):
    """`p` as float64, refused as ``RandomState.choice`` refuses it (same messages)."""
    given = np.asarray(p)
    tolerance = _TOLERANCE
    if np.issubdtype(given.dtype, np.floating):
        tolerance = max(tolerance, np.sqrt(np.finfo(given.dtype).eps))
    p = np.array(given, dtype=np.float64, order="C")
    if p.ndim != 1:
        raise ValueError("'p' must be 1-dimensional")
    total = p.sum()
    if np.isnan(total):
        raise ValueError("probabilities contain NaN")
    if np.logical_or.reduce(p < 0):
        raise ValueError("probabilities are not non-negative")
    if abs(total - 1.0) > tolerance:
        raise ValueError("probabilities do not sum to 1")
    return p


class GuidedChoice:
    """The positions ``RandomState.choice(len(p), size, p=p)`` draws, found faster.

    ``choice`` draws ``size`` doubles with ``random_sample`` and takes for each the
    position ``cdf.searchsorted(u, side="right")`` in ``cdf = p.cumsum(); cdf /=
    cdf[-1]``. This class computes the same ``cdf`` once, and a guide table over it:
    for each of ``GUIDE_BUCKETS`` equal buckets of [0, 1), the positions of the
    first and last cdf values that may bound a double in it. A bucket holding no cdf
    value gives its position directly; the others are searched within their own
    range. Every position equals ``searchsorted``'s, ties (categories of probability
    zero) and doubles equal to a cdf value included.

    Pickles as its cdf only (the guide is made again when unpickled), so it travels
    cheaply in a task graph.
    """

    def __init__(self, p):
        p = _probabilities(p)
        cdf = p.cumsum()
        cdf /= cdf[-1]
        self._set_cdf(cdf)

    def _set_cdf(self, cdf):
        self.cdf = cdf
        self.cdf.flags.writeable = False
        bounds = np.arange(GUIDE_BUCKETS + 1, dtype=np.float64) / GUIDE_BUCKETS
        self._guide = np.ascontiguousarray(cdf.searchsorted(bounds, side="right"), dtype=np.intp)

    @classmethod
    def _from_cdf(cls, cdf):
        self = cls.__new__(cls)
        self._set_cdf(np.array(cdf, dtype=np.float64, order="C"))
        return self

    def __reduce__(self):
        return (GuidedChoice._from_cdf, (self.cdf,))

    def __len__(self):
        """The number of categories."""
        return len(self.cdf)

    def locate(self, u):
        """``cdf.searchsorted(u, side="right")`` for a one-dimensional array of doubles
        (any doubles: those outside [0, 1) are searched for in the whole cdf)."""
        u = np.ascontiguousarray(u, dtype=np.float64)
        if u.ndim != 1:
            raise ValueError("u must be one-dimensional")
        out = np.empty(len(u), dtype=np.intp)
        _random_draws.guided_positions(self.cdf, self._guide, u, out)
        return out

    def positions(self, random_state, size):
        """What ``random_state.choice(len(p), size=size, p=p)`` returns (`size` an
        int), drawing the same doubles, so `random_state` is left in the same state."""
        u = random_state.random_sample(int(size))
        # Each position is written over the double it came from, where both are
        # the same size: no second array.
        out = u.view(np.intp) if _INTP_IS_DOUBLE_SIZED else np.empty(len(u), dtype=np.intp)
        _random_draws.guided_positions(self.cdf, self._guide, u, out)
        return out
