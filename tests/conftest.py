import sys
from pathlib import Path

import numpy as np
import pytest

# The tests run against the installed package: `python -m pytest` puts this source folder first on sys.path,
# and its quorvel_tools lacks the compiled modules that installing builds into the package.
SOURCE = Path(__file__).resolve().parent.parent
sys.path[:] = [entry for entry in sys.path if Path(entry or ".").resolve() != SOURCE]

from quorvel_tools.partial_fourier import FRACTIONS  # noqa: E402


@pytest.fixture
def rng():
    return np.random.default_rng(20261214)


# Tests that take these arguments run once for each value, unless they parametrize the name themselves.
@pytest.fixture(params=list(FRACTIONS), ids=list(FRACTIONS.values()))
def pfv(request):
    """Each sampled fraction the correction supports."""
    return request.param


@pytest.fixture(params=[True, False], ids=["pf along y", "pf along x"])
def pfdimf(request):
    return request.param


@pytest.fixture(params=[False, True], ids=["magnitude", "with phase"])
def phase_flag(request):
    return request.param


def _checkerboard(shape):
    return np.where(np.indices(shape).sum(axis=0) % 2 == 0, 1.0, -1.0)


@pytest.fixture
def report_series(rng):
    """Makes the volumes of a small synthetic series for the HTML report, each with a known change.

    make(volumes, shape, phase, spike, phase_spike) returns (volumes as (before, after, phase_before,
    phase_after) tuples, RMS change per volume, RMS phase change per volume). Every voxel changes by the same
    amount, up or down, so a volume's RMS change is that amount; the spike volumes change most. Phases start
    anywhere in (-3, 3), so some of their changes cross +-pi and count only once wrapped.
    """

    def make(volumes, shape=(12, 10, 6), phase=False, spike=None, phase_spike=None):
        pattern = _checkerboard(shape)
        rms = [8.0 if index == spike else 0.5 + 0.1 * index for index in range(volumes)]
        phase_rms = [0.9 if index == phase_spike else 0.05 * (index + 1) for index in range(volumes)]
        made = []
        for change, phase_change in zip(rms, phase_rms):
            before = 50.0 + 10.0 * rng.random(shape)
            after = before + change * pattern
            if phase:
                phase_before = rng.uniform(-3.0, 3.0, shape)
                phase_after = np.angle(np.exp(1j * (phase_before + phase_change * pattern)))
                made.append((before, after, phase_before, phase_after))
            else:
                made.append((before, after, None, None))
        return made, rms, phase_rms if phase else None

    return make
