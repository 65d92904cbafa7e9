"""The free-threaded CPython 3.13 (3.13.5 here) frees a list's item array twice
when `PyList_New(n)`, n > 0, cannot allocate that array; the process then spins
at 100% CPU in mimalloc when it exits.

    python cpython_list_double_free.py [SECONDS]

In the free-threaded build, `PyList_New` takes the list object (from its free list
or the allocator) and then allocates the item array; when that fails it drops the
object before setting `ob_item` and the size (listobject.c, `PyList_New`,
`Py_GIL_DISABLED` branch), so `list_dealloc` releases the stale items and array of
the list the object last was. The heap's free list then holds a block twice, and
at finalisation `_PyThreadState_ClearMimallocHeaps` -> `mi_heap_collect_ex` walks
it for ever (with PYTHONMALLOC=mimalloc_debug the stale items crash at once). The
default build sets `ob_item` to the failed calloc's NULL first and is not affected.

Here `[a]` builds a one-item list while every allocation fails; the list object
comes from the free list, so only the array is asked for. Nothing of this project
is involved. Runs the case in a fresh interpreter, killed after SECONDS (default
10); exit status 1 when it hung or crashed, 0 when it ended.
"""
import subprocess
import sys

CASE = """
import _testcapi

def build(a):
    _testcapi.set_nomemory(0, 0)
    try:
        return [a]
    finally:
        _testcapi.remove_mem_hooks()

for _ in range(3):
    spare = [object(), object()]
    del spare  # a list object for the free list, whose array is then freed
    try:
        build(1)
    except MemoryError:
        pass
print("the failed lists were dropped; exiting")
"""


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    print("CPython %s%s" % (sys.version.split()[0],
                            " (free-threaded)" if "free-threading" in sys.version else ""))
    try:
        proc = subprocess.run([sys.executable, "-c", CASE], capture_output=True, text=True,
                              timeout=seconds)
    except subprocess.TimeoutExpired as e:
        said = (e.stdout or b"").decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        print("%sHANGS at exit (killed after %g s)" % (said, seconds))
        return 1
    print(proc.stdout, end="")
    if proc.returncode != 0:
        print("exit status %d" % proc.returncode)
        return 1
    print("ends")
    return 0


if __name__ == "__main__":
    sys.exit(main())
