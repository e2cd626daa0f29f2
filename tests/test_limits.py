"""Oversized parameters and long runs of calls, each in a fresh interpreter whose address space is capped: an
oversized work area then fails to allocate whatever the host's overcommit policy, and a crash cannot take the
test run down. Not run under AddressSanitizer, whose shadow memory does not fit under such a cap."""

import gzip
import resource
import subprocess
import sys
import textwrap
from pathlib import Path

import nibabel as nib
import numpy as np
import pytest

PRELUDE = """\
import resource
import numpy as np
import quorvel
resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
"""


def run_capped(body):
    """Runs body and returns what it printed after "RESULT " (the module's own lines go to stdout too)."""
    child = subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True, check=False
    )
    assert child.returncode == 0, child.stderr
    return [line.removeprefix("RESULT ") for line in child.stdout.splitlines() if line.startswith("RESULT ")]


@pytest.mark.parametrize(
    ("parameters", "outcome"),
    [
        ("nsh=2**31", "MemoryError"),
        ("nsh=2**32 - 1", "MemoryError"),
        ("nsh=2**32 - 1, pfv=0.625", "MemoryError"),
        ("nsh=2**32 - 1, pfv=0.75, phase=phase, phase_flag=True", "MemoryError"),
        ("nsh=2**32 - 1, maxW=2**32 - 1", "unchanged"),
        ("nsh=2**32 - 1, minW=9, maxW=8, pfv=0.875", "unchanged"),
    ],
)
def test_oversized_parameters_fail_cleanly_or_skip_the_search(parameters, outcome):
    body = f"""
        data = np.random.default_rng(0).normal(size=(2, 2, 8, 8))
        phase = np.random.default_rng(1).uniform(-3.1416, 3.1416, size=data.shape)
        before = quorvel.unring(data.copy())[0]
        try:
            result = quorvel.unring(data.copy(), {parameters})[0]
            print("RESULT", "unchanged" if np.allclose(result, np.abs(data), rtol=0, atol=1e-12) else "changed")
        except MemoryError:
            print("RESULT MemoryError")
        # A failed call leaves nothing behind that changes the next one.
        print("RESULT", np.array_equal(quorvel.unring(data.copy())[0], before))
    """
    assert run_capped(body) == [outcome, "True"]


def test_repeated_calls_keep_resident_memory_flat():
    # Read-only inputs take the private-copy path and stay the same from call to call; the failing calls
    # cover the ways out by exception, before and after the slice buffers exist.
    body = """
        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * resource.getpagesize()

        data = np.random.default_rng(0).normal(size=(1, 4, 64, 64))
        phase = np.random.default_rng(1).uniform(-3.1416, 3.1416, size=data.shape)
        out_of_range = phase.copy()
        out_of_range[0, 0, 0, 0] = 4.0
        for array in (data, phase, out_of_range):
            array.flags.writeable = False

        def calls():
            quorvel.unring(data, phase, phase_flag=True, pfv=0.625, nsh=3)
            quorvel.unring(data, pfv=0.75, nsh=3)
            for kwargs in ({"phase": out_of_range, "phase_flag": True}, {"pfv": 0.5}, {"nsh": 2**32 - 1}):
                try:
                    quorvel.unring(data, **kwargs)
                except (RuntimeError, MemoryError):
                    pass

        for _ in range(20):
            calls()
        before = resident()
        for _ in range(200):
            calls()
        print("RESULT", resident() - before)
    """
    (growth,) = run_capped(body)
    # One leaked slice buffer per call would add 200 * 32 KiB.
    assert int(growth) < 2 << 20


def test_quorvel_unring_refuses_a_volume_beyond_its_address_space_naming_in(tmp_path):
    # The header claims 512×512×256 float32 voxels: the refusal comes before any of them would be read.
    header = nib.Nifti1Header()
    header.set_data_shape((512, 512, 256))
    header.set_data_dtype(np.float32)
    header["vox_offset"] = 352
    (tmp_path / "in.nii.gz").write_bytes(gzip.compress(header.binaryblock + bytes(4 + 4096)))

    def capped():
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))

    child = subprocess.run(
        [Path(sys.executable).parent / "quorvel", "unring", "in.nii.gz", "out.nii.gz", "--pf", "1"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        preexec_fn=capped,
        check=False,
    )

    assert (child.returncode, child.stdout) == (1, ""), child.stderr
    assert child.stderr.count("\n") == 1, child.stderr
    assert child.stderr.startswith(
        "quorvel unring: error: IN in.nii.gz: correcting one volume of 512×512×256 voxels needs about 3.2 GB of "
        "memory, and "
    ), child.stderr
    assert sorted(path.name for path in tmp_path.iterdir()) == ["in.nii.gz"]
