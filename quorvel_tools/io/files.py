"""Input files opened only when they are ordinary files: reading a FIFO waits for a writer that may never come, and
a device such as /dev/zero never ends."""

import os
import stat

# Names for the kinds of file that are not regular files, as messages give them.
SPECIAL_KINDS = (
    (stat.S_ISDIR, "a folder"),
    (stat.S_ISFIFO, "a FIFO"),
    (stat.S_ISCHR, "a character device"),
    (stat.S_ISBLK, "a block device"),
    (stat.S_ISSOCK, "a socket"),
)


def special_kind(mode):
    """What a file is when it is not a regular file.

    Parameters
    ----------
    mode : int
        Its st_mode.

    Returns
    -------
    str or None
        "a FIFO", "a folder", "a character device", …; None for a regular file.
    """
    if stat.S_ISREG(mode):
        return None
    for test, kind in SPECIAL_KINDS:
        if test(mode):
            return kind
    return "not a regular file"


def not_regular(path):
    """Why a path, followed through links, is no regular file to read.

    Parameters
    ----------
    path : os.PathLike

    Returns
    -------
    str or None
        "is a FIFO, not a regular file", "is a broken link", …; None for a regular file, and for a missing one,
        which callers report in their own words.
    """
    try:
        kind = special_kind(os.stat(path).st_mode)
    except FileNotFoundError:
        return "is a broken link" if os.path.islink(path) else None
    except OSError as error:
        return f"cannot be examined ({error.strerror})"
    return None if kind is None else f"is {kind}, not a regular file"


class NotRegularFile(OSError):
    """An input that is not a regular file; its text says what it is instead."""


def open_regular(path):
    """Opens path for reading in binary, refusing anything but a regular file before reading a byte.

    The file is opened without blocking, so that opening a FIFO returns at once, and examined through the open
    descriptor, so that what is read is what was checked.

    Parameters
    ----------
    path : os.PathLike

    Returns
    -------
    io.BufferedReader

    Raises
    ------
    FileNotFoundError
        When there is no such file.
    NotRegularFile
        When it is a FIFO, a device, a socket or a folder.
    OSError
        When it cannot be opened (permissions, …).
    """
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        kind = special_kind(os.fstat(descriptor).st_mode)
        if kind is not None:
            raise NotRegularFile(f"is {kind}, not a regular file")
        os.set_blocking(descriptor, True)
        return os.fdopen(descriptor, "rb")
    except BaseException:
        os.close(descriptor)
        raise


class TooLarge(OSError):
    """A file larger than the reader accepts."""


def read_bounded(path, limit):
    """The whole content of a regular file of at most limit bytes.

    Parameters
    ----------
    path : os.PathLike
    limit : int
        The most bytes the file may hold.

    Returns
    -------
    bytes

    Raises
    ------
    FileNotFoundError, NotRegularFile, OSError
        As open_regular.
    TooLarge
        When the file holds more than limit bytes.
    """
    with open_regular(path) as handle:
        # One byte more than allowed tells a file that is too large (or grew) from one that fits exactly.
        content = handle.read(limit + 1)
    if len(content) > limit:
        raise TooLarge(f"is larger than {limit // (1 << 20)} MiB")
    return content
