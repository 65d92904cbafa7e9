"""An output that appears at its destination only once it is complete, and replaces
only what this command wrote.

The output is written into a hidden staging directory beside the destination (the same
file system, so the final move is a rename) and moved into place by `commit`. Leaving
the `with` block removes the staging directory, with whatever a failed or interrupted
run left in it.

A staging directory is a `LockedDirectory` named ``.NAME.partial-*``. A later run on
the same destination removes those whose runs are gone (`left_behind`), but only one
that holds nothing but what a run puts there: the marker, the parts of a CSV file,
the output being written, and the earlier output that steps aside for it. Anything
else is left alone and named.

A directory output (Parquet) holds a manifest naming every file the command wrote into
it. `replaceable` accepts a plain file, or a directory holding a valid manifest and
only the files it names; anything else is the user's and is never replaced. Nothing is
moved or removed while judging: the callers check everything first, then act.
"""
import json
import os
import re
import stat

from vorlane.privacy.masking import locked_directory

MANIFEST = ".vorlane-mask.json"
MANIFEST_VERSION = 1
# Where a replaced output waits while its successor is moved into place.
REPLACED = ".replaced"
# The parts of a CSV output, written side by side and joined at the end.
PARTS = ".parts"
# A file still being written under a hidden name (`pipeline.written_whole`).
PARTIAL_SUFFIX = ".partial"
WRITER = locked_directory.WRITER
STAGE = "staging"


class NotReplaceable(Exception):
    """The destination holds something this command did not write."""


def _stage_prefix(destination):
    return ".%s.partial-" % os.path.basename(destination)


def _mode(path):
    """The file type of `path` itself (a link is a link), or None when absent."""
    try:
        return stat.S_IFMT(os.lstat(path).st_mode)
    except OSError:
        return None


def _inside(path, directory):
    return path == directory or path.startswith(directory.rstrip(os.sep) + os.sep)


def _plain_file_name(name):
    return (isinstance(name, str) and name not in ("", ".", "..", MANIFEST)
            and "/" not in name and os.sep not in name and "\0" not in name
            and not (os.altsep and os.altsep in name))


def manifest_files(directory):
    """The names the manifest of `directory` lists, once it is known to be one this
    command writes; raises NotReplaceable naming the manifest otherwise."""
    path = os.path.join(directory, MANIFEST)
    if _mode(path) is None:
        raise NotReplaceable("it is a directory that %s did not write (it holds no %s)"
                             % (WRITER, MANIFEST))
    problem = None
    if _mode(path) != stat.S_IFREG:
        problem = "it is not a plain file"
    else:
        try:
            with open(path, "rb") as f:
                manifest = json.loads(f.read(1 << 24).decode("utf-8"))
        except (OSError, ValueError) as exc:
            manifest, problem = None, "it cannot be read (%s)" % exc
    if problem is None:
        problem = _manifest_problem(manifest)
    if problem is not None:
        raise NotReplaceable("its manifest %s is not one %s wrote: %s" % (path, WRITER, problem))
    return manifest["files"]


def _manifest_problem(manifest):
    if not isinstance(manifest, dict):
        return "it is not a JSON object"
    if manifest.get("written_by") != WRITER:
        return "its written_by is not %r" % WRITER
    # Manifests of the first release carry no version.
    version = manifest.get("version", MANIFEST_VERSION)
    if type(version) is not int or version != MANIFEST_VERSION:
        return "its version is %r, not %d" % (version, MANIFEST_VERSION)
    files = manifest.get("files")
    if not isinstance(files, list):
        return "its files are not a list of names"
    bad = [name for name in files if not _plain_file_name(name)]
    if bad:
        return "%r is not a file name within the directory" % (bad[0],)
    if len(set(files)) != len(files):
        return "it names %r twice" % next(n for n in files if files.count(n) > 1)
    return None


def _foreign_entries(directory):
    """The names in `directory` that are neither its manifest nor plain files the
    manifest names; raises NotReplaceable where the manifest is not one of ours."""
    written = set(manifest_files(directory))
    return sorted(name for name in os.listdir(directory) if name != MANIFEST and (
        name not in written or _mode(os.path.join(directory, name)) != stat.S_IFREG))


def replaceable(destination):
    """Raises NotReplaceable, saying why, unless `destination` is absent, a plain file,
    or a directory holding only what an earlier run wrote into it. The working
    directory and the directories above it are never replaceable, however named."""
    destination = os.path.abspath(destination)  # "link/" is the link itself
    mode = _mode(destination)
    if mode is None:
        return
    if mode == stat.S_IFLNK:
        raise NotReplaceable("it is a symbolic link")
    here = os.path.realpath(os.getcwd())
    real = os.path.realpath(destination)
    if _inside(here, real):
        raise NotReplaceable("it is the working directory" if here == real
                             else "it holds the working directory %s" % here)
    if mode == stat.S_IFREG:
        return
    if mode != stat.S_IFDIR:
        raise NotReplaceable("it is neither a file nor a directory")
    others = _foreign_entries(destination)
    if others:
        raise NotReplaceable("it holds files that %s did not write (%s)"
                             % (WRITER, ", ".join(others[:3]) + (", ..." if len(others) > 3 else "")))


def write_manifest(directory):
    """Names every file now in `directory` as written by this command."""
    files = sorted(name for name in os.listdir(directory) if name != MANIFEST)
    with open(os.path.join(directory, MANIFEST), "w") as f:
        json.dump({"written_by": WRITER, "version": MANIFEST_VERSION, "files": files}, f,
                  indent=1)


def is_csv_part(name):
    """Whether `name` is a whole part of a CSV output, in the parts' directory."""
    return re.fullmatch(r"\d+\.part", name) is not None


def _is_partial_part(name):
    return re.fullmatch(r"\.\d+\.part\.[0-9a-f]+" + re.escape(PARTIAL_SUFFIX), name) is not None


def _stage_problem(stage, name):
    """Why the staging directory `stage` of output `name` holds something a run of
    this command does not put there, or None."""
    allowed = {locked_directory.MARKER, locked_directory.MARKER + ".new", REPLACED, PARTS, name}
    for entry in sorted(os.listdir(stage)):
        path = os.path.join(stage, entry)
        mode = _mode(path)
        if entry not in allowed:
            return "%s is not ours" % entry
        if entry == PARTS:
            if mode != stat.S_IFDIR:
                return "%s is not a directory" % entry
            for part in os.listdir(path):
                if not (is_csv_part(part) or _is_partial_part(part)) or _mode(
                        os.path.join(path, part)) != stat.S_IFREG:
                    return "%s is not a part of a CSV output" % os.path.join(entry, part)
        elif entry == REPLACED and mode == stat.S_IFDIR:
            try:
                others = _foreign_entries(path)
            except NotReplaceable as exc:
                return "%s: %s" % (entry, exc)
            if others:
                return "%s holds %s" % (entry, others[0])
        elif entry == name and mode == stat.S_IFDIR:
            inside = [n for n in os.listdir(path) if _mode(os.path.join(path, n)) != stat.S_IFREG]
            if inside:
                return "%s holds %s, which is not a file" % (entry, inside[0])
        elif mode != stat.S_IFREG:
            return "%s is not a plain file" % entry
    return None


class LeftStages:
    """The staging directories that earlier runs on one destination left: `removable`
    (locked by this run, holding only what a run writes), `busy` (their runs may still
    be going) and `foreign` ((path, why) of those holding anything else, left alone).
    `restored` is the earlier output that `remove` puts back at the destination."""

    def __init__(self, destination):
        self.destination = os.path.abspath(destination)
        parent, name = os.path.split(self.destination)
        left, self.busy = locked_directory.left_behind(parent, _stage_prefix(name), STAGE)
        self.removable, self.foreign = [], []
        for stage in left:
            try:
                problem = _stage_problem(stage.path, name)
            except OSError as exc:
                problem = "it cannot be read (%s)" % (exc.strerror or exc)
            if problem is None:
                self.removable.append(stage)
            else:
                self.foreign.append((stage.path, problem))
                stage.release()
        self.restored = None
        if _mode(self.destination) is None:
            self.restored = next((os.path.join(s.path, REPLACED) for s in self.removable
                                  if _mode(os.path.join(s.path, REPLACED)) is not None), None)

    def remove(self):
        """Puts the earlier output back, then removes the removable directories; the
        paths removed."""
        if self.restored is not None and _mode(self.destination) is None:
            os.rename(self.restored, self.destination)
        removed = []
        for stage in self.removable:
            stage.remove()
            removed.append(stage.path)
        return removed

    def release(self):
        for stage in self.removable:
            stage.release()


class StagedOutput:
    def __init__(self, destination, overwrite):
        self.destination = os.path.abspath(destination)
        self.overwrite = overwrite
        parent, name = os.path.split(self.destination)
        self._stage = locked_directory.LockedDirectory(parent, _stage_prefix(name), STAGE)
        self.directory = self._stage.path
        # Where the output is written before it is moved into place.
        self.path = os.path.join(self.directory, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def close(self):
        self._stage.close()

    def commit(self):
        """Moves the finished output to the destination, replacing what was there only
        when overwriting was asked for and an earlier run wrote it."""
        destination = self.destination
        if os.path.isdir(self.path):
            write_manifest(self.path)
        if _mode(destination) is None:
            os.rename(self.path, destination)
            return
        if not self.overwrite:
            raise FileExistsError("%s appeared while the output was being written" % destination)
        # Checked again: the destination may have changed since the run began.
        replaceable(destination)
        if os.path.isfile(self.path) and _mode(destination) == stat.S_IFREG:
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
