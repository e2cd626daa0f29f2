"""The correction of one volume: the image's voxel axes laid out as quorvel.unring's (1, slices, y, x), and the
call of the 2-D or 3-D correction, on the grid the image was acquired on."""

from dataclasses import dataclass
from functools import partial

import numpy as np

import quorvel
from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.io.quiet import descriptor_1_hidden
from quorvel_tools.pipeline.acquired_grid import on_acquired_grid
from quorvel_tools.unring3d import unring3d


@dataclass(frozen=True)
class Layout:
    """How the voxel axes of one volume of an image map onto the correction's (1, slices, y, x) and back."""

    shape: tuple  # of one volume: the image's first three axes at most
    order: tuple  # axes of the volume padded to 4-D, in (volumes, slices, y, x) order

    @classmethod
    def for_image(cls, shape, axes):
        """The layout of an image of shape whose in-plane axes are axes (x, y).

        Raises
        ------
        UsageError
            When an axis is not one of the image's spatial axes, or both are the same.
        """
        ndim = len(shape)
        x_axis, y_axis = axes
        spatial = range(min(ndim, 3))
        for axis in axes:
            if axis not in spatial:
                raise UsageError(
                    f"--axes {x_axis},{y_axis}: axis {axis} is not a spatial axis of this "
                    f"{ndim}-D image (choose from {', '.join(map(str, spatial))})"
                )
        if x_axis == y_axis:
            raise UsageError(f"--axes {x_axis},{y_axis}: the two in-plane axes must differ")
        # A 2-D image gets a slice axis, and every volume a volume axis, both of length 1.
        (slice_axis,) = {0, 1, 2} - {x_axis, y_axis}
        return cls(shape=tuple(shape[:3]), order=(3, slice_axis, y_axis, x_axis))

    def to_slices(self, image):
        padded = image.reshape(self.shape + (1,) * (4 - len(self.shape)))
        return padded.transpose(self.order)

    def from_slices(self, slices):
        return slices.transpose(np.argsort(self.order)).reshape(self.shape)


def correct_block(settings, block, phase_block, acquired=None):
    """Corrects a block of volumes laid out as the correction takes them, on the grid they were acquired on.

    Parameters
    ----------
    settings : Settings
    block : numpy.ndarray
        Magnitudes, float64, C-ordered, (volumes, slices, y, x) in mode 2d or (volumes, z, y, x) in mode 3d; mode
        2d converts it in place, as quorvel.unring does.
    phase_block : numpy.ndarray or None
        Phases in radians of the same shape, or None for magnitude data.
    acquired : tuple of int or None
        The acquired sizes of (y, x), or (z, y, x) in mode 3d, for a block of one volume that was interpolated;
        None for one acquired as stored, which is corrected by exactly one call of quorvel.unring (or unring3d).

    Returns
    -------
    magnitude, phase : numpy.ndarray, numpy.ndarray or None
        Without phase the magnitude holds the corrected real values.

    Raises
    ------
    ValueError, RuntimeError, MemoryError
        As quorvel.unring and unring3d raise them.
    """
    if acquired is not None:
        return on_acquired_grid(block, phase_block, acquired, partial(correct_block, settings))
    if settings.mode == "3d":
        result, result_phase = unring3d(block, phase_block, minW=settings.min_w, maxW=settings.max_w, nsh=settings.nsh)
    else:
        arguments = dict(
            minW=settings.min_w, maxW=settings.max_w, nsh=settings.nsh, pfv=settings.fraction, pfdimf=settings.pfdimf
        )
        if phase_block is not None:
            arguments.update(phase=phase_block, phase_flag=True)
        result, result_phase = quorvel.unring(block, **arguments)
    return result, result_phase if phase_block is not None else None


# What a MemoryError says when it comes from the allocator (nothing, or C++'s bad_alloc) rather than from a check
# that says how much a correction would take.
ALLOCATOR_MESSAGES = ("", "std::bad_alloc")


def correct_volume(settings, layout, values, phase, verbose=False, acquired=None):
    """Corrects one volume, slice by slice or (mode 3d) as a whole.

    Parameters
    ----------
    settings : Settings
    layout : Layout
        The volume's layout; in mode 3d its in-plane axes are 0 and 1.
    values : numpy.ndarray
        Magnitudes in voxel order, float64.
    phase : numpy.ndarray or None
        Phases in radians, in voxel order.
    verbose : bool
        Let the correction's own lines through to file descriptor 1.
    acquired : tuple of int or None
        For an interpolated series, the acquired sizes as SeriesGrid.block_sizes gives them; None for one
        acquired as stored.

    Returns
    -------
    magnitude, phase : numpy.ndarray, numpy.ndarray or None
        In voxel order; without phase the magnitude holds the corrected real values.

    Raises
    ------
    Failure
        When the correction refuses the data, or would take more memory than there is (saying how much).
    MemoryError
        When the allocator cannot give the memory it needs: its error says nothing of where, and the caller
        knows which file it is correcting.
    """
    # Private C-ordered copies: the correction converts its inputs in place.
    block = np.array(layout.to_slices(values), dtype=np.float64, order="C")
    phase_block = np.array(layout.to_slices(phase), order="C") if phase is not None else None
    try:
        with descriptor_1_hidden(not verbose):
            result, result_phase = correct_block(settings, block, phase_block, acquired)
    except (ValueError, RuntimeError, MemoryError) as error:
        if isinstance(error, MemoryError) and str(error) in ALLOCATOR_MESSAGES:
            raise
        message = str(error).removeprefix("Error: ") or type(error).__name__
        raise Failure(f"correction failed: {message}") from error
    magnitude = layout.from_slices(result)
    return magnitude, layout.from_slices(result_phase) if phase is not None else None
