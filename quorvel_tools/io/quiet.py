"""Redirects file descriptor 1, where quorvel.unring prints its parameter and worker lines past sys.stdout."""

import contextlib
import os
import sys


@contextlib.contextmanager
def descriptor_1_to(target):
    """Sends what is written to file descriptor 1 to the open file target; sys.stdout is flushed either side."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        os.dup2(target.fileno(), 1)
        yield
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)


@contextlib.contextmanager
def descriptor_1_hidden(hide=True):
    """Sends what is written to file descriptor 1 to the null device, when hide is true."""
    if not hide:
        yield
        return
    with open(os.devnull, "wb") as null, descriptor_1_to(null):
        yield


def hide_descriptor_1():
    """Sends file descriptor 1 to the null device for the rest of the process (a worker's), and returns a copy of
    the descriptor it held, for restore_descriptor_1."""
    sys.stdout.flush()
    saved = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    return saved


def restore_descriptor_1(saved):
    sys.stdout.flush()
    os.dup2(saved, 1)
    os.close(saved)
