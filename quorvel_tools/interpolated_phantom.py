"""Phantoms acquired on one grid and stored on a finer one, as reconstructions that zero-fill k-space store them."""

import numpy as np


def _centred(spectrum, size, axis):
    """The size frequencies around zero of an fftshift-ed spectrum, along axis."""
    start = spectrum.shape[axis] // 2 - size // 2
    index = [slice(None)] * spectrum.ndim
    index[axis] = slice(start, start + size)
    return spectrum[tuple(index)]


def interpolated_acquisition(fine, acquired, stored, sampled_fraction=1.0, axis=0, noise=0.0, rng=None):
    """Returns (stored, truth): the complex image that an acquisition of the fine image on the acquired grid,
    zero-filled onto the stored grid, reconstructs, and the fine image averaged over each stored voxel.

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
    (numpy.ndarray, numpy.ndarray)
        The complex stored image and the truth, both of shape stored.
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
