"""Phase images in their stored units: radians, or the scanner's whole numbers standing for -pi..pi."""

import math

import numpy as np

from quorvel_tools.errors import Failure
from quorvel_tools.parameters import PHASE_LIMIT, SCANNER_RANGES

# Signed scanner units: -4096..4095 stand for -pi..pi; unsigned ones: 0..4095 (the scanner's 12 bits before its
# rescaling to the signed range, slope 2 and intercept -4096).
SCANNER_PHASE_SCALE = math.pi / 4096
UNSIGNED_PHASE_SCALE = math.pi / 2048


def to_radians(phase, units, source):
    """One phase volume in radians, refused when any value is outside the range of its units.

    Parameters
    ----------
    phase : numpy.ndarray
        The volume as stored (scaled), float64.
    units : {"radians", "scanner", "scanner-unsigned"}
    source : NiftiVolumes
        The whole phase image, read again only to say how far out of range it goes.

    Raises
    ------
    Failure
        A value outside -pi..pi radians, or outside the scanner range or not a whole number in scanner units.
    """
    if phase.size == 0:
        return phase
    if units in SCANNER_RANGES:
        low, high = SCANNER_RANGES[units]
        if phase.min() < low or phase.max() > high:
            lowest, highest = _extremes(source)
            raise Failure(
                f"PHASE_IN {source.path} has values from {lowest:g} to {highest:g}, "
                f"outside the {units} range {low}..{high}"
            )
        # Scanner units count steps of the circle: a fraction there means the values are in other units.
        if not np.array_equal(phase, np.round(phase)):
            lowest, highest = _extremes(source)
            raise Failure(
                f"PHASE_IN {source.path} has values from {lowest:g} to {highest:g} that are not whole numbers, "
                f"which the {units} units ({low}..{high} for -pi..pi) are; for radians give --phase-units radians"
            )
        if units == "scanner":
            return phase * SCANNER_PHASE_SCALE
        return phase * UNSIGNED_PHASE_SCALE - math.pi
    if np.abs(phase).max() > PHASE_LIMIT:
        lowest, highest = _extremes(source)
        raise Failure(
            f"PHASE_IN {source.path} has values from {lowest:g} to {highest:g}, outside -pi..pi "
            "radians; for scanner units give --phase-units scanner"
        )
    return phase


def from_radians(phase, units):
    """A corrected phase volume in radians, in the stored units."""
    if units == "scanner":
        return phase / SCANNER_PHASE_SCALE
    if units == "scanner-unsigned":
        return (phase + math.pi) / UNSIGNED_PHASE_SCALE
    return phase


def extent(source):
    """The smallest and largest value of a whole phase image and whether all are whole numbers, read volume by
    volume; None for an empty image.

    Raises
    ------
    Failure
        NaN or infinite values, which no units can hold.
    """
    lowest, highest, whole = np.inf, -np.inf, True
    for volume in source.iter_volumes():
        if not volume.size:
            continue
        source.check_finite(volume)
        lowest, highest = min(lowest, volume.min()), max(highest, volume.max())
        whole = whole and bool(np.all(volume == np.round(volume)))
    return None if lowest > highest else (float(lowest), float(highest), whole)


def _extremes(source):
    """The smallest and largest value of a whole image, read again volume by volume."""
    lowest, highest = np.inf, -np.inf
    for volume in source.iter_volumes():
        if volume.size:
            lowest, highest = min(lowest, volume.min()), max(highest, volume.max())
    return lowest, highest
