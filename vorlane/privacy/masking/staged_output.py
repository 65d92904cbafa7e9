"""An output that appears at its destination only once it is complete, and replaces
only what this command wrote.

The output is written into a hidden staging directory beside the destination (the same
file system, so the final move is a rename) and moved into place by `commit`. Leaving
the `with` block removes the staging directory, with whatever a failed or interrupted
run left in it.

A staging directory is recognisable as ours by its name (``.NAME.partial-*``) and the
marker file it holds; while its run lives, the marker is locked (``flock``, which the
kernel releases however the process ends). A later run on the same destination removes
the staging directories whose lock it can take: their runs are gone.

A directory output (Parquet) holds a manifest naming every file the command wrote into
it. `replaceable` accepts a file, or a directory holding that manifest and only the
files it names; anything else is the user's and is never replaced.
"""
import json
import os
import shutil
import socket
import tempfile

try:
    import fcntl
except ImportError:  # Windows: stale staging directories are named, never removed
    fcntl = None

# The staging directory's marker, and the manifest of a directory output. Both are
# hidden: Parquet readers skip names starting with "." or "_".
STAGE_MARKER = ".vorlane-mask-staging"
MANIFEST = ".vorlane-mask.json"
# Where a replaced output waits while its successor is moved into place.
REPLACED = ".replaced"
WRITER = "vorlane-mask"


class NotReplaceable(Exception):
    """The destination holds something this command did not write."""


def _stage_prefix(destination):
    return ".%s.partial-" % os.path.basename(destination)


def replaceable(destination):
    """Raises NotReplaceable, saying why, unless `destination` is absent, a file, or a
    directory holding only what an earlier run wrote into it."""
    if not os.path.lexists(destination):
        return
    if os.path.islink(destination):
        raise NotReplaceable("it is a symbolic link")
    if not os.path.isdir(destination):
        return
    try:
        with open(os.path.join(destination, MANIFEST)) as f:
            manifest = json.load(f)
        written = set(manifest["files"]) if manifest.get("written_by") == WRITER else None
    except (OSError, ValueError, KeyError, TypeError):
        written = None
    if written is None:
        raise NotReplaceable("it is a directory that %s did not write (it holds no %s)"
                             % (WRITER, MANIFEST))
    others = sorted(name for name in os.listdir(destination)
                    if name != MANIFEST and (name not in written or os.path.islink(
                        os.path.join(destination, name)) or not os.path.isfile(
                        os.path.join(destination, name))))
    if others:
        raise NotReplaceable("it holds files that %s did not write (%s)"
                             % (WRITER, ", ".join(others[:3]) + (", ..." if len(others) > 3 else "")))


def write_manifest(directory):
    """Names every file now in `directory` as written by this command."""
    files = sorted(name for name in os.listdir(directory) if name != MANIFEST)
    with open(os.path.join(directory, MANIFEST), "w") as f:
        json.dump({"written_by": WRITER, "files": files}, f, indent=1)


def _lock(marker_file):
    """Takes the marker's lock without waiting; False when another process holds it."""
    if fcntl is None:
        return False
    try:
        fcntl.flock(marker_file.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        return False
    return True


def clear_stale(destination):
    """Removes the staging directories of earlier runs on `destination` that ended
    without cleaning up (killed, or the machine stopped); returns (removed, kept): the
    paths removed, and those of ours that may still belong to a running process.

    An output that was stepping aside for its successor when its run ended is put back
    first, when nothing has taken its place since."""
    parent, name = os.path.split(os.path.abspath(destination))
    prefix = _stage_prefix(destination)
    removed, kept = [], []
    try:
        candidates = sorted(n for n in os.listdir(parent) if n.startswith(prefix))
    except OSError:
        return removed, kept
    for candidate in candidates:
        stage = os.path.join(parent, candidate)
        marker = os.path.join(stage, STAGE_MARKER)
        if os.path.islink(stage) or not os.path.isdir(stage) or not os.path.isfile(marker):
            continue  # not one of ours
        with open(marker, "a+") as f:
            if not _lock(f):
                kept.append(stage)
                continue
            old = os.path.join(stage, REPLACED)
            if os.path.lexists(old) and not os.path.lexists(destination):
                os.rename(old, destination)
            shutil.rmtree(stage, ignore_errors=True)
        removed.append(stage)
    return removed, kept


class StagedOutput:
    def __init__(self, destination, overwrite):
        self.destination = os.path.abspath(destination)
        self.overwrite = overwrite
        parent, name = os.path.split(self.destination)
        self.directory = tempfile.mkdtemp(prefix=_stage_prefix(self.destination), dir=parent)
        # Held open, and locked, for as long as this run lives; it takes its name only
        # once locked, so that no other run sees it unlocked.
        marker = os.path.join(self.directory, STAGE_MARKER)
        self._marker = open(marker + ".new", "w")
        _lock(self._marker)
        json.dump({"written_by": WRITER, "pid": os.getpid(), "host": socket.gethostname()},
                  self._marker)
        self._marker.flush()
        os.rename(marker + ".new", marker)
        # Where the output is written before it is moved into place.
        self.path = os.path.join(self.directory, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def close(self):
        shutil.rmtree(self.directory, ignore_errors=True)
        self._marker.close()

    def commit(self):
        """Moves the finished output to the destination, replacing what was there only
        when overwriting was asked for and an earlier run wrote it."""
        destination = self.destination
        if os.path.isdir(self.path):
            write_manifest(self.path)
        if not os.path.lexists(destination):
            os.rename(self.path, destination)
            return
        if not self.overwrite:
            raise FileExistsError("%s appeared while the output was being written" % destination)
        # Checked again: the destination may have changed since the run began.
        replaceable(destination)
        if os.path.isfile(self.path) and not os.path.isdir(destination):
            os.replace(self.path, destination)
            return
        # A directory cannot be renamed over another one: the old output steps aside
        # into the staging directory first and is removed with it.
        old = os.path.join(self.directory, REPLACED)
        os.rename(destination, old)
        try:
            os.rename(self.path, destination)
        except BaseException:
            os.rename(old, destination)
            raise
