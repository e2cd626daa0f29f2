"""The correction of one volume: the image's voxel axes laid out as quorvel.unring's (1, slices, y, x), and the
call of the 2-D or 3-D correction."""

from dataclasses import dataclass

import numpy as np

import quorvel
from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.io.quiet import descriptor_1_hidden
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


def correct_volume(settings, layout, values, phase, verbose=False):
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

    Returns
    -------
    magnitude, phase : numpy.ndarray, numpy.ndarray or None
        In voxel order; without phase the magnitude holds the corrected real values.

    Raises
    ------
    Failure
        When the correction refuses the data or runs out of memory.
    """
    # Private C-ordered copies: the correction converts its inputs in place.
    block = np.array(layout.to_slices(values), dtype=np.float64, order="C")
    phase_block = np.array(layout.to_slices(phase), order="C") if phase is not None else None
    try:
        if settings.mode == "3d":
            result, result_phase = unring3d(
                block, phase_block, minW=settings.min_w, maxW=settings.max_w, nsh=settings.nsh
            )
        else:
            arguments = dict(
                minW=settings.min_w, maxW=settings.max_w, nsh=settings.nsh, pfv=settings.fraction,
                pfdimf=settings.pfdimf,
            )
            if phase_block is not None:
                arguments.update(phase=phase_block, phase_flag=True)
            with descriptor_1_hidden(not verbose):
                result, result_phase = quorvel.unring(block, **arguments)
    except (ValueError, RuntimeError, MemoryError) as error:
        message = str(error).removeprefix("Error: ") or type(error).__name__
        raise Failure(f"correction failed: {message}") from error
    magnitude = layout.from_slices(result)
    return magnitude, layout.from_slices(result_phase) if phase is not None else None
