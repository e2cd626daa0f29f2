"""The volumes of a series as the correction takes them: magnitudes, and phases in radians for complex data
(a complex image, a magnitude image with its phase image, or a real part with its imaginary part)."""

import itertools
from dataclasses import dataclass

import numpy as np

from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.io.images import affine_of, open_volumes
from quorvel_tools.pipeline.phase import to_radians

# Affines of the two images of a pair may differ by rounding (in millimetres), not by a voxel's placement.
AFFINE_TOLERANCE = 1e-4


@dataclass
class Volume:
    """One volume on its way through the pipeline, in voxel order: before and, once corrected, after."""

    index: int
    values: np.ndarray  # magnitudes, float64
    phase: np.ndarray | None  # phases in radians, or None without phase
    corrected: np.ndarray | None = None  # corrected magnitudes (the corrected real values without phase)
    corrected_phase: np.ndarray | None = None


class SeriesReader:
    """The image of a series and, for complex data given in two images, its phase or its imaginary part.

    Only headers are read until volumes() reads, checks and converts the data one volume at a time. A complex
    image holds its own phase.

    Parameters
    ----------
    image : pathlib.Path
        The image (IN): magnitudes, or the real part of a real and imaginary pair.

    Raises
    ------
    UsageError
        When the image is missing.
    Failure
        When it cannot be read or holds values that cannot be corrected.
    """

    def __init__(self, image):
        self.image = open_volumes(image, "IN")
        self.phase = None
        self.imaginary = None

    def open_phase(self, path):
        """Adds the phase image of a magnitude image.

        Raises
        ------
        UsageError
            A missing file, a phase image beside a complex image, or shapes or affines that differ.
        Failure
            An unreadable or unsupported file, or a complex phase image.
        """
        self.phase = self._partner(path, "PHASE_IN", "--phase is for magnitude images", "a phase image holds angles")

    def open_imaginary(self, path):
        """Adds the imaginary part of a real image: the two are then complex data.

        Raises
        ------
        UsageError
            A missing file, a complex image, or shapes or affines that differ.
        Failure
            An unreadable or unsupported file, or a complex imaginary part.
        """
        self.imaginary = self._partner(
            path, "IMAGINARY_IN", "an imaginary part goes with a real part", "an imaginary part holds real numbers"
        )

    def _partner(self, path, label, purpose, holds):
        if self.image.is_complex:
            raise UsageError(f"IN {self.image.path} is complex and holds its own phase; {purpose}")
        partner = open_volumes(path, label)
        if partner.shape != self.image.shape:
            raise UsageError(
                f"{label} {path} has shape {partner.shape}, IN {self.image.path} has {self.image.shape}; they must "
                "match"
            )
        if not np.allclose(affine_of(partner), affine_of(self.image), rtol=0.0, atol=AFFINE_TOLERANCE):
            raise UsageError(
                f"{label} {path} and IN {self.image.path} have different affines; they must be the same voxels"
            )
        if partner.is_complex:
            raise Failure(f"{label} {path} is complex; {holds} (give complex data as IN)")
        return partner

    @property
    def with_phase(self):
        """Whether the series is complex: a phase image, an imaginary part, or a complex image."""
        return self.phase is not None or self.imaginary is not None or self.image.is_complex

    def volumes(self, phase_units="radians"):
        """Yields each Volume in turn, checked: finite values, phases within the range of their units.

        Raises
        ------
        Failure
            NaN or infinite values, or phases out of range, in any volume.
        """
        partner = self.phase if self.phase is not None else self.imaginary
        partners = partner.iter_volumes() if partner is not None else itertools.repeat(None, self.image.volumes)
        # strict: both images are read to their ends, where a compressed file's checksum is checked.
        for index, (values, other) in enumerate(zip(self.image.iter_volumes(), partners, strict=True)):
            self.image.check_finite(values)
            phase = None
            if other is not None:
                partner.check_finite(other)
            if self.phase is not None:
                phase = to_radians(other, phase_units, self.phase)
            elif self.imaginary is not None:
                values = values + 1j * other
            if values.dtype.kind == "c":
                values, phase = np.abs(values), np.angle(values)
            yield Volume(index, values, phase)
