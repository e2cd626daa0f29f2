"""The sampled fractions end to end: the partially sampled axis, and ringing on phantoms with a known truth."""

import numpy as np
import pytest

import quorvel
from quorvel_tools.demo import flat_error, rms_error
from quorvel_tools.phantom import brain_image, ellipse_image, ringing_phantom
from quorvel_tools.parameters import FRACTIONS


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


# (phantom, size, sampled fraction, zero-filled axis: 0 y, 1 x; the largest share of the ringing, the error
# where the object is flat, that the correction may leave)
PHANTOMS = [
    pytest.param(ellipse_image, 64, 1.0, 0, 0.3, id="full Fourier"),
    *[
        pytest.param(ellipse_image, 96, pfv, axis, most, id=f"{FRACTIONS[pfv]} along {'yx'[axis]}")
        for pfv, most in ((0.875, 0.4), (0.75, 0.5), (0.625, 0.85))
        for axis in (0, 1)
    ],
    pytest.param(brain_image, 96, 1.0, 0, 0.3, id="brain, full Fourier"),
    pytest.param(brain_image, 96, 0.75, 0, 0.5, id="brain, 6/8 along y"),
]


@pytest.mark.parametrize(("image", "size", "pfv", "axis", "most"), PHANTOMS)
def test_phantom_loses_its_ringing(image, size, pfv, axis, most):
    acquired, truth = ringing_phantom(size, sampled_fraction=pfv, axis=axis, image=image)
    corrected, _ = quorvel.unring(acquired[None, None].copy(), pfv=pfv, pfdimf=axis == 0)
    # Where the object is: magnitudes fold the ringing in the air around the brain, out of the correction's reach.
    inside = truth > 0
    assert flat_error(corrected[0, 0], truth, within=inside) < most * flat_error(acquired, truth, within=inside)
    if pfv == 1.0:
        # Without zero-filling no edge was blurred, so the image as a whole comes closer to the truth too.
        assert rms_error(corrected[0, 0], truth) < rms_error(acquired, truth)
