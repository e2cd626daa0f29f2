"""Redirecting file descriptor 1: the module's lines go where asked, and descriptor 1 comes back even on failure."""

import contextlib
import os

import numpy as np
import pytest

import quorvel
from quorvel_tools.io.quiet import descriptor_1_hidden, descriptor_1_to


@pytest.mark.parametrize("failure", [False, True], ids=["done", "interrupted"])
def test_lines_go_to_the_target_and_descriptor_1_is_restored(capfd, tmp_path, failure):
    def call():
        quorvel.unring(np.ones((1, 1, 4, 4)), pfv=1.0)
        if failure:
            raise KeyboardInterrupt

    ending = pytest.raises(KeyboardInterrupt) if failure else contextlib.nullcontext()
    with open(tmp_path / "lines", "w+b") as target:
        with ending, descriptor_1_to(target):
            call()
        target.seek(0)
        sent = target.read().decode()
    assert sent.startswith("minW: 1\nmaxW: 3\n")

    ending = pytest.raises(KeyboardInterrupt) if failure else contextlib.nullcontext()
    with ending, descriptor_1_hidden():
        call()
    os.write(1, b"after\n")
    assert capfd.readouterr().out == "after\n"
