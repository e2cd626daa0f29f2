"""MRtrix images (.mif, .mif.gz) read and written one volume at a time, their header kept line for line.

A .mif file is a text header of `key: value` lines ending in END, then the voxel data in the same file; a .mif.gz
is the whole file gzip-compressed (through ISA-L, as NIfTI is). The header's layout says in which order and
direction the axes are stored: volumes are handed on as the header's dim indexes them, whatever the order on disk.
An image whose volumes are stored one after another is read in one pass; one that interleaves them (the volume
axis not the slowest) is read in a few passes, each gathering as many volumes as BATCH_BYTES holds, so that
memory stays flat in the number of volumes. Outputs store volumes one after another, the spatial axes in the
input's order and directions.
"""

import contextlib
import math
import os
from dataclasses import dataclass, field
from functools import reduce
from operator import mul

import numpy as np
from isal import igzip

from quorvel_tools import __version__
from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.io.nifti import (
    CHUNK_BYTES,
    COMPRESS_LEVEL,
    GZIP_ERRORS,
    SAMPLE_KINDS,
    StoredVolumes,
    _EndsEarly,
    _read_exactly,
    _reason,
    _skip,
    image_stream,
)

MAGIC = "mrtrix image"

# Headers hold a few dozen lines and one line per volume of dw_scheme; the bound keeps a file without END (or a
# hostile one) from filling memory.
MAX_HEADER_BYTES = 4 << 20

# Volumes gathered per pass over an image that interleaves them: a handful of typical volumes, few passes.
BATCH_BYTES = 128 << 20

# Data start at a multiple of this; the format's own writers align them too.
DATA_ALIGNMENT = 16

# The keys that describe the array; every other key is acquisition metadata, kept as it is.
ARRAY_KEYS = ("dim", "vox", "layout", "datatype", "scaling", "transform", "file")
# Keys the header keeps that are no sidecar field: the gradients go to .bval and .bvec, the history stays with the
# image.
NOT_FIELDS = ("dw_scheme", "command_history")

# datatype names without their byte order, and numpy's kind and size for each.
DATATYPES = {
    "Int8": "i1",
    "UInt8": "u1",
    "Int16": "i2",
    "UInt16": "u2",
    "Int32": "i4",
    "UInt32": "u4",
    "Int64": "i8",
    "UInt64": "u8",
    "Float32": "f4",
    "Float64": "f8",
    "CFloat32": "c8",
    "CFloat64": "c16",
}
BYTE_ORDERS = {"LE": "<", "BE": ">"}


def datatype_name(dtype):
    """The header's datatype for a numpy type, its byte order spelt out where it has one (Float32LE)."""
    dtype = np.dtype(dtype)
    (name,) = [name for name, code in DATATYPES.items() if np.dtype(code) == dtype.newbyteorder("=")]
    if dtype.itemsize == 1:
        return name
    little = dtype.byteorder == "<" or (dtype.byteorder == "=" and np.little_endian)
    return name + ("LE" if little else "BE")


class HeaderError(Exception):
    """A header that cannot be read; its text says why, without the file's name."""


@dataclass
class MifHeader:
    """What an MRtrix image's header says: its array, and every line in order.

    entries holds each (key, value) as read, the array's keys included, so that a copy can be written back
    line for line with only what changed replaced.
    """

    entries: list
    dim: tuple
    vox: tuple
    layout: tuple  # for each axis (its rank from fastest to slowest, whether stored in decreasing order)
    dtype: np.dtype  # with its byte order
    scaling: tuple  # (multiplier, offset): stored value * multiplier + offset is the real value
    transform: np.ndarray  # 3x4: scanner coordinates of the axes in millimetres
    offset: int = 0  # where the data start
    header_end: int = 0  # the first byte after END
    fields: dict = field(default_factory=dict)

    @property
    def affine(self):
        """The voxel-to-scanner matrix (4x4) of the image as dim indexes it."""
        affine = np.eye(4)
        sizes = [value if math.isfinite(value) else 1.0 for value in self.vox[:3]]
        sizes += [1.0] * (3 - len(sizes))
        affine[:3, :3] = self.transform[:, :3] * sizes
        affine[:3, 3] = self.transform[:, 3]
        return affine

    def values(self, key):
        """The values of every line of key, in order."""
        return [value for name, value in self.entries if name == key]


def _numbers(text, kind, key):
    try:
        return tuple(kind(part) for part in text.split(","))
    except ValueError:
        raise HeaderError(f"its {key} {text!r} is not a list of numbers") from None


def _datatype(text):
    base, order = text, "="
    for suffix, code in BYTE_ORDERS.items():
        if text.endswith(suffix):
            base, order = text[: -len(suffix)], code
    if text == "Bit":
        raise HeaderError("it stores values of type Bit, which cannot be corrected")
    if base not in DATATYPES or (order == "=") != (np.dtype(DATATYPES[base]).itemsize == 1):
        raise HeaderError(f"its datatype {text!r} is not one of {', '.join(known_datatypes())}")
    return np.dtype(DATATYPES[base]).newbyteorder(order if order != "=" else "|")


def known_datatypes():
    """Every datatype the header may name, as it names them."""
    names = []
    for name, code in DATATYPES.items():
        names += [name] if np.dtype(code).itemsize == 1 else [name + "LE", name + "BE"]
    return names


def _layout(text, axes):
    parts = [part.strip() for part in text.split(",")]
    layout = []
    for part in parts:
        negative = part.startswith("-")
        try:
            rank = int(part.lstrip("+-"))
        except ValueError:
            raise HeaderError(f"its layout {text!r} is not a list of signed axis ranks") from None
        layout.append((rank, negative))
    if len(layout) != axes or sorted(rank for rank, _ in layout) != list(range(axes)):
        raise HeaderError(f"its layout {text!r} does not order its {axes} axes")
    return tuple(layout)


def parse_header(lines, size):
    """The header of the given text lines (the first being the magic line, the last END), size bytes long.

    Raises
    ------
    HeaderError
        A missing or malformed array key, an unknown datatype, sizes that are not positive, or a file line that
        points outside this file or before the end of the header.
    """
    entries = []
    for line in lines[1:-1]:
        if not line.strip():
            continue
        key, colon, value = line.partition(":")
        if not colon or not key.strip():
            raise HeaderError(f"its header line {line.strip()[:60]!r} is not 'key: value'")
        entries.append((key.strip(), value.strip()))
    found = {}
    for key, value in entries:
        found.setdefault(key, []).append(value)
    for key in ("dim", "datatype", "file"):
        if key not in found:
            raise HeaderError(f"its header has no {key} line")
    for key in ("dim", "vox", "layout", "datatype", "scaling", "file"):
        if len(found.get(key, ())) > 1:
            raise HeaderError(f"its header has {len(found[key])} {key} lines")
    dim = _numbers(found["dim"][0], int, "dim")
    if min(dim) < 1:
        raise HeaderError(f"its dim {found['dim'][0]!r} has a size that is not positive")
    vox = _numbers(found["vox"][0], float, "vox") if "vox" in found else (1.0,) * len(dim)
    if len(vox) != len(dim):
        raise HeaderError(f"its vox {found['vox'][0]!r} does not give a size for each of its {len(dim)} axes")
    layout = _layout(found["layout"][0], len(dim)) if "layout" in found else tuple((i, False) for i in range(len(dim)))
    dtype = _datatype(found["datatype"][0])
    scaling = (1.0, 0.0)
    if "scaling" in found:
        numbers = _numbers(found["scaling"][0], float, "scaling")
        if len(numbers) != 2 or not all(map(math.isfinite, numbers)):
            raise HeaderError(f"its scaling {found['scaling'][0]!r} is not two finite numbers (offset,multiplier)")
        scaling = (numbers[1], numbers[0])
    transform = np.eye(4)[:3]
    if "transform" in found:
        rows = [_numbers(row, float, "transform") for row in found["transform"]]
        if len(rows) != 3 or any(len(row) != 4 for row in rows) or not np.isfinite(rows).all():
            raise HeaderError("its transform is not three rows of four finite numbers")
        transform = np.array(rows)
    name, *offset_text = found["file"][0].split()
    if name != ".":
        raise HeaderError(
            f"its data are in another file (file: {found['file'][0]}); quorvel reads only images whose data follow "
            "the header in the same file"
        )
    try:
        (offset,) = map(int, offset_text)
    except ValueError:
        raise HeaderError(f"its file line {found['file'][0]!r} gives no byte offset") from None
    if offset < size:
        raise HeaderError(f"its data offset {offset} is inside its header, which ends at byte {size}")
    return MifHeader(entries, dim, vox, layout, dtype, scaling, transform, offset, size, metadata_fields(entries))


def read_header(stream):
    """The header at the start of a binary stream, read a line at a time up to END within MAX_HEADER_BYTES.

    Raises
    ------
    HeaderError
        Not an MRtrix image, no END, a header beyond the bound or not text, or as parse_header.
    """
    lines, size = [], 0
    while True:
        line = stream.readline(MAX_HEADER_BYTES - size + 1)
        size += len(line)
        if size > MAX_HEADER_BYTES:
            raise HeaderError(f"its header is larger than {MAX_HEADER_BYTES >> 20} MiB")
        if not line:
            if not lines:
                raise HeaderError("it is empty")
            raise HeaderError("its header has no END line")
        try:
            text = line.decode("utf-8").rstrip("\r\n")
        except UnicodeDecodeError:
            raise HeaderError("its header has no END line before its data") from None
        if not lines and text != MAGIC:
            raise HeaderError(f"it is not an MRtrix image (its first line is not {MAGIC!r})")
        lines.append(text)
        if text.strip() == "END":
            return parse_header(lines, size)


def _scalar(text):
    for kind in (int, float):
        with contextlib.suppress(ValueError):
            return kind(text)
    return text


# pe_scheme rows give the direction as a vector over the image's axes.
_AXIS_CODES = "ijk"


def metadata_fields(entries):
    """The acquisition metadata of a header as a sidecar would hold them: numbers as numbers, a key on several
    lines as a list; the phase encoding of a pe_scheme whose rows share one axis as PhaseEncodingAxis (and
    PhaseEncodingDirection and TotalReadoutTime where all rows agree), unless the header names them itself."""
    grouped = {}
    for key, value in entries:
        if key not in ARRAY_KEYS + NOT_FIELDS:
            grouped.setdefault(key, []).append(value)
    fields = {key: _scalar(values[0]) if len(values) == 1 else values for key, values in grouped.items()}
    rows = grouped.get("pe_scheme", [])
    try:
        vectors = [tuple(float(part) for part in row.split(",")) for row in rows]
    except ValueError:
        return fields
    if not vectors or any(len(vector) != 4 for vector in vectors):
        return fields
    axes = {tuple(abs(value) for value in vector[:3]) for vector in vectors}
    if len(axes) != 1 or sorted(next(iter(axes))) != [0.0, 0.0, 1.0]:
        return fields
    axis = next(iter(axes)).index(1.0)
    fields.setdefault("PhaseEncodingAxis", _AXIS_CODES[axis])
    if len(set(vectors)) == 1:
        fields.setdefault("PhaseEncodingDirection", _AXIS_CODES[axis] + ("-" if vectors[0][axis] < 0 else ""))
        fields.setdefault("TotalReadoutTime", vectors[0][3])
    return fields


def _prod(values):
    return reduce(mul, values, 1)


class MrtrixVolumes(StoredVolumes):
    """The volumes of an MRtrix image (2-D, 3-D or 4-D), as float64 (complex128 for complex data), in the order
    the header's dim indexes them.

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
        When it is not a regular file, cannot be read, is not an MRtrix image or its header is malformed, keeps
        its data in another file, has an unsupported type or number of dimensions, or (uncompressed) is shorter
        than its header claims.
    """

    def __init__(self, path, label):
        self.path = path
        self.label = label
        self.compressed = path.name.endswith(".gz")
        with self._opened() as stream:
            try:
                header = read_header(stream)
            except HeaderError as error:
                raise Failure(f"cannot read {label} {path}: {error}") from None
            except (OSError, EOFError, *GZIP_ERRORS) as error:
                raise Failure(f"cannot read {label} {path}: {_reason(error, path)}") from error
            file_bytes = None if self.compressed else os.fstat(stream.fileno()).st_size
        shape = header.dim
        if not 2 <= len(shape) <= 4:
            raise Failure(
                f"{label} {path} has {len(shape)} dimension(s); quorvel unring takes 2-D, 3-D or 4-D images"
            )
        if header.dtype.kind not in SAMPLE_KINDS:
            raise Failure(f"{label} {path} stores values of type {header.dtype}, which cannot be corrected")
        self.header = header
        self.shape = shape
        self.volume_shape = shape[:3]
        self.volumes = shape[3] if len(shape) == 4 else 1
        self.is_complex = header.dtype.kind == "c"
        self.working_dtype = np.dtype(np.complex128 if self.is_complex else np.float64)
        self.stored_dtype = header.dtype.newbyteorder("=")
        self.scaling = header.scaling
        self.affine = header.affine
        self.volume_voxels = _prod(self.volume_shape)
        self._volume_bytes = self.volume_voxels * header.dtype.itemsize
        self._scaled = header.scaling != (1.0, 0.0)
        self._slope, self._inter = np.float64(header.scaling[0]), np.float64(header.scaling[1])
        self._data_bytes = self.volumes * self._volume_bytes
        claimed = header.offset + self._data_bytes
        if file_bytes is not None and header.offset > file_bytes:
            raise Failure(
                f"cannot read {label} {path}: its data offset {header.offset} is past the end of the file "
                f"({file_bytes} bytes)"
            )
        if file_bytes is not None and file_bytes < claimed:
            raise Failure(
                f"cannot read {label} {path}: its header claims {claimed} bytes ({self._describe_data()}), "
                f"the file has {file_bytes}"
            )
        ranks = [rank for rank, _ in header.layout]
        spatial = sorted(range(len(self.volume_shape)), key=lambda axis: ranks[axis])
        # The volume's axes as stored, slowest first (the volume axis left out), and how to bring them into the
        # order dim gives them.
        self._disk_shape = tuple(self.volume_shape[axis] for axis in reversed(spatial))
        self._to_dim = tuple(len(spatial) - 1 - spatial.index(axis) for axis in range(len(self.volume_shape)))
        self._reversed = tuple(axis for axis in range(len(self.volume_shape)) if header.layout[axis][1])
        if len(shape) == 4:
            rank, negative = header.layout[3]
            self._volume_rank, self._volumes_reversed = rank, negative
        else:
            self._volume_rank, self._volumes_reversed = len(shape) - 1, False
        self.interleaved = self._volume_rank != len(shape) - 1 or self._volumes_reversed

    @property
    def fields(self):
        """The header's acquisition metadata, as a sidecar would hold them."""
        return self.header.fields

    def _opened(self):
        return image_stream(self.path, self.label, self.compressed)

    def _describe_data(self):
        shape = "×".join(map(str, self.volume_shape))
        name = datatype_name(self.header.dtype)
        return f"{self.volumes} volume(s) of {shape} {name} from byte {self.header.offset}"

    def _ends_early(self, volume):
        return Failure(
            f"cannot read {self.label} {self.path}: the data end in volume {volume + 1}; its header claims "
            f"{self._describe_data()}"
        )

    def iter_volumes(self):
        """Yields each volume in turn, indexed as dim gives it, scaled as float64 (complex128 for complex data).

        After the last volume a compressed file is read to its end, so that its checksum and length are checked
        before the caller's loop ends.

        Raises
        ------
        Failure
            When the file cannot be read, is corrupt or ends early, or when its scaling takes values beyond the
            range of float64.
        """
        try:
            if self.interleaved:
                yield from self._interleaved_volumes()
            else:
                yield from self._consecutive_volumes()
        except (OSError, EOFError, *GZIP_ERRORS) as error:
            raise Failure(f"cannot read {self.label} {self.path}: {_reason(error, self.path)}") from error

    def _consecutive_volumes(self):
        with self._opened() as stream:
            _skip(stream, self.header.offset, self.compressed)
            for volume in range(self.volumes):
                try:
                    raw = _read_exactly(stream, self._volume_bytes)
                except _EndsEarly:
                    raise self._ends_early(volume) from None
                yield self._in_dim_order(raw)
            if self.compressed:
                while stream.read(CHUNK_BYTES):
                    pass

    def _interleaved_volumes(self):
        # The data as rows: the stored run of one volume between two steps of the volume axis, in stored order
        # (outer position, then volume).
        item = self.header.dtype.itemsize
        ranks = [rank for rank, _ in self.header.layout]
        row_voxels = _prod(size for size, rank in zip(self.shape, ranks) if rank < self._volume_rank)
        outer = self.volume_voxels // row_voxels
        row_bytes = row_voxels * item
        if self.compressed:
            self._check_length()
        batch_size = min(self.volumes, max(1, BATCH_BYTES // max(self._volume_bytes, 1)))
        rows_per_read = max(1, CHUNK_BYTES // max(row_bytes, 1))
        total_rows = outer * self.volumes
        for first in range(0, self.volumes, batch_size):
            count = min(batch_size, self.volumes - first)
            batch = np.empty((count, outer, row_bytes), np.uint8)
            with self._opened() as stream:
                _skip(stream, self.header.offset, self.compressed)
                for start in range(0, total_rows, rows_per_read):
                    rows = min(rows_per_read, total_rows - start)
                    try:
                        data = _read_exactly(stream, rows * row_bytes).reshape(rows, row_bytes)
                    except _EndsEarly:
                        raise self._ends_early(first) from None
                    index = np.arange(start, start + rows)
                    stored = index % self.volumes
                    volume = self.volumes - 1 - stored if self._volumes_reversed else stored
                    wanted = (volume >= first) & (volume < first + count)
                    batch[volume[wanted] - first, index[wanted] // self.volumes] = data[wanted]
            for position in range(count):
                yield self._in_dim_order(batch[position].reshape(-1))
            # Let go before the next pass allocates its own.
            del batch

    def _check_length(self):
        """Reads a compressed file through once, so that data shorter than the header claims are refused before
        a pass allocates for them."""
        with self._opened() as stream:
            _skip(stream, self.header.offset, True)
            remaining = self._data_bytes
            while remaining > 0:
                piece = stream.read(min(remaining, CHUNK_BYTES))
                if not piece:
                    delivered = self._data_bytes - remaining
                    raise self._ends_early(delivered // max(self._volume_bytes, 1))
                remaining -= len(piece)

    def _in_dim_order(self, raw):
        values = raw.view(self.header.dtype).reshape(self._disk_shape).transpose(self._to_dim)
        if self._reversed:
            values = np.flip(values, self._reversed)
        return np.asfortranarray(self._scale(values))

    def _scaling_text(self):
        multiplier, offset = self.header.scaling
        return f"offset {offset:g}, multiplier {multiplier:g}"


def header_of_nifti(image, dtype):
    """The header an MRtrix image of a NIfTI image's array and placement starts from: dim, vox, layout, datatype
    and transform, the axes stored in the NIfTI's order.

    Parameters
    ----------
    image : nibabel.Nifti1Image or nibabel.Nifti2Image
    dtype : numpy.dtype
        The stored type (little-endian where its byte order is native).

    Returns
    -------
    list of (str, str)
    """
    affine = image.affine
    sizes = np.linalg.norm(affine[:3, :3], axis=0)
    rotation = affine[:3, :3] / np.where(sizes > 0, sizes, 1.0)
    zooms = list(image.header.get_zooms())
    vox = [float(size) for size in sizes[: min(3, len(image.shape))]] + [float(z) for z in zooms[3:]]
    rows = [",".join(_short(value) for value in (*rotation[row], affine[row, 3])) for row in range(3)]
    return [
        ("dim", ",".join(map(str, image.shape))),
        ("vox", ",".join(_short(value) for value in vox)),
        ("layout", ",".join(f"+{axis}" for axis in range(len(image.shape)))),
        ("datatype", datatype_name(np.dtype(dtype).newbyteorder("<"))),
        *(("transform", row) for row in rows),
    ]


def output_layout(layout):
    """The layout an output of an image of this layout stores: the spatial axes in the same order and
    directions, the volume axis (if any) slowest and increasing, so that each volume is written in turn."""
    if len(layout) < 4:
        return tuple(layout)
    spatial = sorted(range(3), key=lambda axis: layout[axis][0])
    return tuple((spatial.index(axis), layout[axis][1]) for axis in range(3)) + ((3, False),)


def layout_text(layout):
    """A layout as the header writes it (+0,+1,+2,+3)."""
    return ",".join(f"{'-' if negative else '+'}{rank}" for rank, negative in layout)


class MrtrixVolumeWriter:
    """Writes an MRtrix image one volume at a time from a source header's lines, stored as dtype.

    Every line of the source header is kept in its order; datatype, layout and scaling say what is stored, a
    command_history line is added after the existing ones, and the file line points at the data that follow.
    The volumes are stored one after another (see output_layout). A .gz name gives a gzip file.

    Parameters
    ----------
    path : pathlib.Path
    entries : list of (str, str)
        The source header's lines.
    shape : tuple of int
    dtype : numpy.dtype
        The stored type, its byte order kept.
    scaling : tuple
        (multiplier, offset) recorded for readers to apply; (1, 0) records none.
    command : str
        The command line the command_history line records.
    """

    def __init__(self, path, entries, shape, dtype, scaling=(1.0, 0.0), command="quorvel unring"):
        self._dtype = np.dtype(dtype)
        layout = _layout(dict(entries).get("layout", layout_text((i, False) for i in range(len(shape)))), len(shape))
        stored = output_layout(layout)
        spatial = sorted(range(min(3, len(shape))), key=lambda axis: stored[axis][0])
        self._to_disk = tuple(reversed(spatial))
        self._reversed = tuple(axis for axis in spatial if stored[axis][1])
        replaced = {
            "datatype": datatype_name(self._dtype),
            "layout": layout_text(stored),
            "scaling": None if scaling == (1.0, 0.0) else f"{_short(scaling[1])},{_short(scaling[0])}",
        }
        lines = []
        for key, value in entries:
            if key == "file":
                continue
            if key in replaced:
                if replaced[key] is not None:
                    lines.append((key, replaced.pop(key)))
                else:
                    replaced.pop(key)
                continue
            lines.append((key, value))
        lines += [(key, value) for key, value in replaced.items() if value is not None]
        history = f"{command}  (version={__version__})"
        last = max((i for i, (key, _) in enumerate(lines) if key == "command_history"), default=len(lines) - 1)
        lines.insert(last + 1, ("command_history", history))
        text = MAGIC + "\n" + "".join(f"{key}: {value}\n" for key, value in lines)
        self.header_text = _with_file_line(text)
        self._stack = contextlib.ExitStack()
        self._stream = self._stack.enter_context(open(path, "wb"))
        if path.name.endswith(".gz"):
            self._stream = self._stack.enter_context(
                igzip.IGzipFile("", "wb", COMPRESS_LEVEL, fileobj=self._stream, mtime=0)
            )
        self._stream.write(self.header_text)

    def write(self, volume):
        values = np.asarray(volume)
        if self._reversed:
            values = np.flip(values, self._reversed)
        values = values.transpose(self._to_disk).astype(self._dtype, copy=False)
        self._stream.write(np.ascontiguousarray(values).tobytes())

    def close(self):
        self._stack.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def _with_file_line(text):
    """The header text with its file line and END, padded with zeros to where the data start."""
    body = text.encode("utf-8")
    offset = len(body)
    while True:
        tail = f"file: . {offset}\nEND\n".encode("ascii")
        aligned = -(-(len(body) + len(tail)) // DATA_ALIGNMENT) * DATA_ALIGNMENT
        if aligned == offset:
            return body + tail + bytes(offset - len(body) - len(tail))
        offset = aligned


def gradients_to_dw_scheme(bvals, bvecs, affine):
    """dw_scheme rows (gx, gy, gz, b in scanner coordinates) from FSL's b-values and vectors.

    FSL's vectors are along the image's voxel axes, the first negated where the voxel-to-scanner matrix has a
    positive determinant.

    Parameters
    ----------
    bvals : array_like, shape (n,)
    bvecs : array_like, shape (3, n)
    affine : array_like, shape (4, 4)

    Returns
    -------
    numpy.ndarray, shape (n, 4)
    """
    rotation = _rotation(affine)
    vectors = np.array(bvecs, dtype=float)
    if np.linalg.det(affine[:3, :3]) > 0:
        vectors[0] = -vectors[0]
    return np.column_stack([(rotation @ vectors).T, np.asarray(bvals, dtype=float)])


def dw_scheme_to_gradients(scheme, affine):
    """FSL's b-values (n,) and vectors (3, n) from dw_scheme rows; the inverse of gradients_to_dw_scheme."""
    scheme = np.asarray(scheme, dtype=float).reshape(-1, 4)
    vectors = np.linalg.solve(_rotation(affine), scheme[:, :3].T)
    if np.linalg.det(affine[:3, :3]) > 0:
        vectors[0] = -vectors[0]
    return scheme[:, 3], vectors + 0.0


def _rotation(affine):
    matrix = np.asarray(affine, dtype=float)[:3, :3]
    sizes = np.linalg.norm(matrix, axis=0)
    return matrix / np.where(sizes > 0, sizes, 1.0)


def parse_dw_scheme(rows, source):
    """The rows of a header's dw_scheme lines as an (n, 4) array.

    Raises
    ------
    Failure
        A row that is not four numbers, naming source.
    """
    try:
        scheme = np.array([[float(part) for part in row.split(",")] for row in rows], dtype=float)
    except ValueError:
        scheme = None
    if scheme is None or scheme.ndim != 2 or scheme.shape[1] != 4:
        raise Failure(f"{source} has a dw_scheme that is not rows of four numbers (gx,gy,gz,b)")
    return scheme


def dw_scheme_lines(scheme):
    """dw_scheme header lines from (n, 4) rows, each number in its shortest exact form."""
    return [("dw_scheme", ",".join(_short(value) for value in row)) for row in np.asarray(scheme, dtype=float)]


def _short(value):
    """A number in its shortest exact form, whole numbers without a point and zero without a sign."""
    value = float(value) + 0.0
    return str(int(value)) if value.is_integer() else repr(value)
