import numpy as np
import pytest

from quorvel_tools.partial_fourier import FRACTIONS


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
