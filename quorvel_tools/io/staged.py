"""Outputs that appear whole or not at all."""

import contextlib
import os
import re
import shutil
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


# mkstemp's random part.
_RANDOM = re.compile(r"[a-z0-9_]{8}")


def _stages_one_of(name, finals):
    """Whether name is that of a temporary file staged for an output named in finals ({suffix: {name, …}}): the
    output's name between a dot and mkstemp's random part, then its suffix. Costs a few string operations per
    suffix, whatever the number of outputs, so that a folder of thousands is read in time linear in its size."""
    if not name.startswith("."):
        return False
    for suffix, names in finals.items():
        if name.endswith(suffix):
            stem = name[1 : len(name) - len(suffix)]
            if stem[-9:-8] == "." and stem[:-9] in names and _RANDOM.fullmatch(stem[-8:]):
                return True
    return False


def remove_leftovers(finals, work_dir=None):
    """Removes the temporary files staged for the outputs finals, beside them and in work_dir, that a process
    killed while writing them left behind; no other file, whatever its name. Each folder is read once.

    Parameters
    ----------
    finals : iterable of path-like
        Outputs about to be written.
    work_dir : path-like, optional
        The folder outputs are staged in before they are moved beside them, if any.
    """
    named = {}
    for final in finals:
        final = final if isinstance(final, Path) else Path(final)
        for folder in (final.parent, work_dir):
            if folder is not None:
                named.setdefault(Path(folder), {}).setdefault(full_suffix(final), set()).add(final.name)
    for folder, finals_there in named.items():
        with contextlib.suppress(OSError), os.scandir(folder) as entries:
            for entry in entries:
                if _stages_one_of(entry.name, finals_there) and entry.is_file(follow_symlinks=False):
                    with contextlib.suppress(OSError):
                        os.unlink(entry.path)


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
    """Writes each output to a temporary file in its own folder (or a work folder), then moves them all into place
    at once.

    As a context manager: leaving by an exception removes every temporary file, and any output that
    commit() had already moved into place, so a failure leaves nothing behind.

    Parameters
    ----------
    force : bool
        Replace existing outputs; without it an output that exists when it is moved into place is refused.
    sources : sequence of path-like
        The files every output is made from: no one who may not read one of them may read an output.
    work_dir : path-like, optional
        Where the temporary files are written. On another file system than an output, each is copied to a
        temporary file beside the output first, so that the output still appears by a rename, whole.
    """

    def __init__(self, force, sources=(), work_dir=None):
        self.force = force
        self.sources = tuple(sources)
        self.work_dir = None if work_dir is None else Path(work_dir)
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
        folder = final.parent if self.work_dir is None else self.work_dir
        # Writers pick the format from the name, so the temporary file keeps the whole extension.
        handle, name = tempfile.mkstemp(dir=folder, prefix=_prefix(final), suffix=full_suffix(final))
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
        for index, (temporary, final) in enumerate(self._staged):
            if self.work_dir is not None and os.stat(temporary).st_dev != os.stat(final.parent).st_dev:
                temporary = self._beside(temporary, final)
                self._staged[index] = (temporary, final)
            if self.force:
                os.replace(temporary, final)
            else:
                self._place_new(temporary, final)
            self._placed.append(final)
        self._staged.clear()

    @staticmethod
    def _beside(temporary, final):
        """A copy of temporary staged beside final, flushed to disk, in place of temporary, which is removed."""
        handle, name = tempfile.mkstemp(dir=final.parent, prefix=_prefix(final), suffix=full_suffix(final))
        copy = Path(name)
        try:
            with open(temporary, "rb") as source, os.fdopen(handle, "wb") as target:
                shutil.copyfileobj(source, target, 1 << 20)
                target.flush()
                os.fsync(target.fileno())
            os.chmod(copy, os.stat(temporary).st_mode & 0o7777)
        except BaseException:
            copy.unlink(missing_ok=True)
            raise
        temporary.unlink()
        return copy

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
