"""Directories of one run of `vorlane-mask` that a later run can tell apart from
anything else and remove once their run is gone.

Such a directory holds a marker file naming the command and what the directory is for.
While its run lives the marker is locked (``flock``, which the kernel releases however
the process ends), and it takes its name only once locked, so that no other run sees
it unlocked while it is in use. A later run finds the directories of earlier runs by
their name prefix, and takes as left behind only a real directory (not a link) of the
same user whose marker is a plain file saying so and whose lock it can take; it keeps
that lock until it has removed them.
"""
import json
import os
import shutil
import socket
import stat
import tempfile

try:
    import fcntl
except ImportError:  # Windows: directories left behind are named, never removed
    fcntl = None

MARKER = ".vorlane-mask-staging"
WRITER = "vorlane-mask"


def _lock(fd):
    """Takes the lock of `fd` without waiting; False when another process holds it."""
    if fcntl is None:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        return False
    return True


def _is_plain(st, mode):
    owned = not hasattr(os, "getuid") or st.st_uid == os.getuid()
    return owned and stat.S_IFMT(st.st_mode) == mode


def _marker_says(fd, kind):
    try:
        with os.fdopen(os.dup(fd), "rb") as f:
            text = f.read(1 << 16)
        said = json.loads(text.decode("utf-8"))
    except (OSError, ValueError):
        return False
    return isinstance(said, dict) and said.get("written_by") == WRITER and said.get(
        "kind", kind) == kind


class LockedDirectory:
    """A new directory `path` in `parent` named `prefix` and a random suffix, its
    marker locked until `close`, which removes the directory with what is in it."""

    def __init__(self, parent, prefix, kind):
        self.path = tempfile.mkdtemp(prefix=prefix, dir=parent)
        marker = os.path.join(self.path, MARKER)
        try:
            self._marker = open(marker + ".new", "w")
            _lock(self._marker.fileno())
            json.dump({"written_by": WRITER, "kind": kind, "pid": os.getpid(),
                       "host": socket.gethostname()}, self._marker)
            self._marker.flush()
            os.rename(marker + ".new", marker)
        except BaseException:
            shutil.rmtree(self.path, ignore_errors=True)
            raise

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)
        self._marker.close()


class Left:
    """A directory an earlier run left behind, locked by this run until `release`."""

    def __init__(self, path, fd):
        self.path = path
        self._fd = fd

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)
        self.release()

    def release(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


def left_behind(parent, prefix, kind):
    """(left, busy): the directories named `prefix`... in `parent` that earlier runs
    left, as `Left` (locked now), and those whose run may still be going. Nothing
    on disk is changed."""
    left, busy = [], []
    try:
        names = sorted(n for n in os.listdir(parent) if n.startswith(prefix))
    except OSError:
        return left, busy
    for name in names:
        path = os.path.join(parent, name)
        try:
            if not _is_plain(os.lstat(path), stat.S_IFDIR):
                continue
            fd = os.open(os.path.join(path, MARKER),
                         os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0))
        except OSError:
            continue  # no marker (or a link in its place): not one of ours
        ours = _is_plain(os.fstat(fd), stat.S_IFREG) and _marker_says(fd, kind)
        if ours and _lock(fd):
            left.append(Left(path, fd))
            continue
        os.close(fd)
        if ours:
            busy.append(path)
    return left, busy
