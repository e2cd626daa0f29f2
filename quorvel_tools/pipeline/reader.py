"""The volumes of a series as the correction takes them: the image, and its phase in radians when there is one."""

import itertools
from dataclasses import dataclass

import numpy as np

from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.io.nifti import NiftiVolumes
from quorvel_tools.pipeline.phase import to_radians


@dataclass
class Volume:
    """One volume on its way through the pipeline, in voxel order: before and, once corrected, after."""

    index: int
    values: np.ndarray  # magnitudes, float64
    phase: np.ndarray | None  # phases in radians, or None without phase
    corrected: np.ndarray | None = None  # corrected magnitudes (the corrected real values without phase)
    corrected_phase: np.ndarray | None = None


class SeriesReader:
    """The image of a series and, for complex data given as magnitude and phase, its phase image.

    Only headers are read until volumes() reads, checks and converts the data one volume at a time. A complex
    image holds its own phase.

    Parameters
    ----------
    image : pathlib.Path
        The image (IN).

    Raises
    ------
    UsageError
        When the image is missing.
    Failure
        When it cannot be read or holds values that cannot be corrected.
    """

    def __init__(self, image):
        self.image = NiftiVolumes(image, "IN")
        self.phase = None

    def open_phase(self, path):
        """Adds the phase image of a magnitude image.

        Raises
        ------
        UsageError
            A missing file, a phase image beside a complex image, or shapes that differ.
        Failure
            An unreadable or unsupported file, or a complex phase image.
        """
        if self.image.is_complex:
            raise UsageError(
                f"IN {self.image.path} is complex and holds its own phase; --phase is for magnitude images"
            )
        phase = NiftiVolumes(path, "PHASE_IN")
        if phase.shape != self.image.shape:
            raise UsageError(f"PHASE_IN {path} has shape {phase.shape}, IN has {self.image.shape}; they must match")
        if phase.is_complex:
            raise Failure(f"PHASE_IN {path} is complex; a phase image holds angles (give complex data as IN)")
        self.phase = phase

    @property
    def with_phase(self):
        """Whether the series is complex: a phase image, or a complex image."""
        return self.phase is not None or self.image.is_complex

    def volumes(self, phase_units="radians"):
        """Yields each Volume in turn, checked: finite values, phases within the range of their units.

        Raises
        ------
        Failure
            NaN or infinite values, or phases out of range, in any volume.
        """
        phases = self.phase.iter_volumes() if self.phase is not None else itertools.repeat(None)
        for index, (values, phase) in enumerate(zip(self.image.iter_volumes(), phases)):
            _check_finite(self.image, values)
            if phase is not None:
                _check_finite(self.phase, phase)
                phase = to_radians(phase, phase_units, self.phase)
            if self.image.is_complex:
                values, phase = np.abs(values), np.angle(values)
            yield Volume(index, values, phase)


def _check_finite(source, values):
    if not np.isfinite(values).all():
        bad = sum(np.count_nonzero(~np.isfinite(volume)) for volume in source.iter_volumes())
        raise Failure(
            f"{source.label} {source.path} has {bad} values that are NaN or infinite; the correction needs "
            "finite values"
        )
