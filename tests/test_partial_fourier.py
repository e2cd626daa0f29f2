"""Partial-Fourier codes end to end: the sampled axis, small slices and ringing on zero-filled phantoms."""

import numpy as np
import pytest

import quorvel
from quorvel_tools.phantom import ringing_phantom
from test_unring import flat_region_error

CODES = [1.0, 0.875, 0.75, 0.625]


@pytest.mark.parametrize("pfv", CODES)
@pytest.mark.parametrize("phase_flag", [False, True])
def test_partially_sampled_axis_follows_pfdimf(pfv, phase_flag, rng):
    data = rng.uniform(0.2, 2.0, size=(2, 2, 24, 19))
    data[..., 6:15, 5:12] += 3.0
    phase = rng.uniform(-1, 1, size=data.shape)
    along_x = quorvel.unring(data.copy(), phase.copy(), pfv=pfv, pfdimf=False, phase_flag=phase_flag)
    swapped = quorvel.unring(
        data.swapaxes(2, 3).copy(), phase.swapaxes(2, 3).copy(), pfv=pfv, pfdimf=True, phase_flag=phase_flag
    )
    np.testing.assert_allclose(along_x[0], swapped[0].swapaxes(2, 3), rtol=0, atol=1e-12)
    if phase_flag:
        np.testing.assert_allclose(along_x[1], swapped[1].swapaxes(2, 3), rtol=0, atol=1e-12)


@pytest.mark.parametrize("pfv", CODES)
@pytest.mark.parametrize("pfdimf", [True, False])
@pytest.mark.parametrize("ny, nx", [(1, 1), (3, 3), (2, 3), (3, 2), (2, 16), (16, 2), (1, 9), (9, 1), (4, 5)])
def test_small_slices(pfv, pfdimf, ny, nx, rng):
    data = rng.uniform(1.0, 2.0, size=(1, 2, ny, nx))
    phase = rng.uniform(-1, 1, size=data.shape)
    mag, pha = quorvel.unring(data.copy(), phase.copy(), pfv=pfv, pfdimf=pfdimf, phase_flag=True)
    assert mag.shape == pha.shape == data.shape
    assert np.all(np.isfinite(mag)) and np.all(np.isfinite(pha))
    if max(nx, ny) <= 3:
        # Every line is within the default window (maxW 3), so nothing is searched and the slice stays.
        np.testing.assert_allclose(mag, data, rtol=0, atol=1e-12)
        np.testing.assert_allclose(pha, phase, rtol=0, atol=1e-12)


@pytest.mark.parametrize("pfv, most", [(0.875, 0.4), (0.75, 0.5), (0.625, 0.85)])
@pytest.mark.parametrize("axis", [0, 1])
def test_zero_filled_phantom_loses_ringing(pfv, most, axis):
    acquired, truth = ringing_phantom(96, sampled_fraction=pfv, axis=axis)
    corrected, _ = quorvel.unring(acquired[None, None].copy(), pfv=pfv, pfdimf=axis == 0)
    assert flat_region_error(corrected[0, 0], truth) < most * flat_region_error(acquired, truth)
