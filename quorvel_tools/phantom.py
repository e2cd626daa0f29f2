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


# (centre z, centre y, centre x, semi-axis z, semi-axis y, semi-axis x, intensity added), in units of the
# field of view: a head-like shell around a darker inside, with three small bright structures.
ELLIPSOIDS = (
    (0.50, 0.50, 0.50, 0.40, 0.40, 0.30, 1.0),
    (0.50, 0.50, 0.50, 0.36, 0.36, 0.26, -0.6),
    (0.45, 0.42, 0.40, 0.10, 0.08, 0.05, 0.5),
    (0.55, 0.60, 0.58, 0.08, 0.10, 0.07, 0.3),
    (0.50, 0.35, 0.60, 0.05, 0.04, 0.04, 0.6),
)


def ellipsoid_volume(n, oversample=1):
    """A piecewise-constant ellipsoid volume on an (n*oversample)-cube grid, axes (z, y, x)."""
    size = n * oversample
    coords = (np.arange(size) + 0.5) / size
    z, y, x = coords[:, None, None], coords[None, :, None], coords[None, None, :]
    volume = np.full((size, size, size), BACKGROUND)
    for cz, cy, cx, az, ay, ax, value in ELLIPSOIDS:
        volume[((z - cz) / az) ** 2 + ((y - cy) / ay) ** 2 + ((x - cx) / ax) ** 2 <= 1.0] += value
    return volume


def ringing_phantom_3d(n=48, oversample=3):
    """Returns (acquired, truth) for an n-cube volume, axes (z, y, x), as a 3-D acquisition records it.

    The truth is the finely sampled volume averaged over each voxel. The acquisition keeps the central n-cube
    of the fine volume's k-space, truncated along all three axes (Gibbs ringing along each). An odd oversample
    centres every voxel's block of fine samples on the sample the acquisition takes.
    """
    fine = ellipsoid_volume(n, oversample)
    centred = np.roll(fine, oversample // 2, axis=(0, 1, 2))
    truth = centred.reshape(n, oversample, n, oversample, n, oversample).mean(axis=(1, 3, 5))
    spectrum = np.fft.fftshift(np.fft.fftn(fine))
    start = (fine.shape[0] - n) // 2
    kept = spectrum[start : start + n, start : start + n, start : start + n]
    acquired = np.abs(np.fft.ifftn(np.fft.ifftshift(kept))) / oversample**3
    return acquired, truth


def flat_mask(truth, size=5):
    """Voxels whose neighbourhood of size samples along every axis (wrapping at the borders) is flat in the
    truth: errors there are ringing, not the blur of an edge."""
    windows = np.lib.stride_tricks.sliding_window_view(np.pad(truth, size // 2, mode="wrap"), (size,) * truth.ndim)
    axes = tuple(range(truth.ndim, 2 * truth.ndim))
    return windows.max(axis=axes) == windows.min(axis=axes)
