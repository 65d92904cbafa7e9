"""An output that appears at its destination only once it is complete.

The output is written into a hidden temporary directory beside the destination (the
same file system, so the final move is a rename) and moved into place by `commit`.
Leaving the `with` block removes the temporary directory, with whatever a failed or
interrupted run left in it.
"""
import os
import shutil
import tempfile


class StagedOutput:
    def __init__(self, destination, overwrite):
        self.destination = os.path.abspath(destination)
        self.overwrite = overwrite
        parent, name = os.path.split(self.destination)
        self.directory = tempfile.mkdtemp(prefix=".%s.partial-" % name, dir=parent)
        # Where the output is written before it is moved into place.
        self.path = os.path.join(self.directory, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        shutil.rmtree(self.directory, ignore_errors=True)

    def commit(self):
        """Moves the finished output to the destination, replacing what was there only
        when overwriting was asked for."""
        destination = self.destination
        if not os.path.lexists(destination):
            os.rename(self.path, destination)
            return
        if not self.overwrite:
            raise FileExistsError("%s appeared while the output was being written" % destination)
        if os.path.isfile(self.path) and not os.path.isdir(destination):
            os.replace(self.path, destination)
            return
        # A directory cannot be renamed over another one: the old output steps aside
        # into the temporary directory first and is removed with it.
        old = os.path.join(self.directory, ".replaced")
        os.rename(destination, old)
        try:
            os.rename(self.path, destination)
        except BaseException:
            os.rename(old, destination)
            raise
