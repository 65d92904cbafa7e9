"""Reference and memory-block accounting around repeated calls.

`check(action, watched)` runs `action` a few times to warm up (caches, free lists,
the traceback recorder's code objects), then many times more, and reports how the
reference counts of the watched objects and the interpreter's allocated memory
blocks moved over the measured runs. A leak of one reference or one block per call
shows as a change of `rounds`; what the interpreter itself keeps varying (free
lists, which a full collection empties before each reading) is not counted.
"""
import gc
import os
import sys
import sysconfig

# With PYTHONMALLOC=malloc (the sanitizer run) the interpreter counts no blocks,
# and on a free-threaded build its count (mimalloc's) wanders by itself: memory
# freed there may stay counted until the interpreter reclaims it later (a plain
# Python module that fails to import, 400 times over, moves it by 70 to 200
# blocks, with the GIL on or off). Then only reference counts are compared.
BLOCKS_COUNTED = sys.getallocatedblocks() > 0 and not sysconfig.get_config_var("Py_GIL_DISABLED")

WARM_UP = 20
ROUNDS = int(os.environ.get("SWAPPING_LEAK_ROUNDS", "400"))
# Allocated blocks may differ by a few between two readings taken the same way:
# the collector's own generation lists and the interpreter's caches settle in
# steps. A leak per call would differ by ROUNDS or more.
BLOCK_NOISE = 8


class Leak(AssertionError):
    pass


def _readings(watched):
    # Collected first: garbage from earlier work (a traceback's frames, say)
    # would otherwise still hold references when the first reading is taken.
    gc.collect()
    refs = [sys.getrefcount(o) for o in watched]
    blocks = sys.getallocatedblocks() if BLOCKS_COUNTED else 0
    return refs, blocks


def _measure(action, objects, rounds, warm_up):
    for _ in range(warm_up):
        action()
    refs0, blocks0 = _readings(objects)
    for _ in range(rounds):
        action()
    refs1, blocks1 = _readings(objects)
    return [after - before for before, after in zip(refs0, refs1)], blocks1 - blocks0


_overhead = []


def overhead():
    """The blocks the measurement itself holds at its second reading (its first
    reading's lists and numbers): measured once, around an action that does nothing."""
    if not _overhead:
        _overhead.append(_measure(lambda: None, [], ROUNDS, WARM_UP)[1])
    return _overhead[0]


def measure(action, watched, rounds=ROUNDS, warm_up=WARM_UP):
    """Runs `action` warm_up + rounds times; returns ({name: reference delta},
    blocks delta less the measurement's own)."""
    base = overhead()
    names = list(watched)
    deltas, blocks = _measure(action, [watched[n] for n in names], rounds, warm_up)
    return dict(zip(names, deltas)), blocks - base


def check(action, watched, rounds=ROUNDS, warm_up=WARM_UP, block_noise=BLOCK_NOISE):
    """Raises Leak when a watched object's reference count moved or the allocated
    blocks moved beyond the noise. Returns the measured (deltas, blocks)."""
    deltas, blocks = measure(action, watched, rounds, warm_up)
    moved = {n: d for n, d in deltas.items() if d}
    if moved or abs(blocks) > block_noise:
        raise Leak("after %d calls: reference counts moved %r, allocated blocks moved %+d"
                   % (rounds, moved, blocks))
    return deltas, blocks


def raising(call, expected=BaseException):
    """An action that makes `call()` and requires it to raise `expected`; the
    exception (and its traceback) is dropped before the action returns."""

    def action():
        try:
            call()
        except expected:
            return
        raise AssertionError("%r did not raise %r" % (call, expected))

    return action
