"""The free-threaded CPython 3.13 (3.13.5 here) crashes when a standard library
module that failed to load for want of memory is loaded again.

    python cpython_retry_crash.py [MODULE...]

For each module (default: array, _pickle), in a fresh interpreter, the two calls of
the import system for an extension module (create, then execute) are made again and
again, with only the n-th allocation failing (`_testcapi.set_nomemory(n, n + 1)`),
for n from 0 to 600. A failed insertion into a dictionary leaves it inconsistent,
and a later insertion or the next collection reads a bad entry: the process ends
with SIGSEGV. CPython 3.13.0 with the GIL does the same; 3.11, 3.12 and, by the
tests of this project, 3.13.1 and later with the GIL are not affected.

Nothing of this project is involved. Prints one line per module; exit status 1
when some module crashed the interpreter, 0 when none did.
"""
import signal
import subprocess
import sys

RETRIES = """
import sys, _imp, _testcapi, importlib.util, gc
spec = importlib.util.find_spec({name!r})
gc.disable()
for n in range(601):
    sys.modules.pop({name!r}, None)
    gc.collect()
    _testcapi.set_nomemory(n, n + 1)
    try:
        _imp.exec_dynamic(_imp.create_dynamic(spec))
    except Exception:
        pass
    finally:
        _testcapi.remove_mem_hooks()
"""


def main():
    names = sys.argv[1:] or ["array", "_pickle"]
    print("CPython %s%s" % (sys.version.split()[0],
                            " (free-threaded)" if "free-threading" in sys.version else ""))
    crashed = False
    for name in names:
        status = subprocess.run([sys.executable, "-c", RETRIES.format(name=name)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                timeout=600).returncode
        died = status < 0 and -status in (signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS)
        crashed |= died
        print("%s loaded again after each failed allocation: %s" % (
            name, "CRASHES (%s)" % signal.Signals(-status).name if died else "exit status %d" % status))
    return 1 if crashed else 0


if __name__ == "__main__":
    sys.exit(main())
