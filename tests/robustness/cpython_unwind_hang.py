"""CPython 3.12 and 3.13 loop for ever when memory runs out while an exception is
handed to a handler that needs the offset of the instruction that raised.

    python cpython_unwind_hang.py [SECONDS]

Handlers of `except` bodies, `with` blocks and `finally` clauses are given that
offset as an int (ceval.c, `exception_unwind`, 3.13: `PyLong_FromLong(frame_lasti)`).
Offsets up to 256 are cached small ints; a larger one is allocated, and when that
allocation fails the interpreter goes back to `exception_unwind` for the same
instruction, finds the same handler and fails again, at 100% CPU, with no way out.
(3.14 hands the offset over as a tagged int, which allocates nothing.)

Nothing of this project is involved. Each case runs in a fresh interpreter, with
the allocations from some point on failing (`_testcapi.set_nomemory(n, 0)`), and
is killed after SECONDS (default 5):

- `long function`: a MemoryError raised inside an `except` body past offset 256
  hangs; the same body at a small offset ends in MemoryError, as it should.
- `warning`: `warnings.warn(..., RuntimeWarning)` from C, with failures from the
  n-th allocation on. It runs warnings.py and linecache.py, whose handlers sit
  past offset 256: for some n it hangs. This is the warning a free-threaded build
  gives when an extension module that does not declare `Py_mod_gil` is loaded
  (`_PyImport_CheckGILForModule`), so an import fault sweep on a free-threaded
  build hangs at those n whatever the module does; the default build gives no
  warning there, and its sweep ends.

Prints one line per case; exit status 1 when some case hung (the interpreter has
the fault), 0 when none did.
"""
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

LONG_FUNCTION = """
import _testcapi
source = "def f():\\n" + "".join("    x = %d\\n" % i for i in range({padding})) + '''
    try:
        raise KeyError
    except KeyError:
        _testcapi.set_nomemory(0, 0)
        raise ValueError
'''
namespace = {{"_testcapi": _testcapi}}
exec(source, namespace)
try:
    namespace["f"]()
except MemoryError:
    pass
finally:
    _testcapi.remove_mem_hooks()
"""

WARNING = """
import sys, _testcapi, _warnings
sys._getframe()
_testcapi.set_nomemory({n}, 0)
try:
    _warnings.warn("The global interpreter lock (GIL) has been enabled", RuntimeWarning)
except MemoryError:
    pass
finally:
    _testcapi.remove_mem_hooks()
"""

WARNING_NS = range(0, 301, 10)


def ends(code, seconds):
    """Whether `code` ends in a fresh interpreter within `seconds`."""
    try:
        subprocess.run([sys.executable, "-c", code], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=seconds)
        return True
    except subprocess.TimeoutExpired:
        return False


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    print("CPython %s%s" % (sys.version.split()[0],
                            " (free-threaded)" if "free-threading" in sys.version else ""))
    hung = False
    for padding, label in ((3, "at a small offset"), (200, "past offset 256")):
        ok = ends(LONG_FUNCTION.format(padding=padding), seconds)
        hung |= not ok
        print("long function, MemoryError in an except body %s: %s"
              % (label, "ends" if ok else "HANGS (killed after %g s)" % seconds))
    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda n: ends(WARNING.format(n=n), seconds), WARNING_NS))
    stuck = [n for n, ok in zip(WARNING_NS, results) if not ok]
    hung |= bool(stuck)
    print("warning from C, allocations failing from the n-th on, n in 0..300 by 10: %s"
          % ("HANGS at n = %s" % ", ".join(map(str, stuck)) if stuck else "ends for every n"))
    return 1 if hung else 0


if __name__ == "__main__":
    sys.exit(main())
