"""What a worker of a cluster not started by `vorlane-mask` must have before a run: the
masking module, the command's own version of the distribution, the input files readable
and the output's directory writable.

`probe` runs on the workers, which may lack this package altogether: it is sent to them
by value, so this module imports nothing but the standard library (and, on CPython 3.7,
the importlib_metadata backport where it is installed).
"""
import importlib
import tempfile


def _installed_version(distribution):
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # CPython 3.7
        try:
            from importlib_metadata import PackageNotFoundError, version
        except ImportError:
            return None
    try:
        return version(distribution)
    except PackageNotFoundError:
        return None


def _reason(exc):
    return exc.strerror or type(exc).__name__


def probe(module, distribution, inputs, output_directory):
    """What this process lacks to run the masking tasks, as a dict of plain values:
    `imports` None or why `module` does not import, `version` the installed version of
    `distribution` (None if unknown), `unreadable` [(path, why)] of the `inputs` that
    cannot be opened, `output` None or why no file can be made in
    `output_directory`."""
    found = {"imports": None, "version": _installed_version(distribution),
             "unreadable": [], "output": None}
    try:
        importlib.import_module(module)
    except Exception as exc:  # any failure to import is the finding, not an error here
        found["imports"] = "%s: %s" % (type(exc).__name__, " ".join(str(exc).split()))
    for path in inputs:
        try:
            with open(path, "rb"):
                pass
        except OSError as exc:
            found["unreadable"].append((path, _reason(exc)))
    try:
        # A file with no name where the kernel allows it: nothing is left behind, and the
        # error is the one writing there would meet (a read-only mount, a missing
        # directory, permissions that os.access cannot judge over NFS).
        with tempfile.TemporaryFile(dir=output_directory):
            pass
    except OSError as exc:
        found["output"] = _reason(exc)
    return found
