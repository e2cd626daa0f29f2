"""Synthetic ringing phantoms with a known ground truth."""

import numpy as np

# Above zero everywhere, so that taking magnitudes does not fold the ringing of the outer edge.
BACKGROUND = 0.25

# (centre y, centre x, semi-axis y, semi-axis x, intensity added), in units of the field of view.
ELLIPSES = (
    (0.50, 0.50, 0.40, 0.30, 1.0),
    (0.50, 0.50, 0.36, 0.26, -0.6),
    (0.42, 0.40, 0.08, 0.05, 0.5),
    (0.60, 0.58, 0.10, 0.07, 0.3),
    (0.35, 0.60, 0.04, 0.04, 0.6),
)


def ellipse_image(n, oversample=1):
    """A piecewise-constant ellipse image on an (n*oversample)-square grid."""
    size = n * oversample
    coords = (np.arange(size) + 0.5) / size
    y, x = np.meshgrid(coords, coords, indexing="ij")
    image = np.full((size, size), BACKGROUND)
    for cy, cx, ay, ax, value in ELLIPSES:
        image[((y - cy) / ay) ** 2 + ((x - cx) / ax) ** 2 <= 1.0] += value
    return image


def ringing_phantom(n=96, oversample=8, sampled_fraction=1.0, axis=0):
    """Returns (acquired, truth) for an n-by-n slice.

    The truth is the finely sampled image averaged over each voxel. The acquisition keeps the central
    n-by-n block of the fine image's k-space (Gibbs ringing); with sampled_fraction below 1 it further
    zero-fills the top (1 - sampled_fraction) of k-space along axis (0 = y, 1 = x), as a partial-Fourier
    acquisition reconstructed without homodyne filtering would.
    """
    fine = ellipse_image(n, oversample)
    # Acquired voxel i sits at fine sample i*oversample; the truth averages the fine samples around it.
    centred = np.roll(fine, oversample // 2, axis=(0, 1))
    truth = centred.reshape(n, oversample, n, oversample).mean(axis=(1, 3))
    spectrum = np.fft.fftshift(np.fft.fft2(fine))
    start = (fine.shape[0] - n) // 2
    kept = spectrum[start : start + n, start : start + n].copy()
    if sampled_fraction < 1.0:
        missing = int(round(n * (1.0 - sampled_fraction)))
        index = [slice(None), slice(None)]
        index[axis] = slice(n - missing, n)
        kept[tuple(index)] = 0.0
    acquired = np.abs(np.fft.ifft2(np.fft.ifftshift(kept))) / oversample**2
    return acquired, truth


def phantom_volume(slice_image, slices, noise, rng):
    """A (slices, y, x) volume of slice_image through every slice, brightest in the middle ones, with
    Gaussian noise of standard deviation noise; magnitudes, so never negative."""
    weights = 0.6 + 0.4 * np.sin(np.linspace(0.1, np.pi - 0.1, slices))
    volume = weights[:, None, None] * slice_image[None]
    return np.abs(volume + noise * rng.standard_normal(volume.shape))
