"""Outputs that appear whole or not at all."""

import contextlib
import os
import tempfile
from pathlib import Path

from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.io.names import full_suffix


def _umask():
    # Read where the system shows it: setting it, even back at once, would give every permission to the files
    # that other threads (a Dask worker's other series) create meanwhile.
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError, IndexError):
        pass
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _prefix(final):
    return f".{final.name}."


# (the bit that lets a class of users read a file, all of that class's bits): group, others.
_CLASSES = ((0o040, 0o070), (0o004, 0o007))


def output_mode(sources=()):
    """The permissions of a new output: those of any new file, less every access of the users (group, others) who
    may not read one of the files it is made from."""
    mode = 0o666 & ~_umask()
    for source in sources:
        source_mode = os.stat(source).st_mode
        for read, access in _CLASSES:
            if not source_mode & read:
                mode &= ~access
    return mode


def remove_leftovers(final):
    """Removes the temporary files staged for final that a process killed while writing it left behind."""
    final = Path(final)
    prefix, suffix = _prefix(final), full_suffix(final)
    with contextlib.suppress(OSError):
        for path in final.parent.iterdir():
            if path.name.startswith(prefix) and path.name.endswith(suffix):
                path.unlink(missing_ok=True)


@contextlib.contextmanager
def writing(label, path):
    """Names the output in an error while writing it, which otherwise names no file ("[Errno 28] No space left on
    device") or only its temporary file.

    Raises
    ------
    Failure
        For an OSError inside the block that names no file or a temporary file of path, naming label and path
        and giving the system's reason; an error naming another file (a source) passes unchanged.
    """
    try:
        yield
    except OSError as error:
        if error.filename is not None and not Path(error.filename).name.startswith(_prefix(Path(path))):
            raise
        raise Failure(f"cannot write {label} {path}: {error.strerror or error}") from error


class StagedOutputs:
    """Writes each output to a temporary file in its own folder, then moves them all into place at once.

    As a context manager: leaving by an exception removes every temporary file, and any output that
    commit() had already moved into place, so a failure leaves nothing behind.

    Parameters
    ----------
    force : bool
        Replace existing outputs; without it an output that exists when it is moved into place is refused.
    sources : sequence of path-like
        The files every output is made from: no one who may not read one of them may read an output.
    """

    def __init__(self, force, sources=()):
        self.force = force
        self.sources = tuple(sources)
        self._mode = None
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

    def stage(self, final, copy_of=()):
        """A temporary path to write the output final to; copy_of names the file (or files) whose content it will
        hold, and whose permissions it gets no more than."""
        final = Path(final)
        # Writers pick the format from the name, so the temporary file keeps the whole extension.
        handle, name = tempfile.mkstemp(dir=final.parent, prefix=_prefix(final), suffix=full_suffix(final))
        temporary = Path(name)
        self._staged.append((temporary, final))
        os.close(handle)
        # mkstemp makes the file private; the output gets the permissions of any new file, within its sources', and
        # a copy at most its original's.
        if self._mode is None:
            self._mode = output_mode(self.sources)
        mode = self._mode
        for original in [copy_of] if isinstance(copy_of, (str, os.PathLike)) else copy_of:
            mode &= os.stat(original).st_mode
        os.chmod(temporary, mode)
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
            if os.path.lexists(final):
                raise UsageError(f"{final} already exists; give --force to replace it") from None
            os.replace(temporary, final)
            return
        temporary.unlink()
