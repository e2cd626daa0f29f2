"""The 3-D correction, for acquisitions whose k-space is truncated along all three axes (3-D T1, FLAIR, GRE)."""

import operator

import numpy as np

from quorvel_tools._unring3d import unring3d as _unring3d
from quorvel_tools.parameters import DEFAULT_MAX_W, DEFAULT_MIN_W, DEFAULT_NSH, MAX_SAMPLES, MAX_SIDE, PARAMETER_LIMIT


def _samples(name, values):
    """values as an array, not yet converted, so that shapes are checked before any copy is made."""
    array = np.asarray(values)
    if array.dtype.kind == "c":
        raise TypeError(
            f"{name} must be real; got {array.dtype} values (pass magnitudes as data and angles as phase)"
        )
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers; got dtype {array.dtype}")
    return array


def _parameter(name, value):
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be a whole number; got {value!r}") from None
    if not 0 <= number <= PARAMETER_LIMIT:
        raise ValueError(f"{name} must be from 0 to {PARAMETER_LIMIT}; got {number}")
    return number


def unring3d(data, phase=None, minW=DEFAULT_MIN_W, maxW=DEFAULT_MAX_W, nsh=DEFAULT_NSH):
    """Removes Gibbs ringing from volumes whose k-space was truncated along x, y and z.

    The volume's spectrum is split between the three axes with cosine weights (G_x + G_y + G_z = 1 at every
    frequency); each part is corrected along its own axis by the subvoxel-shift search of quorvel.unring, and
    the parts are summed. Full Fourier only.

    Parameters
    ----------
    data : array_like
        Magnitudes, shaped (volumes, z, y, x); their absolute values are used. Anything NumPy turns into an
        array of real numbers.
    phase : array_like or None, optional
        Phases in radians within ±3.1416, shaped like data: the volumes are then complex.
    minW, maxW : int, optional
        First and last offset of the total-variation windows (default 1 and 3).
    nsh : int, optional
        Number of subvoxel shifts per direction, 2·nsh + 1 candidates (default 20).

    Returns
    -------
    magnitude : numpy.ndarray
        float64, data's shape: the corrected real values without phase (they can be negative), the corrected
        magnitudes with it.
    phase : numpy.ndarray
        float64: the corrected phases, or an empty (0,) array without phase.

    Raises
    ------
    ValueError
        data not four-dimensional, phase of another shape, too many samples, or minW, maxW or nsh outside
        0 … 4294967295.
    TypeError
        Complex or non-numeric data or phase, or minW, maxW or nsh not a whole number.
    RuntimeError
        A phase sample beyond 3.1416 in magnitude, or a call while another correction of this process is running
        (from a signal handler).
    MemoryError
        When the work volume cannot be had; nothing is changed.
    KeyboardInterrupt
        Or whatever a signal handler raises while the workers run (Ctrl-C): the workers stop after their current
        lines, and nothing is returned; the arguments are never written.

    Notes
    -----
    The arguments are never written. Lines not longer than maxW (and every line when nsh is 0 or minW > maxW)
    are left as they are, so that their axis's part comes back unchanged. Volumes are corrected one after
    another, each on every worker thread the process may use (QUORVEL_NUM_THREADS caps them); the worker count
    never changes the results. Nothing is printed.

    Examples
    --------
    >>> import numpy as np
    >>> from quorvel_tools import unring3d
    >>> volume = np.random.default_rng(0).random((1, 32, 32, 32))
    >>> corrected, _ = unring3d(volume)
    >>> corrected.shape
    (1, 32, 32, 32)
    """
    data = _samples("data", data)
    if data.ndim != 4:
        raise ValueError(
            f"data must be a four-dimensional array of shape (volumes, z, y, x); got {data.ndim} dimension(s)"
        )
    if phase is not None:
        phase = _samples("phase", phase)
        if phase.shape != data.shape:
            raise ValueError(f"phase must have the shape of data, {data.shape}; got {phase.shape}")
    if data.size > MAX_SAMPLES:
        raise ValueError(f"data of shape {data.shape} is too large: at most {MAX_SAMPLES} samples per call")
    if max(data.shape[1:]) > MAX_SIDE:
        raise ValueError(f"data of shape {data.shape} is too large: z, y and x are limited to {MAX_SIDE} samples")
    minW, maxW, nsh = _parameter("minW", minW), _parameter("maxW", maxW), _parameter("nsh", nsh)

    data = np.ascontiguousarray(data, dtype=np.float64)
    if phase is not None:
        phase = np.ascontiguousarray(phase, dtype=np.float64)
    return _unring3d(data, phase, minW, maxW, nsh)
