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


def _centres(size):
    """The centres of size equal cells across the field of view, in units of it."""
    return (np.arange(size) + 0.5) / size


def ellipse_image(n, oversample=1):
    """A piecewise-constant ellipse image on an (n*oversample)-square grid.

    Parameters
    ----------
    n : int
        Voxels along each side of the acquisition.
    oversample : int, optional
        Fine samples per voxel along each side.

    Returns
    -------
    numpy.ndarray
        (n*oversample, n*oversample), axes (y, x).
    """
    size = n * oversample
    y, x = np.meshgrid(_centres(size), _centres(size), indexing="ij")
    image = np.full((size, size), BACKGROUND)
    for cy, cx, ay, ax, value in ELLIPSES:
        image[((y - cy) / ay) ** 2 + ((x - cx) / ax) ** 2 <= 1.0] += value
    return image


# A T1-weighted axial slice: tissue intensities, and the head as an ellipse (centre y, centre x, semi-axis y,
# semi-axis x) in units of the field of view; the layers inside it are given as fractions of its radius.
FAT, BONE, CSF, GREY, WHITE = 0.9, 0.08, 0.2, 0.55, 0.85
HEAD = (0.5, 0.5, 0.44, 0.36)
GYRI = 23  # folds around the brain
# (centre y, centre x, semi-axis y, semi-axis x, tissue) of the structures deep inside: ventricles and nuclei
DEEP = (
    (0.47, 0.455, 0.11, 0.022, CSF),
    (0.47, 0.545, 0.11, 0.022, CSF),
    (0.52, 0.41, 0.05, 0.025, GREY),
    (0.52, 0.59, 0.05, 0.025, GREY),
    (0.58, 0.465, 0.035, 0.03, GREY),
    (0.58, 0.535, 0.035, 0.03, GREY),
)


def brain_image(n, oversample=1):
    """A piecewise-constant, brain-like slice on an (n*oversample)-square grid: scalp fat, skull, CSF, a folded
    cortex of grey matter over white matter, a midline fissure, ventricles and deep grey nuclei, in air.

    Parameters
    ----------
    n : int
        Voxels along each side of the acquisition.
    oversample : int, optional
        Fine samples per voxel along each side.

    Returns
    -------
    numpy.ndarray
        (n*oversample, n*oversample), axes (y, x).
    """
    size = n * oversample
    y, x = np.meshgrid(_centres(size), _centres(size), indexing="ij")
    cy, cx, ay, ax = HEAD
    radius = np.hypot((y - cy) / ay, (x - cx) / ax)
    angle = np.arctan2(y - cy, x - cx)
    folds = np.cos(GYRI * angle + 2.0 * np.sin(3.0 * angle))
    image = np.zeros((size, size))
    image[radius <= 1.0] = FAT
    image[radius <= 0.93] = BONE
    image[radius <= 0.88] = CSF
    # Sulci: narrow dips of CSF into the grey matter; gyri: white matter reaching out under each fold.
    image[radius <= 0.85 - 0.07 * np.clip(-folds, 0.0, 1.0) ** 6] = GREY
    image[radius <= 0.70 + 0.07 * folds] = WHITE
    image[(np.abs(x - cx) < 0.006) & (radius <= 0.88) & (np.abs(y - cy) > 0.15)] = CSF
    for dy, dx, sy, sx, tissue in DEEP:
        image[((y - dy) / sy) ** 2 + ((x - dx) / sx) ** 2 <= 1.0] = tissue
    return image


def zero_filled_acquisition(fine, n, oversample, sampled_fraction=1.0, axis=0):
    """The image an acquisition of a fine image reconstructs, and the truth it should show.

    The acquisition keeps the central n-by-n block of the fine image's k-space (Gibbs ringing); with
    sampled_fraction below 1 it further zero-fills the top (1 - sampled_fraction) of k-space along axis (0 = y,
    1 = x), as a partial-Fourier acquisition reconstructed without homodyne filtering would.

    Parameters
    ----------
    fine : numpy.ndarray
        The finely sampled image, (n*oversample, n*oversample).
    n : int
        Voxels along each side of the acquisition.
    oversample : int
        Fine samples per voxel along each side.
    sampled_fraction : float, optional
        The sampled fraction of k-space along axis.
    axis : {0, 1}, optional
        The partially sampled axis, 0 (y) or 1 (x).

    Returns
    -------
    acquired : numpy.ndarray
        The complex n-by-n image.
    truth : numpy.ndarray
        The fine image averaged over each voxel.
    """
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
    return np.fft.ifft2(np.fft.ifftshift(kept)) / oversample**2, truth


def _centred(spectrum, size, axis):
    """The size frequencies around zero of an fftshift-ed spectrum, along axis."""
    start = spectrum.shape[axis] // 2 - size // 2
    index = [slice(None)] * spectrum.ndim
    index[axis] = slice(start, start + size)
    return spectrum[tuple(index)]


def interpolated_acquisition(fine, acquired, stored, sampled_fraction=1.0, axis=0, noise=0.0, rng=None):
    """The image an acquisition on one grid reconstructs when zero-filled onto a finer stored grid (an interpolated
    image, as GE's ZIP or Philips' reconstruction matrix store it), and the truth it should show.

    Parameters
    ----------
    fine : numpy.ndarray
        A finely sampled 2-D or 3-D image whose sides are multiples of both the acquired and the stored sizes.
    acquired, stored : tuple of int
        The acquired and the stored sizes, one per axis of fine; each acquired size at most the stored one.
    sampled_fraction : float
        Below 1, the top (1 - sampled_fraction) of the acquired k-space along axis is zero-filled too, as a
        partial-Fourier acquisition reconstructed without homodyne filtering would.
    axis : int
        The partially sampled axis.
    noise : float
        Standard deviation of complex Gaussian noise added to the acquired k-space, as it appears in each
        acquired voxel's image; needs rng.
    rng : numpy.random.Generator or None

    Returns
    -------
    stored : numpy.ndarray
        The complex image, of shape stored.
    truth : numpy.ndarray
        The fine image averaged over each stored voxel, of shape stored.
    """
    spectrum = np.fft.fftshift(np.fft.fftn(fine)) / fine.size
    for dimension, size in enumerate(acquired):
        spectrum = _centred(spectrum, size, dimension)
    kept = spectrum.copy()
    if noise:
        scale = noise / np.sqrt(2 * np.prod(acquired))
        kept += scale * (rng.standard_normal(kept.shape) + 1j * rng.standard_normal(kept.shape))
    if sampled_fraction < 1.0:
        missing = int(round(acquired[axis] * (1.0 - sampled_fraction)))
        index = [slice(None)] * fine.ndim
        index[axis] = slice(acquired[axis] - missing, acquired[axis])
        kept[tuple(index)] = 0.0
    filled = np.zeros(stored, dtype=complex)
    filled[tuple(slice(s // 2 - a // 2, s // 2 - a // 2 + a) for s, a in zip(stored, acquired))] = kept
    image = np.fft.ifftn(np.fft.ifftshift(filled)) * np.prod(stored)
    # Stored voxel i sits at fine sample i*oversample; the truth averages the fine samples around it.
    oversample = [f // s for f, s in zip(fine.shape, stored)]
    centred = np.roll(fine, [o // 2 for o in oversample], axis=tuple(range(fine.ndim)))
    blocks = [n for s, o in zip(stored, oversample) for n in (s, o)]
    truth = centred.reshape(blocks).mean(axis=tuple(range(1, 2 * fine.ndim, 2)))
    return image, truth


def ringing_phantom(n=96, oversample=8, sampled_fraction=1.0, axis=0, image=ellipse_image):
    """Acquired magnitudes and truth of an n-by-n slice, as zero_filled_acquisition describes.

    Parameters
    ----------
    n, oversample, sampled_fraction, axis
        As for zero_filled_acquisition.
    image : callable, optional
        ellipse_image or brain_image.

    Returns
    -------
    acquired : numpy.ndarray
        Magnitudes, (n, n).
    truth : numpy.ndarray
        (n, n).
    """
    acquired, truth = zero_filled_acquisition(image(n, oversample), n, oversample, sampled_fraction, axis)
    return np.abs(acquired), truth


def phantom_volume(slice_image, slices, noise, rng):
    """A volume of one slice image through every slice, brightest in the middle ones, with Gaussian noise.

    Parameters
    ----------
    slice_image : numpy.ndarray
        (y, x).
    slices : int
    noise : float
        The noise's standard deviation.
    rng : numpy.random.Generator

    Returns
    -------
    numpy.ndarray
        (slices, y, x) magnitudes, so never negative.
    """
    weights = 0.6 + 0.4 * np.sin(np.linspace(0.1, np.pi - 0.1, slices))
    volume = weights[:, None, None] * slice_image[None]
    return np.abs(volume + noise * rng.standard_normal(volume.shape))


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
    """A piecewise-constant ellipsoid volume on an (n*oversample)-cube grid.

    Parameters
    ----------
    n : int
        Voxels along each side of the acquisition.
    oversample : int, optional
        Fine samples per voxel along each side.

    Returns
    -------
    numpy.ndarray
        Axes (z, y, x).
    """
    size = n * oversample
    coords = _centres(size)
    z, y, x = coords[:, None, None], coords[None, :, None], coords[None, None, :]
    volume = np.full((size, size, size), BACKGROUND)
    for cz, cy, cx, az, ay, ax, value in ELLIPSOIDS:
        volume[((z - cz) / az) ** 2 + ((y - cy) / ay) ** 2 + ((x - cx) / ax) ** 2 <= 1.0] += value
    return volume


def ringing_phantom_3d(n=48, oversample=3):
    """An n-cube volume as a 3-D acquisition records it, and its truth.

    The truth is the finely sampled volume averaged over each voxel. The acquisition keeps the central n-cube
    of the fine volume's k-space, truncated along all three axes (Gibbs ringing along each). An odd oversample
    centres every voxel's block of fine samples on the sample the acquisition takes.

    Parameters
    ----------
    n : int, optional
        Voxels along each side.
    oversample : int, optional
        Fine samples per voxel along each side.

    Returns
    -------
    acquired : numpy.ndarray
        Magnitudes, (n, n, n), axes (z, y, x).
    truth : numpy.ndarray
        (n, n, n).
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
    """Voxels whose neighbourhood is flat in the truth: errors there are ringing, not the blur of an edge.

    Parameters
    ----------
    truth : numpy.ndarray
        An image or volume.
    size : int, optional
        The neighbourhood's side along every axis, wrapping at the borders.

    Returns
    -------
    numpy.ndarray
        Booleans of truth's shape.
    """
    windows = np.lib.stride_tricks.sliding_window_view(np.pad(truth, size // 2, mode="wrap"), (size,) * truth.ndim)
    axes = tuple(range(truth.ndim, 2 * truth.ndim))
    return windows.max(axis=axes) == windows.min(axis=axes)
