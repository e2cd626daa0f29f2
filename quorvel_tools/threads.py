"""The cap on correction threads, QUORVEL_NUM_THREADS, which the compiled correction reads at every call; the
Python side reads and writes it here only."""

import contextlib
import os

VARIABLE = "QUORVEL_NUM_THREADS"


def parse_cap(text):
    """The cap a positive whole number (decimal digits only) sets, else None, as the correction reads it."""
    return int(text) if text and text.isdigit() and int(text) > 0 else None


def cap_from_environment():
    """The cap this process's environment sets, or None."""
    return parse_cap(os.environ.get(VARIABLE, ""))


def set_cap(threads):
    """Caps the threads of every later correction in this process (a worker's); returns the value it replaced,
    for restore_cap."""
    previous = os.environ.get(VARIABLE)
    os.environ[VARIABLE] = str(threads)
    return previous


def restore_cap(previous):
    """Puts back a value set_cap returned (None: no cap)."""
    if previous is None:
        os.environ.pop(VARIABLE, None)
    else:
        os.environ[VARIABLE] = previous


@contextlib.contextmanager
def capped(threads):
    """Caps the correction threads at threads for the duration; None, or the cap already in force, leaves the
    environment alone (the threads of a Dask worker share it, and the engines set it once per process)."""
    if threads is None or cap_from_environment() == threads:
        yield
        return
    previous = set_cap(threads)
    try:
        yield
    finally:
        restore_cap(previous)
