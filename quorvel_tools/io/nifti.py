"""NIfTI images read and written one volume at a time, so that memory does not grow with the series length.

NIfTI stores the volume axis slowest: each volume is one contiguous run of the file, read or written in turn,
with the values scaled exactly as nibabel scales them. Compressed files go through ISA-L's gzip, several times
faster than zlib at the same size; they stay ordinary gzip that every reader opens.
"""

import contextlib
import os
from functools import reduce
from operator import mul

import nibabel as nib
import numpy as np
from isal import igzip, isal_zlib
from nibabel.fileholders import FileHolder
from nibabel.imageglobals import logger as nibabel_logger
from nibabel.volumeutils import apply_read_scaling, seek_tell

from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.io.files import NotRegularFile, open_regular

# Integer, floating-point and complex samples; anything else (RGB, booleans) is not an image to correct.
SAMPLE_KINDS = "iufc"

# The header block nibabel sniffs to tell NIfTI-1 from NIfTI-2 (the larger, NIfTI-2's).
HEADER_BYTES = nib.Nifti2Header.sizeof_hdr

# Each header's size and the magic that starts its kind; nibabel would read a NIfTI-1 header of another size
# after "fixing" it, and take a dim[0] beyond 7 as a sign of the other byte order.
HEADER_KINDS = (
    (nib.Nifti1Image, nib.nifti1.header_dtype, (b"ni1", b"n+1")),
    (nib.Nifti2Image, nib.nifti2.header_dtype, (b"n+2",)),
)

# Header fields that place the voxels in space: NaN or infinity there gives no affine.
GEOMETRY_FIELDS = (
    "pixdim", "quatern_b", "quatern_c", "quatern_d", "qoffset_x", "qoffset_y", "qoffset_z", "srow_x", "srow_y",
    "srow_z",
)

# Data are read in pieces of at most this size, and a volume is put together only once all of it has arrived:
# a header claiming more than a compressed file holds then costs no more memory than the data really there.
CHUNK_BYTES = 1 << 22

# ISA-L's level 1: as small as zlib's level 1 on noisy images, at several times its speed (level 0 is larger).
COMPRESS_LEVEL = 1

# What gzip reports for a corrupt stream: a bad CRC, length or header (OSError), or a bad deflate block.
GZIP_ERRORS = (igzip.BadGzipFile, isal_zlib.error)


def error_text(error):
    """An exception's text on one line, for messages that must stay one line."""
    return " ".join(str(error).split())


def is_compressed(path):
    """Whether a NIfTI file is gzip-compressed: nibabel, too, goes by the name.

    Parameters
    ----------
    path : pathlib.Path

    Returns
    -------
    bool
    """
    return path.name.endswith(".gz")



@contextlib.contextmanager
def image_stream(path, label, compressed):
    """An image file's (decompressed) bytes as a stream, opened only if it is a regular file.

    Raises
    ------
    UsageError
        When there is no such file.
    Failure
        When it is not a regular file or cannot be opened, naming it with label.
    """
    try:
        raw = open_regular(path)
    except FileNotFoundError:
        raise UsageError(f"{label} {path} not found") from None
    except NotRegularFile as error:
        raise Failure(f"{label} {path} {error}") from None
    except OSError as error:
        raise Failure(f"cannot read {label} {path}: {error.strerror or error}") from error
    with raw:
        if compressed:
            with igzip.IGzipFile(fileobj=raw, mode="rb") as stream:
                yield stream
        else:
            yield raw

class _EndsEarly(Exception):
    """The data end before the header's claimed size."""


class StoredVolumes:
    """What the image readers share: the stored values scaled into the working type, and the check for values the
    correction cannot take. A reader sets label, path, working_dtype, _slope, _inter and _scaled, and gives
    iter_volumes and _scaling_text (its header's words for the scaling)."""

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

    def _scale(self, raw):
        with np.errstate(over="ignore", invalid="ignore"):
            values = apply_read_scaling(raw, self._slope, self._inter).astype(self.working_dtype, copy=False)
        if self._scaled and not np.isfinite(values).all():
            if (np.isfinite(raw) & ~np.isfinite(values)).any():
                raise Failure(
                    f"{self.label} {self.path}: its scaling ({self._scaling_text()}) takes values beyond the range of "
                    "float64"
                )
        return values


class NiftiVolumes(StoredVolumes):
    """The volumes of a NIfTI-1 or NIfTI-2 image (2-D, 3-D or 4-D), as float64 (complex128 for complex data).

    Only the header is read on construction, from a regular file whose size (uncompressed) must hold the data it
    claims; iter_volumes() reads the data one volume at a time.

    Parameters
    ----------
    path : pathlib.Path
    label : str
        The image's name in messages (IN, PHASE_IN).

    Raises
    ------
    UsageError
        When the file does not exist.
    Failure
        When it is not a regular file, cannot be read, is not NIfTI, has an unsupported type or number of
        dimensions, or (uncompressed) is shorter than its header claims.
    """

    def __init__(self, path, label):
        self.path = path
        self.label = label
        self.compressed = is_compressed(path)
        with self._opened() as stream:
            try:
                image = _read_image(stream)
            except _BadHeader as error:
                raise Failure(f"cannot read {label} {path}: {error}") from None
            except Exception as error:
                raise Failure(f"cannot read {label} {path}: {_reason(error, path)}") from error
            file_bytes = None if self.compressed else os.fstat(stream.fileno()).st_size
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
        self.working_dtype = np.dtype(np.complex128 if self.is_complex else np.float64)
        self.stored_dtype = proxy.dtype.newbyteorder("=")
        # The scale factors as the header gives them (1 and 0 where it sets none).
        self.scaling = (float(proxy.slope), float(proxy.inter))
        self._disk_dtype = proxy.dtype
        self._offset = proxy.offset
        # As nibabel does when asked for float64: the scale factors first become float64 themselves.
        self._slope = _as_float64(proxy.slope)
        self._inter = _as_float64(proxy.inter)
        self._scaled = (proxy.slope, proxy.inter) != (1, 0)
        self.volume_voxels = reduce(mul, self.volume_shape, 1)
        self._volume_bytes = self.volume_voxels * proxy.dtype.itemsize
        claimed = self._offset + self.volumes * self._volume_bytes
        if file_bytes is not None and file_bytes < claimed:
            raise Failure(
                f"cannot read {label} {path}: its header claims {claimed} bytes ({self._describe_data()}), "
                f"the file has {file_bytes}"
            )

    def _opened(self):
        return image_stream(self.path, self.label, self.compressed)

    def _describe_data(self):
        shape = "×".join(map(str, self.volume_shape))
        return f"{self.volumes} volume(s) of {shape} {self._disk_dtype.name} from byte {self._offset}"

    def iter_volumes(self):
        """Yields each volume in turn, in voxel order, scaled as float64 (complex128 for complex data).

        After the last volume a compressed file is read to its end, so that its checksum and length are checked
        before the caller's loop ends.

        Raises
        ------
        Failure
            When the file cannot be read, is corrupt or ends early, or when its scaling takes values beyond the
            range of float64.
        """
        with self._opened() as stream:
            try:
                _skip(stream, self._offset, self.compressed)
                for volume in range(self.volumes):
                    try:
                        raw = _read_exactly(stream, self._volume_bytes)
                    except _EndsEarly:
                        raise Failure(
                            f"cannot read {self.label} {self.path}: the data end in volume {volume + 1}; its header "
                            f"claims {self._describe_data()}"
                        ) from None
                    yield self._scale(raw.view(self._disk_dtype).reshape(self.volume_shape, order="F"))
                if self.compressed:
                    while stream.read(CHUNK_BYTES):
                        pass
            except (OSError, EOFError, *GZIP_ERRORS) as error:
                raise Failure(f"cannot read {self.label} {self.path}: {_reason(error, self.path)}") from error

    def _scaling_text(self):
        return f"scl_slope {float(np.real(self._slope)):g}, scl_inter {float(np.real(self._inter)):g}"


class _BadHeader(Exception):
    """A header that is not NIfTI, or whose fields NIfTI does not allow; its text says which."""


def _read_image(stream):
    """The image whose header starts the stream, as nibabel's NIfTI-1 or NIfTI-2 class, its header checked first.

    Raises
    ------
    _BadHeader
        For another kind of file, and for a header nibabel would read only by guessing or after logging a fix.
    """
    block = stream.read(HEADER_BYTES)
    image_class = _checked_header_class(block)
    stream.seek(0)
    # What nibabel would still log (an unknown data type) is said in the message of the error it raises; without
    # a handler the log line would still reach stderr through logging's last resort, so the logger is disabled.
    disabled, nibabel_logger.disabled = nibabel_logger.disabled, True
    try:
        return image_class.from_file_map({"image": FileHolder(fileobj=stream)})
    finally:
        nibabel_logger.disabled = disabled


def _checked_header_class(block):
    """The image class of a header block, once its size, dimensions and geometry are found to be valid."""
    for image_class, dtype, magics in HEADER_KINDS:
        if len(block) < dtype.itemsize:
            continue
        fields = np.ndarray((), dtype, block[: dtype.itemsize])
        if fields["magic"] not in magics:
            continue
        size = image_class.header_class.sizeof_hdr
        # The byte order is the one in which the header gives its own size.
        if fields["sizeof_hdr"] != size:
            fields = fields.byteswap()
            if fields["sizeof_hdr"] != size:
                raise _BadHeader(f"its header's sizeof_hdr is {fields.byteswap()['sizeof_hdr']}, not {size}")
        dim = fields["dim"]
        if not 1 <= dim[0] <= 7:
            raise _BadHeader(f"its header's dim[0] is {dim[0]}; NIfTI allows 1 to 7 dimensions")
        for axis in range(1, dim[0] + 1):
            if dim[axis] < 0:
                raise _BadHeader(f"its header's dim[{axis}] is {dim[axis]}; a size cannot be negative")
        if int(fields["datatype"]) not in nib.nifti1.data_type_codes.code:
            raise _BadHeader(f"its header's datatype {fields['datatype']} is no NIfTI data type")
        for name in GEOMETRY_FIELDS:
            if not np.isfinite(fields[name]).all():
                raise _BadHeader(f"its header's {name} holds NaN or infinite values, which place no voxel")
        return image_class
    raise _BadHeader("it is not a NIfTI-1 or NIfTI-2 image")


def _skip(stream, count, compressed):
    if not compressed:
        stream.seek(count)
        return
    # Bounded pieces: a compressed stream can only be skipped by reading it.
    while count > 0:
        piece = stream.read(min(count, CHUNK_BYTES))
        if not piece:
            return
        count -= len(piece)


def _read_exactly(stream, size):
    """size bytes as a writable uint8 array, read in pieces and assembled only once all have arrived."""
    pieces = []
    remaining = size
    while remaining:
        piece = stream.read(min(remaining, CHUNK_BYTES))
        if not piece:
            raise _EndsEarly
        pieces.append(piece)
        remaining -= len(piece)
    data = np.empty(size, np.uint8)
    position = 0
    # Each piece is let go once copied: the volume is never held twice over.
    pieces.reverse()
    while pieces:
        piece = pieces.pop()
        data[position : position + len(piece)] = np.frombuffer(piece, np.uint8)
        position += len(piece)
    return data


def _reason(error, path):
    """Why a file could not be read, in words; for a compressed file, data after the end of its gzip members are
    told from a member that ends early or is corrupt."""
    if is_compressed(path) and isinstance(error, (EOFError, *GZIP_ERRORS)):
        offset = _end_of_members(path)
        if offset is not None:
            return f"data that are no gzip member follow the end of the compressed image, from byte {offset}"
    if isinstance(error, EOFError):
        return "the compressed data end early"
    if isinstance(error, GZIP_ERRORS):
        return f"corrupt compressed data ({error_text(error)})"
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return error_text(error)


def _end_of_members(path):
    """The offset of the first byte after the gzip members at the start of path that is neither another member nor
    one of the zero bytes gzip(1) accepts at the end; None when there is none, or when a member ends early or is
    corrupt (or the file cannot be read again)."""
    try:
        with open(path, "rb") as raw:
            decompressor, offset, data = isal_zlib.decompressobj(31), 0, b""
            while True:
                data = data or raw.read(CHUNK_BYTES)
                if not data:
                    return None
                size = len(data)
                decompressor.decompress(data, CHUNK_BYTES)
                data = decompressor.unused_data if decompressor.eof else decompressor.unconsumed_tail
                offset += size - len(data)
                if not decompressor.eof:
                    continue
                data += raw.read(max(0, 2 - len(data)))
                if data.startswith(b"\x1f\x8b"):
                    decompressor = isal_zlib.decompressobj(31)
                    continue
                while data:
                    if data.count(0) != len(data):
                        return offset
                    data = raw.read(CHUNK_BYTES)
                return None
    except (OSError, *GZIP_ERRORS):
        return None


def _as_float64(factor):
    factor = np.asanyarray(factor)
    return factor.astype(np.float64) if np.can_cast(factor, np.float64) else factor


class NiftiVolumeWriter:
    """Writes an image with a template's header and affine, one volume at a time, stored as dtype.

    The file holds the same bytes, once decompressed, as nibabel writes for the whole array already in dtype:
    the header (extensions included) first, then each volume in Fortran order. A .gz name gives a gzip file.
    Values arrive already in the stored type; scaling (slope, intercept) is recorded for readers to apply, none
    by default.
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
        self._stream = self._stack.enter_context(open(path, "wb"))
        if is_compressed(path):
            # No name and no time in the gzip header: the same image always gives the same file.
            self._stream = self._stack.enter_context(
                igzip.IGzipFile("", "wb", COMPRESS_LEVEL, fileobj=self._stream, mtime=0)
            )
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
