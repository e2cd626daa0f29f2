"""Ctrl-C during a correction: the call stops within a slice or so and raises, the caller's arrays are left as for
any failed call, and the next call works normally. The calling thread holds the interpreter lock for the whole
call, so no thread of the same process can send the signal: each case runs in a child process, which this one
signals once the call has started. The calls would take minutes on the two workers they are given, far too long
to finish first, so nothing depends on timing."""

import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import quorvel
from quorvel_tools import unring3d

CHILD = """\
import signal
import numpy as np
import quorvel
from quorvel_tools import unring3d


def start_corrections_then_raise(signum, frame):
    for call in (lambda: quorvel.unring(np.ones((1, 1, 8, 8))), lambda: unring3d(np.ones((1, 4, 4, 4)))):
        try:
            call()
        except RuntimeError as error:
            print("NESTED", error, flush=True)
    raise KeyboardInterrupt


# As after any failure during the correction: each slice either holds the real and imaginary parts the workers
# turned it into, or is as passed in but for absolute magnitudes; the last slice, the end of the last worker's
# range, was never reached.
def stopped_between_slices():
    m = np.abs(before)
    as_passed = ((data == m) & (phase == phase_before)).all(axis=(2, 3))
    converted = (
        np.isclose(data, m * np.cos(phase_before), rtol=1e-14, atol=1e-300)
        & np.isclose(phase, m * np.sin(phase_before), rtol=1e-14, atol=1e-300)
    ).all(axis=(2, 3))
    return bool((as_passed | converted).all() and as_passed[-1, -1])


def unchanged():
    return np.array_equal(data, before) and np.array_equal(phase, phase_before)


signal.signal(signal.SIGUSR1, start_corrections_then_raise)
rng = np.random.default_rng(0)
data = rng.normal(size=(4, 1000, 32, 32))
phase = rng.uniform(-3.1416, 3.1416, size=data.shape)
before, phase_before = data.copy(), phase.copy()
print("CALLING", flush=True)
try:
    {call}
    print("RESULT finished", flush=True)
except KeyboardInterrupt:
    print("RESULT interrupted", flush=True)
print("RESULT", {state}(), flush=True)
small = np.random.default_rng(1).normal(size=(1, 3, 16, 12))
print("RESULT", quorvel.unring(small.copy())[0].tobytes().hex(), flush=True)
print("RESULT", unring3d(small)[0].tobytes().hex(), flush=True)
"""

UNRING = "quorvel.unring(data, phase, nsh=2000, pfv=1.0, phase_flag=True)"
NESTED = (
    "cannot run while another correction of this process is running (called from a signal handler, or from a "
    "thread that ran during one)"
)


# (the call, the line after which it is signalled and a pause before, the signal, what the caller's arrays
# hold afterwards, the lines of nested calls that the handler prints)
CASES = [
    pytest.param(UNRING, "Thread ", 0.0, signal.SIGINT, "stopped_between_slices", [], id="unring"),
    # unring3d prints nothing: the pause only lets the call get past the Python wrapper's checks.
    pytest.param("unring3d(data, phase, nsh=1000)", "CALLING", 0.5, signal.SIGINT, "unchanged", [], id="unring3d"),
    pytest.param(
        UNRING,
        "Thread ",
        0.0,
        signal.SIGUSR1,
        "stopped_between_slices",
        [f"NESTED quorvel.unring {NESTED}", f"NESTED quorvel_tools.unring3d {NESTED}"],
        id="a handler that starts corrections, then raises",
    ),
]


@pytest.mark.parametrize(("call", "trigger", "pause", "signum", "state", "nested"), CASES)
def test_signal_stops_the_call_and_the_next_call_works(call, trigger, pause, signum, state, nested, capfd):
    child = subprocess.Popen(
        [sys.executable, "-P", "-c", CHILD.format(call=call, state=state)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "QUORVEL_NUM_THREADS": "2"},
    )
    printed = []
    for line in child.stdout:
        printed.append(line.rstrip("\n"))
        if line.startswith(trigger):
            time.sleep(pause)
            child.send_signal(signum)
            break
    rest, errors = child.communicate(timeout=600)
    printed += rest.splitlines()
    assert child.returncode == 0, errors

    small = np.random.default_rng(1).normal(size=(1, 3, 16, 12))
    expected = [quorvel.unring(small.copy())[0].tobytes().hex(), unring3d(small)[0].tobytes().hex()]
    capfd.readouterr()
    assert [line.removeprefix("RESULT ") for line in printed if line.startswith("RESULT ")] == [
        "interrupted",
        "True",
        *expected,
    ]
    assert [line for line in printed if line.startswith("NESTED ")] == nested
    # The line reports a failure of the correction, which an interruption is not.
    assert "Re-throwing exception" not in printed
