"""The settings of one correction, decided once from what was asked and what the acquisition's metadata says.

`resolve` is the only place where options and metadata meet: `quorvel unring`, `quorvel bids` (in its main
process) and `quorvel demo` call it, and hand the frozen `Settings` it returns to the correction unchanged.
"""

from dataclasses import dataclass

import numpy as np

from quorvel_tools import __version__
from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.io.sidecar import read_sidecar, sidecar_path

# The sampled fractions quorvel.unring supports, with their usual names: full Fourier first, then by decreasing
# fraction; the fraction is unring's pfv.
FRACTIONS = {1.0: "full Fourier", 0.875: "7/8", 0.75: "6/8", 0.625: "5/8"}

# --pf takes 1 for full Fourier, or a partial-Fourier fraction by name (6/8) or value (0.75).
_PARTIAL = [fraction for fraction in FRACTIONS if fraction < 1.0]
FRACTION_NAMES = {"1": 1.0} | {FRACTIONS[f]: f for f in _PARTIAL} | {str(f): f for f in _PARTIAL}

# Converters round the fraction they record; this is far below the 1/8 steps between supported values.
FRACTION_TOLERANCE = 0.01

AXIS_LETTERS = {"i": 0, "j": 1, "k": 2}
DEFAULT_AXES = (0, 1)
MODES = ("auto", "2d", "3d")
PHASE_UNITS = ("radians", "scanner")
OUTPUT_DTYPES = ("float32", "float64", "uint8", "int8", "uint16", "int16", "uint32", "int32")

# minW, maxW and nsh are unsigned 32-bit numbers in the extension.
PARAMETER_LIMIT = 2**32 - 1

# What messages call metadata gathered from a dataset (BIDS inheritance applied) rather than read from a file.
DATASET_METADATA = "its metadata"


@dataclass(frozen=True)
class Request:
    """What was asked for a correction; None (and mode auto) leaves a setting to the metadata.

    Attributes
    ----------
    mode : {"auto", "2d", "3d"}
        auto: 3d where MRAcquisitionType is 3D, else 2d.
    axes : tuple of int or None
        The in-plane voxel axes (x, y) of mode 2d.
    axes_from_metadata : bool
        Without axes, take the two voxel axes other than SliceEncodingDirection (quorvel bids) instead of 0,1.
    pf : float or None
        The sampled fraction; None reads it from the metadata.
    pe_axis : int or None
        The partially sampled voxel axis; None reads it from the metadata.
    min_w, max_w, nsh : int
        The windows and shifts of the subvoxel-shift search.
    dtype : str or None
        The stored type; None: float32, or the input's own type for complex data.
    phase_units : {"radians", "scanner"}
        Units of a separate phase image.
    nthreads : int or None
        The most correction threads; None leaves the thread cap as it is.
    """

    mode: str = "auto"
    axes: tuple | None = None
    axes_from_metadata: bool = False
    pf: float | None = None
    pe_axis: int | None = None
    min_w: int = 1
    max_w: int = 3
    nsh: int = 20
    dtype: str | None = None
    phase_units: str = "radians"
    nthreads: int | None = None


@dataclass(frozen=True)
class Settings:
    """Everything the correction of one series needs, decided; recorded by quorvel bids in each output's sidecar.

    Attributes
    ----------
    mode : {"2d", "3d"}
        Slice by slice, or each volume as a whole.
    fraction : float
        The sampled fraction, a key of FRACTIONS.
    pe_axis : int or None
        The partially sampled voxel axis; None for full Fourier.
    axes : tuple of int or None
        The in-plane voxel axes (x, y); None in mode 3d.
    min_w, max_w, nsh : int
        The windows and shifts of the subvoxel-shift search.
    dtype : str or None
        The stored type; None: float32, or the input's own type for complex data.
    phase_units : {"radians", "scanner"}
        Units of a separate phase image, read and written.
    nthreads : int or None
        The most correction threads; None leaves the thread cap as it is. Never changes the results.
    """

    mode: str
    fraction: float
    pe_axis: int | None
    axes: tuple | None
    min_w: int = 1
    max_w: int = 3
    nsh: int = 20
    dtype: str | None = None
    phase_units: str = "radians"
    nthreads: int | None = None

    @property
    def pfdimf(self):
        """Whether the partially sampled axis is y, the second in-plane axis (quorvel.unring's pfdimf)."""
        return self.pe_axis is None or self.pe_axis == self.axes[1]

    def as_record(self):
        """What decides the output, as recorded in a derivative's sidecar; a run redoes a series recorded
        otherwise. The thread cap never changes the results, so it is not recorded."""
        return {
            "Mode": self.mode,
            "SampledFraction": self.fraction,
            "PartiallySampledAxis": self.pe_axis,
            "InPlaneAxes": None if self.axes is None else list(self.axes),
            "minW": self.min_w,
            "maxW": self.max_w,
            "nsh": self.nsh,
            "OutputDataType": self.dtype,
        }

    def labels(self):
        """What the correction ran with, label -> text, for reports."""
        return {
            "mode": "2d (slice by slice)" if self.mode == "2d" else "3d",
            "partial Fourier": FRACTIONS[self.fraction],
            "partially sampled axis": "none" if self.pe_axis is None else str(self.pe_axis),
            "in-plane axes (x,y)": "all three" if self.axes is None else f"{self.axes[0]},{self.axes[1]}",
            "minW": str(self.min_w),
            "maxW": str(self.max_w),
            "nsh": str(self.nsh),
            "quorvel": __version__,
        }


class Metadata:
    """An acquisition's metadata fields (None when there are none) and the name messages give them.

    A sidecar is read on first use, so that settings the options fix never depend on a sidecar that cannot be
    read.
    """

    def __init__(self, source, fields=None, path=None):
        self.source = source
        self._fields = fields
        self._path = path

    @classmethod
    def beside(cls, image):
        """The BIDS sidecar beside an image, named by its path."""
        path = sidecar_path(image)
        return cls(path, path=path)

    @classmethod
    def of_dataset(cls, fields):
        """Metadata gathered from a dataset, BIDS inheritance applied."""
        return cls(DATASET_METADATA, fields=fields)

    @property
    def fields(self):
        if self._path is not None:
            self._fields, self._path = read_sidecar(self._path), None
        return self._fields


def parse_fraction(text):
    """The sampled fraction --pf names: 1, 7/8, 6/8, 5/8 or their values; None for auto.

    Raises
    ------
    ValueError
        For any other text.
    """
    if text == "auto":
        return None
    if text not in FRACTION_NAMES:
        raise ValueError(f"{text!r} is not one of auto, {', '.join(FRACTION_NAMES)}")
    return FRACTION_NAMES[text]


def axis_from_direction(code):
    """The voxel axis of a BIDS direction (i, j or k, optionally with -), or None if it is not one."""
    if not isinstance(code, str):
        return None
    return AXIS_LETTERS.get(code.strip().removesuffix("-"))


def check_request(request, phase_in=None, phase_out=None):
    """Refuses requests that no metadata can make sound, before anything is read.

    Parameters
    ----------
    request : Request
    phase_in, phase_out : pathlib.Path or None
        A separate phase image and where its correction goes; both or neither.

    Raises
    ------
    UsageError
        minW above maxW, a phase image without its output or the reverse, or an integer stored type for phases
        in radians.
    """
    if request.min_w > request.max_w:
        raise UsageError(f"--minW {request.min_w} is larger than --maxW {request.max_w}")
    if (phase_in is None) != (phase_out is None):
        raise UsageError("--phase and --phase-out go together")
    if phase_in is not None and request.phase_units == "radians" and request.dtype is not None:
        if np.dtype(request.dtype).kind != "f":
            raise UsageError(f"--dtype {request.dtype} cannot hold phases in radians; give a float type")


def resolve(request, metadata):
    """The settings of one series, and the line saying what the metadata chose (None when nothing was).

    Parameters
    ----------
    request : Request
        What was asked.
    metadata : Metadata
        The acquisition's metadata, read only for what the request leaves open.

    Returns
    -------
    settings : Settings
    notice : str or None

    Raises
    ------
    UsageError
        Options that contradict each other or the metadata.
    Failure
        Metadata that cannot be read or gives an unsupported value.
    """
    mode, mode_notice = _mode(request, metadata)
    if mode == "3d":
        _check_3d_options(request)
        axes = None
    else:
        axes = request.axes or (_slice_plane(metadata) if request.axes_from_metadata else DEFAULT_AXES)
    fraction, pe_axis, sampling_notice = _sampling(request, metadata, mode, axes or DEFAULT_AXES)
    settings = Settings(
        mode, fraction, pe_axis, axes, request.min_w, request.max_w, request.nsh, request.dtype,
        request.phase_units, request.nthreads,
    )
    return settings, "; ".join(line for line in (mode_notice, sampling_notice) if line) or None


def _mode(request, metadata):
    """2d or 3d, and a line saying so when auto chose it from MRAcquisitionType; without that field auto means 2d,
    slice by slice, as for any image without a sidecar."""
    if request.mode != "auto":
        return request.mode, None
    fields = metadata.fields
    kind = None if fields is None else fields.get("MRAcquisitionType")
    if kind is None:
        return "2d", None
    mode = "3d" if kind == "3D" else "2d"
    return mode, f"mode {mode} (MRAcquisitionType {kind} in {metadata.source})"


def _check_3d_options(request):
    """Refuses the options that only slice-by-slice correction has."""
    for given, option in ((request.axes, "--axes"), (request.pe_axis, "--pe-axis")):
        if given is not None:
            raise UsageError(
                f"{option} is for mode 2d; mode 3d corrects along all three voxel axes (give --mode 2d to correct "
                "slice by slice)"
            )
    if request.pf is not None and request.pf < 1.0:
        raise UsageError(
            f"--pf {FRACTIONS[request.pf]}: mode 3d corrects full-Fourier data only; give --mode 2d to correct slice "
            "by slice"
        )


def _slice_plane(metadata):
    """The two voxel axes other than SliceEncodingDirection, else 0 and 1."""
    fields = metadata.fields or {}
    if "SliceEncodingDirection" not in fields:
        return DEFAULT_AXES
    direction = fields["SliceEncodingDirection"]
    slice_axis = axis_from_direction(direction)
    if slice_axis is None:
        raise Failure(
            f"{metadata.source} gives SliceEncodingDirection {direction!r}; expected i, j or k, optionally with -"
        )
    return tuple(axis for axis in (0, 1, 2) if axis != slice_axis)


def _supported_fraction(value, source):
    """Maps a recorded sampled fraction onto the supported one it stands for."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        for fraction in FRACTIONS:
            if abs(value - fraction) <= FRACTION_TOLERANCE:
                return fraction
    raise Failure(
        f"{source} gives PartialFourier {value!r}, which is not supported "
        "(5/8, 6/8, 7/8 or 1 for full Fourier); give --pf to override"
    )


def _recorded_fraction(fields, source):
    """The sampled fraction, or None when the metadata does not record one."""
    if fields is None or "PartialFourier" not in fields:
        return None
    return _supported_fraction(fields["PartialFourier"], source)


def _recorded_phase_encoding_axis(fields, source):
    """The phase-encoding voxel axis, or None when the metadata does not record it."""
    if fields is None:
        return None
    # The direction is the more specific field; converters write the axis when the polarity is unknown.
    for key in ("PhaseEncodingDirection", "PhaseEncodingAxis"):
        if key in fields:
            axis = axis_from_direction(fields[key])
            if axis is None:
                raise Failure(f"{source} gives {key} {fields[key]!r}; expected i, j or k, optionally with -")
            return axis
    return None


def _check_in_plane(axis, axis_from, axes):
    if axis not in axes:
        raise UsageError(
            f"the partially sampled axis {axis} (from {axis_from}) is not one of the in-plane axes "
            f"{axes[0]},{axes[1]}; choose --axes that include it"
        )


def _sampling(request, metadata, mode, axes):
    """The sampled fraction, the partially sampled voxel axis (None for full Fourier), and a line saying what the
    metadata chose (None when the options chose everything). Mode 3d takes full Fourier only."""
    if request.pe_axis is not None:
        _check_in_plane(request.pe_axis, "--pe-axis", axes)
    needs_metadata = request.pf is None or (request.pf < 1.0 and request.pe_axis is None)
    fields, source = (metadata.fields, metadata.source) if needs_metadata else (None, None)

    if request.pf is not None:
        fraction, fraction_from = request.pf, "--pf"
    else:
        fraction, fraction_from = _recorded_fraction(fields, source), str(source)
        if fraction is None:
            missing = "no sidecar" if fields is None else "no PartialFourier in"
            return 1.0, None, f"{missing} {source}: assuming full Fourier"
    if fraction == 1.0:
        return 1.0, None, None if request.pf is not None else f"full Fourier (from {source})"
    if mode == "3d":
        raise UsageError(
            f"partial Fourier {FRACTIONS[fraction]} (from {fraction_from}): mode 3d corrects full-Fourier data "
            "only; give --mode 2d to correct slice by slice"
        )

    if request.pe_axis is not None:
        axis, axis_from = request.pe_axis, "--pe-axis"
    else:
        axis, axis_from = _recorded_phase_encoding_axis(fields, source), str(source)
        if axis is None:
            raise UsageError(
                f"partial Fourier {FRACTIONS[fraction]} needs the partially sampled axis: give --pe-axis "
                f"({source} has no PhaseEncodingDirection or PhaseEncodingAxis)"
            )
    _check_in_plane(axis, axis_from, axes)
    if not needs_metadata:
        return fraction, axis, None
    if fraction_from == axis_from:
        return fraction, axis, f"partial Fourier {FRACTIONS[fraction]} along axis {axis} (from {source})"
    return fraction, axis, (
        f"partial Fourier {FRACTIONS[fraction]} (from {fraction_from}) along axis {axis} (from {axis_from})"
    )
