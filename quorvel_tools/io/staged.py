"""Outputs that appear whole or not at all."""

import os
import tempfile
from pathlib import Path

from quorvel_tools.errors import UsageError


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _suffix(path):
    # Writers pick the format from the name, so the temporary file keeps the whole extension.
    return ".nii.gz" if path.name.endswith(".nii.gz") else path.suffix


class StagedOutputs:
    """Writes each output to a temporary file in its own folder, then moves them all into place at once.

    As a context manager: leaving by an exception removes every temporary file, and any output that
    commit() had already moved into place, so a failure leaves nothing behind.
    """

    def __init__(self, force):
        self.force = force
        self._staged = []
        self._placed = []

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, traceback):
        if exc_type is not None:
            for temporary, _ in self._staged:
                temporary.unlink(missing_ok=True)
            for final in self._placed:
                final.unlink(missing_ok=True)
        return False

    def stage(self, final):
        """A temporary path to write the output final to."""
        final = Path(final)
        handle, name = tempfile.mkstemp(dir=final.parent, prefix=f".{final.name}.", suffix=_suffix(final))
        os.close(handle)
        temporary = Path(name)
        self._staged.append((temporary, final))
        # mkstemp makes the file private; the output gets the permissions of any new file.
        os.chmod(temporary, 0o666 & ~_umask())
        return temporary

    def commit(self):
        for temporary, final in self._staged:
            if self.force:
                os.replace(temporary, final)
            else:
                self._place_new(temporary, final)
            self._placed.append(final)
        self._staged.clear()

    @staticmethod
    def _place_new(temporary, final):
        # A hard link never replaces a file, even one that appeared while the output was being computed.
        try:
            os.link(temporary, final)
        except FileExistsError:
            raise UsageError(f"{final} already exists; give --force to replace it") from None
        except OSError:
            # Some file systems have no hard links: fall back to a check, then a rename.
            if final.exists():
                raise UsageError(f"{final} already exists; give --force to replace it") from None
            os.replace(temporary, final)
            return
        temporary.unlink()
