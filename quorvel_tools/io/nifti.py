"""NIfTI images read and written one volume at a time, so that memory does not grow with the series length.

NIfTI stores the volume axis slowest: each volume is one contiguous run of the file, read or written in turn
through nibabel's openers (gzip for .nii.gz) with the values scaled exactly as nibabel scales them.
"""

import contextlib
from functools import reduce
from operator import mul

import nibabel as nib
import numpy as np
from nibabel.openers import ImageOpener
from nibabel.volumeutils import apply_read_scaling, array_from_file, seek_tell

from quorvel_tools.errors import Failure, UsageError

# Integer, floating-point and complex samples; anything else (RGB, booleans) is not an image to correct.
SAMPLE_KINDS = "iufc"


def one_line(error):
    """An exception's text on one line, for messages that must stay one line."""
    return " ".join(str(error).split())


class NiftiVolumes:
    """The volumes of a NIfTI-1 or NIfTI-2 image (2-D, 3-D or 4-D), as float64 (complex128 for complex data).

    Only the header is read on construction; iter_volumes() reads the data one volume at a time.
    """

    def __init__(self, path, label):
        self.path = path
        self.label = label
        if not path.exists():
            raise UsageError(f"{label} {path} not found")
        try:
            image = nib.load(path)
        except Exception as error:
            raise Failure(f"cannot read {label} {path}: {one_line(error)}") from error
        if not isinstance(image, nib.Nifti1Image):
            raise Failure(f"{label} {path} is not a NIfTI-1 or NIfTI-2 image")
        shape = image.shape
        if not 2 <= len(shape) <= 4:
            raise Failure(
                f"{label} {path} has {len(shape)} dimension(s); quorvel unring takes 2-D, 3-D or 4-D images"
            )
        proxy = image.dataobj
        if proxy.dtype.kind not in SAMPLE_KINDS or proxy.dtype.fields is not None:
            raise Failure(f"{label} {path} stores values of type {proxy.dtype}, which cannot be corrected")
        self.image = image
        self.shape = shape
        self.volume_shape = shape[:3]
        self.volumes = shape[3] if len(shape) == 4 else 1
        self.is_complex = proxy.dtype.kind == "c"
        self.stored_dtype = proxy.dtype.newbyteorder("=")
        # The scale factors as the header gives them (1 and 0 where it sets none).
        self.scaling = (float(proxy.slope), float(proxy.inter))
        self._disk_dtype = proxy.dtype
        self._offset = proxy.offset
        # As nibabel does when asked for float64: the scale factors first become float64 themselves.
        self._slope = _as_float64(proxy.slope)
        self._inter = _as_float64(proxy.inter)
        self._volume_bytes = reduce(mul, self.volume_shape, 1) * proxy.dtype.itemsize

    def iter_volumes(self):
        """Yields each volume in turn, in voxel order, scaled as float64 (complex128 for complex data)."""
        try:
            with ImageOpener(self.path, "rb") as stream:
                for volume in range(self.volumes):
                    yield self._read(stream, volume)
        except OSError as error:
            raise Failure(f"cannot read {self.label} {self.path}: {one_line(error)}") from error
        except EOFError as error:
            raise Failure(f"cannot read {self.label} {self.path}: the file ends early") from error

    def check_finite(self, values):
        """Refuses a volume of this image holding NaN or infinite values, counting those of the whole image.

        Raises
        ------
        Failure
            Naming the image and how many such values it holds.
        """
        if not np.isfinite(values).all():
            bad = sum(np.count_nonzero(~np.isfinite(volume)) for volume in self.iter_volumes())
            raise Failure(
                f"{self.label} {self.path} has {bad} values that are NaN or infinite; the correction needs "
                "finite values"
            )

    def _read(self, stream, volume):
        if self._volume_bytes == 0:
            raw = np.empty(self.volume_shape, self._disk_dtype)
        else:
            raw = array_from_file(
                self.volume_shape, self._disk_dtype, stream, offset=self._offset + volume * self._volume_bytes,
                order="F",
            )
        scaled = apply_read_scaling(raw, self._slope, self._inter)
        return scaled.astype(np.promote_types(scaled.dtype, np.float64), copy=False)


def _as_float64(factor):
    factor = np.asanyarray(factor)
    return factor.astype(np.float64) if np.can_cast(factor, np.float64) else factor


class NiftiVolumeWriter:
    """Writes an image with a template's header and affine, one volume at a time, stored as dtype.

    The file is the same, byte for byte, as nibabel writes for the whole array already in dtype: the header
    (extensions included) first, then each volume in Fortran order. Values arrive already in the stored type;
    scaling (slope, intercept) is recorded for readers to apply, none by default.
    """

    def __init__(self, path, template, dtype, scaling=(1.0, 0.0)):
        dtype = np.dtype(dtype)
        # A stand-in that takes no memory: nibabel only needs its shape and type to fill in the header.
        image = type(template)(np.broadcast_to(np.zeros((), dtype), template.shape), template.affine, template.header)
        image.set_data_dtype(dtype)
        image.update_header()
        header = image.header
        header.set_slope_inter(*scaling)
        self._disk_dtype = header.get_data_dtype()
        self._stack = contextlib.ExitStack()
        self._stream = self._stack.enter_context(ImageOpener(path, "wb"))
        header.write_to(self._stream)
        seek_tell(self._stream, header.get_data_offset(), write0=True)

    def write(self, volume):
        self._stream.write(np.asarray(volume).astype(self._disk_dtype, copy=False).tobytes(order="F"))

    def close(self):
        self._stack.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
