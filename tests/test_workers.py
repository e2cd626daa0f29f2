"""How many workers a call starts: the CPUs the process may use (its affinity mask and control-group limits),
under the QUORVEL_NUM_THREADS cap. Each case runs in a fresh interpreter, so that its affinity stays its own."""

import os
import subprocess
import sys
import textwrap

import pytest

CHILD = """\
import os
import numpy as np
import quorvel
from quorvel_tools._workers import allowed_cpus
if {pinned}:
    os.sched_setaffinity(0, {{min(os.sched_getaffinity(0))}})
print("ALLOWED", allowed_cpus(), len(os.sched_getaffinity(0)), flush=True)
quorvel.unring(np.ones((1, 8, 32, 32)), pfv=1.0)
"""


@pytest.mark.parametrize(
    ("pinned", "cap"),
    [
        pytest.param(True, None, id="one CPU, as taskset -c 0"),
        pytest.param(True, "4", id="one CPU under a higher cap"),
        pytest.param(False, "1", id="cap of 1"),
        pytest.param(False, None, id="every CPU"),
    ],
)
def test_workers_follow_the_cpus_allowed_under_the_cap(pinned, cap):
    environment = {key: value for key, value in os.environ.items() if key != "QUORVEL_NUM_THREADS"}
    if cap is not None:
        environment["QUORVEL_NUM_THREADS"] = cap
    child = subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(CHILD.format(pinned=pinned))],
        capture_output=True,
        text=True,
        env=environment,
        check=False,
    )
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    allowed, in_mask = next(map(int, line.split()[1:]) for line in lines if line.startswith("ALLOWED "))
    threads = [line for line in lines if line.startswith("Thread ")]

    # The cap lowers the workers of a call, never the CPUs the process may use.
    assert allowed == 1 if pinned else 1 <= allowed <= in_mask
    assert len(threads) == min(allowed, int(cap or allowed))
    assert threads[-1].endswith(" to 8")
