"""Phase images in their stored units: radians, or the scanner's integers standing for -pi..pi."""

import math

import numpy as np

from quorvel_tools.errors import Failure

# Scanner phase images store -pi..pi as the integers -4096..4095.
SCANNER_PHASE_RANGE = (-4096, 4095)
SCANNER_PHASE_SCALE = math.pi / 4096

# The correction's own limit on phases: pi, rounded up as the correction rounds it.
PHASE_LIMIT = 3.1416


def to_radians(phase, units, source):
    """One phase volume in radians, refused when any value is outside the range of its units.

    Parameters
    ----------
    phase : numpy.ndarray
        The volume as stored (scaled), float64.
    units : {"radians", "scanner"}
    source : NiftiVolumes
        The whole phase image, read again only to say how far out of range it goes.

    Raises
    ------
    Failure
        A value outside -pi..pi radians, or outside the scanner range.
    """
    if phase.size == 0:
        return phase
    if units == "scanner":
        low, high = SCANNER_PHASE_RANGE
        if phase.min() < low or phase.max() > high:
            lowest, highest = _extremes(source)
            raise Failure(
                f"PHASE_IN {source.path} has values from {lowest:g} to {highest:g}, "
                f"outside the scanner range {low}..{high}"
            )
        return phase * SCANNER_PHASE_SCALE
    if np.abs(phase).max() > PHASE_LIMIT:
        lowest, highest = _extremes(source)
        raise Failure(
            f"PHASE_IN {source.path} has values from {lowest:g} to {highest:g}, outside -pi..pi "
            "radians; for scanner units give --phase-units scanner"
        )
    return phase


def from_radians(phase, units):
    """A corrected phase volume in radians, in the stored units."""
    return phase / SCANNER_PHASE_SCALE if units == "scanner" else phase


def _extremes(source):
    """The smallest and largest value of a whole image, read again volume by volume."""
    lowest, highest = np.inf, -np.inf
    for volume in source.iter_volumes():
        if volume.size:
            lowest, highest = min(lowest, volume.min()), max(highest, volume.max())
    return lowest, highest
