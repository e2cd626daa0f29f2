"""The settings of one correction, decided once from what was asked and what the acquisition's metadata says.

`resolve` is the only place where options and metadata meet: `quorvel unring`, `quorvel bids` (in its main
process) and `quorvel demo` call it, and hand the frozen `Settings` it returns to the correction unchanged. The
one thing metadata cannot decide, the units of a phase image without Units, its stored values decide in
`settle_phase_units`, once, where the image is read. The metadata are read as dcm2niix writes them for Siemens,
GE and Philips scanners: the sampled fraction from PartialFourier or from the phase-encoding steps, and the
acquired matrix the reconstruction may have interpolated.
"""

import math
from dataclasses import dataclass, replace
from fractions import Fraction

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

# PartialFourierDirection as enhanced DICOM spells it, and as older converters wrote it.
PARTIAL_FOURIER_DIRECTIONS = {
    "PHASE": "phase",
    "COL": "phase",
    "ROW": "phase",
    "FREQUENCY": "readout",
    "READ": "readout",
    "SLICE_SELECT": "slice",
    "SLICE": "slice",
}

# --acquired-matrix: decide from the metadata and the data, or take every axis as acquired as stored.
ACQUIRED_MATRIX_WORDS = ("auto", "none")

AXIS_LETTERS = {"i": 0, "j": 1, "k": 2}
DEFAULT_AXES = (0, 1)
MODES = ("auto", "2d", "3d")
# A phase image's stored units: radians, or the scanner's whole numbers standing for -pi..pi, signed as converters
# write them after the scanner's rescaling (-4096..4095) or unsigned as the scanner stores them (0..4095); auto
# takes radians where the phase's metadata says Units rad, else decides from the stored values.
PHASE_UNITS = ("auto", "radians", "scanner", "scanner-unsigned")
SCANNER_RANGES = {"scanner": (-4096, 4095), "scanner-unsigned": (0, 4095)}
# The correction's own limit on phases: pi, rounded up as the correction rounds it.
PHASE_LIMIT = 3.1416
# "input" stores each output in its input's own type (and, for integers, its scale factors).
OUTPUT_DTYPES = ("float32", "float64", "uint8", "int8", "uint16", "int16", "uint32", "int32", "input")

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
        The stored type; None: float32, or the input's own type for complex data; "input": each output in its
        input's type.
    phase_units : {"auto", "radians", "scanner", "scanner-unsigned"}
        Units of a separate phase image; auto: from its metadata's Units, else from its stored values.
    nthreads : int or None
        The most correction threads; None leaves the thread cap as it is.
    acquired_matrix : {"auto", "none"} or tuple of int
        The grid the image was acquired on: auto finds it from the metadata and the data, none takes the stored
        grid, and sizes give it for voxel axes 0, 1 (and 2), the others as stored.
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
    phase_units: str = "auto"
    nthreads: int | None = None
    acquired_matrix: str | tuple = "auto"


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
        The stored type; None: float32, or the input's own type for complex data; "input": each output in its
        input's type.
    phase_units : {"radians", "scanner", "scanner-unsigned", "auto"}
        Units of a separate phase image, read and written; auto until its stored values decide them
        (settle_phase_units).
    phase_units_from : {"option", "metadata", "values"}
        What decided the phase units: --phase-units, the phase's Units, or its stored values.
    nthreads : int or None
        The most correction threads; None leaves the thread cap as it is. Never changes the results.
    acquired_matrix : {"auto", "none"} or tuple of int
        As asked (Request.acquired_matrix); the correction finds the grid from it, matrix_readings and the data.
    matrix_readings : tuple of (int, MatrixReading)
        What the metadata say of the acquired size of voxel axes, with auto.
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
    phase_units_from: str = "option"
    nthreads: int | None = None
    acquired_matrix: str | tuple = "auto"
    matrix_readings: tuple = ()

    @property
    def pfdimf(self):
        """Whether the partially sampled axis is y, the second in-plane axis (quorvel.unring's pfdimf)."""
        return self.pe_axis is None or self.pe_axis == self.axes[1]

    def as_record(self, with_phase=False):
        """What decides the output, as recorded in a derivative's sidecar; a run redoes a series recorded
        otherwise. The thread cap never changes the results, so it is not recorded; the phase units only where
        there is a separate phase image (with_phase)."""
        record = {
            "Mode": self.mode,
            "SampledFraction": self.fraction,
            "PartiallySampledAxis": self.pe_axis,
            "InPlaneAxes": None if self.axes is None else list(self.axes),
            "minW": self.min_w,
            "maxW": self.max_w,
            "nsh": self.nsh,
            "OutputDataType": self.dtype,
            "AcquiredMatrix": (
                self.acquired_matrix if isinstance(self.acquired_matrix, str) else list(self.acquired_matrix)
            ),
        }
        if with_phase:
            record |= {"PhaseUnits": self.phase_units, "PhaseUnitsFrom": self.phase_units_from}
        return record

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


def parse_acquired_matrix(text):
    """The value of --acquired-matrix: auto, none, or the acquired sizes of voxel axes 0, 1 (and 2).

    Raises
    ------
    ValueError
        For anything else, with a one-line message.
    """
    word = text.strip().lower()
    if word in ACQUIRED_MATRIX_WORDS:
        return word
    try:
        sizes = tuple(int(part) for part in word.split(","))
    except ValueError:
        sizes = ()
    if len(sizes) not in (2, 3) or min(sizes) < 1:
        raise ValueError(f"{text!r} is not auto, none, or acquired sizes NX,NY or NX,NY,NZ (positive whole numbers)")
    return sizes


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
        minW above maxW, or a phase image without its output or the reverse.
    """
    if request.min_w > request.max_w:
        raise UsageError(f"--minW {request.min_w} is larger than --maxW {request.max_w}")
    if (phase_in is None) != (phase_out is None):
        raise UsageError("--phase and --phase-out go together")


def resolve(request, metadata, phase_metadata=None):
    """The settings of one series, and the line saying what the metadata chose (None when nothing was).

    Parameters
    ----------
    request : Request
        What was asked.
    metadata : Metadata
        The acquisition's metadata, read only for what the request leaves open.
    phase_metadata : Metadata or None
        The metadata of a separate phase image, read for its Units when the request leaves them open.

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
    units, units_from, units_notice = _phase_units(request, phase_metadata)
    readings = _matrix_readings(metadata, mode, axes) if request.acquired_matrix == "auto" else ()
    settings = Settings(
        mode, fraction, pe_axis, axes, request.min_w, request.max_w, request.nsh, request.dtype, units, units_from,
        request.nthreads, request.acquired_matrix, readings,
    )
    notices = (mode_notice, sampling_notice, units_notice)
    return settings, "; ".join(line for line in notices if line) or None


def _phase_units(request, phase_metadata):
    """The phase units the option or the phase's Units give, or auto (from the stored values), what decided them,
    and a line saying so when the metadata did."""
    if request.phase_units != "auto":
        return request.phase_units, "option", None
    fields = None if phase_metadata is None else phase_metadata.fields
    if fields is not None and fields.get("Units") == "rad":
        return "radians", "metadata", f"phase in radians (Units rad in {phase_metadata.source})"
    return "auto", "values", None


def settle_phase_units(settings, extent, source):
    """Settings whose phase units are left to the stored values (auto), decided from those values.

    Values within ±3.1416 are radians; whole numbers within 0..4095 are the scanner's unsigned units, and within
    -4096..4095 its signed ones (a phase image spans the whole circle, so signed values are never all
    non-negative).

    Parameters
    ----------
    settings : Settings
    extent : tuple of (float, float, bool) or None
        The phase image's smallest and largest value and whether all are whole numbers; None when it is empty.
    source : str
        The phase image as messages name it.

    Returns
    -------
    settings : Settings
        With the units decided; settings whose units were decided already come back as they are.
    notice : str or None
        The line saying which units the values chose.

    Raises
    ------
    Failure
        Values that fit none of the units.
    """
    if settings.phase_units != "auto":
        return settings, None
    if extent is None:
        return replace(settings, phase_units="radians"), None
    low, high, whole = extent
    held = f"{source} holds {'whole numbers' if whole else 'values'} from {low:g} to {high:g}"
    if max(-low, high) <= PHASE_LIMIT:
        return replace(settings, phase_units="radians"), f"phase in radians ({held})"
    # The unsigned range first: it lies inside the signed one.
    for units in ("scanner-unsigned", "scanner"):
        lowest, highest = SCANNER_RANGES[units]
        if whole and lowest <= low and high <= highest:
            return replace(settings, phase_units=units), (
                f"phase in {units} units, {lowest}..{highest} for -pi..pi ({held})"
            )
    raise Failure(
        f"{held}: neither radians (within ±3.1416) nor the scanner's whole numbers (-4096..4095 or 0..4095); "
        "give --phase-units"
    )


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


def _recorded_axis(fields, source, key):
    """The voxel axis a direction field names, or None when the field is missing."""
    if not fields or key not in fields:
        return None
    axis = axis_from_direction(fields[key])
    if axis is None:
        raise Failure(f"{source} gives {key} {fields[key]!r}; expected i, j or k, optionally with -")
    return axis


def _slice_plane(metadata):
    """The two voxel axes other than SliceEncodingDirection, else 0 and 1."""
    slice_axis = _recorded_axis(metadata.fields, metadata.source, "SliceEncodingDirection")
    if slice_axis is None:
        return DEFAULT_AXES
    return tuple(axis for axis in (0, 1, 2) if axis != slice_axis)


def _recorded_phase_encoding_axis(fields, source):
    """The phase-encoding voxel axis and the field that names it, or None when the metadata do not record it."""
    # The direction is the more specific field; converters write the axis when the polarity is unknown.
    for key in ("PhaseEncodingDirection", "PhaseEncodingAxis"):
        axis = _recorded_axis(fields, source, key)
        if axis is not None:
            return axis, f"{key} {fields[key]!r}"
    return None


def _check_in_plane(axis, axis_from, axes):
    if axis not in axes:
        raise UsageError(
            f"the partially sampled axis {axis} (from {axis_from}) is not one of the in-plane axes "
            f"{axes[0]},{axes[1]}; choose --axes that include it"
        )


def _partially_sampled_axis(fields, source, direction, name, axes):
    """The voxel axis partial Fourier leaves samples out along, and the fields that say so; None for an axis
    across the slices (the slices are then fully sampled).

    Raises
    ------
    UsageError
        When the metadata do not say which axis that is.
    """
    phase_encoding = _recorded_phase_encoding_axis(fields, source)
    if direction == "slice":
        slice_axis = _recorded_axis(fields, source, "SliceEncodingDirection")
        if slice_axis is None or slice_axis not in axes:
            return None
        return slice_axis, (
            f"PartialFourierDirection {fields['PartialFourierDirection']!r} and SliceEncodingDirection "
            f"{fields['SliceEncodingDirection']!r}"
        )
    if phase_encoding is None:
        raise UsageError(
            f"partial Fourier {name} needs the partially sampled axis: give --pe-axis "
            f"({source} has no PhaseEncodingDirection or PhaseEncodingAxis)"
        )
    axis, described = phase_encoding
    if direction == "phase":
        return axis, described
    # The readout is the other in-plane axis.
    described = f"PartialFourierDirection {fields['PartialFourierDirection']!r} across {described}"
    if axis not in axes:
        raise UsageError(
            f"partial Fourier {name} along the readout (from {described} in {source}) needs the readout among the "
            f"in-plane axes {axes[0]},{axes[1]}: give --pe-axis"
        )
    return axes[1] if axis == axes[0] else axes[0], described


def _sampling(request, metadata, mode, axes):
    """The sampled fraction, the partially sampled voxel axis (None for full Fourier), and a line saying what the
    metadata chose, naming the fields (None when the options chose everything). Mode 3d takes full Fourier only."""
    if request.pe_axis is not None:
        _check_in_plane(request.pe_axis, "--pe-axis", axes)
    needs_metadata = request.pf is None or (request.pf < 1.0 and request.pe_axis is None)
    fields, source = (metadata.fields, metadata.source) if needs_metadata else (None, None)

    if request.pf is not None:
        fraction, fraction_from = request.pf, None
        direction = _partial_fourier_direction(fields, source) if fields else "phase"
    else:
        reading = sampled_fraction(fields, source)
        if reading is None:
            if fields is None:
                return 1.0, None, f"no sidecar {source}: assuming full Fourier"
            return 1.0, None, (
                f"no PartialFourier in {source}, nor phase-encoding steps that give it: assuming full Fourier"
            )
        fraction, fraction_from, direction = reading.fraction, reading.fields, reading.direction
    name = FRACTIONS[fraction]
    if fraction == 1.0:
        return 1.0, None, None if fraction_from is None else f"full Fourier (from {fraction_from} in {source})"
    if mode == "3d":
        given = "--pf" if fraction_from is None else f"{fraction_from} in {source}"
        raise UsageError(
            f"partial Fourier {name} (from {given}): mode 3d corrects full-Fourier data only; give --mode 2d to "
            "correct slice by slice"
        )

    if request.pe_axis is not None:
        axis, axis_from = request.pe_axis, None
    else:
        found = _partially_sampled_axis(fields, source, direction, name, axes)
        if found is None:
            return 1.0, None, (
                f"partial Fourier {name} across the slices (from {fraction_from} in {source}): each slice is fully "
                "sampled, so it is corrected as full Fourier"
            )
        axis, axis_from = found
        _check_in_plane(axis, f"{axis_from} in {source}", axes)
    if not needs_metadata:
        return fraction, axis, None
    if fraction_from is not None and axis_from is not None:
        said = f"along axis {axis} (from {fraction_from} and {axis_from} in {source})"
    elif fraction_from is None:
        said = f"(from --pf) along axis {axis} (from {axis_from} in {source})"
    else:
        said = f"(from {fraction_from} in {source}) along axis {axis} (from --pe-axis)"
    return fraction, axis, f"partial Fourier {name} {said}"


def _matrix_readings(metadata, mode, axes):
    """What the metadata say of the acquired size of voxel axes, as (axis, MatrixReading) pairs: the phase-encoding
    axis, and the readout where the axis across the slices is known (SliceEncodingDirection, or in mode 2d the axis
    outside the plane). Nothing without the phase-encoding axis."""
    fields, source = metadata.fields, metadata.source
    readings = acquired_matrix(fields, source)
    phase_encoding = _recorded_phase_encoding_axis(fields, source) if readings else None
    if phase_encoding is None:
        return ()
    pe_axis = phase_encoding[0]
    slice_axis = _recorded_axis(fields, source, "SliceEncodingDirection")
    if slice_axis is None and mode == "2d":
        (slice_axis,) = {0, 1, 2} - set(axes)
    found = []
    if "phase" in readings:
        found.append((pe_axis, readings["phase"]))
    if "readout" in readings and slice_axis is not None and slice_axis != pe_axis:
        (readout,) = {0, 1, 2} - {pe_axis, slice_axis}
        found.append((readout, readings["readout"]))
    return tuple(sorted(found, key=lambda pair: pair[0]))


# What the sidecar fields of each vendor say, as dcm2niix writes them.


@dataclass(frozen=True)
class FractionReading:
    """A sampled fraction read from metadata: its value (a key of FRACTIONS), the direction it applies to
    ("phase", "readout" or "slice") and the fields it came from, for notices."""

    fraction: float
    direction: str
    fields: str


@dataclass(frozen=True)
class MatrixReading:
    """The acquired number of samples along one direction, the number the scanner reconstructed onto (None when the
    metadata do not say; then it is the image's own size) and the fields they came from."""

    acquired: int
    reconstructed: int | None
    fields: str


def fraction_value(value):
    """A recorded fraction as a float: a number, or text such as "0.75", "6/8" or "75%"; None for anything else."""
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        return float(value) if math.isfinite(value) else None
    if not isinstance(value, str):
        return None
    text = value.strip()
    try:
        if text.endswith("%"):
            number = float(text[:-1]) / 100
        elif "/" in text:
            number = float(Fraction(text.replace(" ", "")))
        else:
            number = float(text)
    except (ValueError, ZeroDivisionError):
        return None
    return number if math.isfinite(number) else None


def _snap(value, tolerance):
    """The supported fraction within tolerance of value, or None."""
    for fraction in FRACTIONS:
        if abs(value - fraction) <= tolerance:
            return fraction
    return None


def _unsupported(source, described, value, counted):
    """The failure for a fraction quorvel does not support, naming the --pf values either side of it."""
    below = [fraction for fraction in FRACTIONS if fraction < value]
    above = [fraction for fraction in FRACTIONS if fraction > value]
    near = sorted(([max(below)] if below else []) + ([min(above)] if above else []))
    # As typed: full Fourier is --pf 1.
    options = " or ".join(f"--pf {'1' if fraction == 1.0 else FRACTIONS[fraction]}" for fraction in near)
    which = "the nearest supported fraction" if len(near) == 1 else "the supported fractions either side"
    value_text = f", a sampled fraction of {value:.3g}," if counted else ","
    return Failure(
        f"{source} gives {described}{value_text} which is not supported (5/8, 6/8, 7/8 or 1 for full Fourier); give "
        f"{options}, {which}"
    )


def _count(fields, key, source, option):
    """A positive whole number from fields[key], or None when the field is missing."""
    if key not in fields:
        return None
    value = fields[key]
    number = value if isinstance(value, (int, float)) and not isinstance(value, bool) else None
    if number is None or not math.isfinite(number) or number != int(number) or number < 1:
        raise Failure(f"{source} gives {key} {value!r}; expected a positive whole number (or give {option})")
    return int(number)


def _partial_fourier_direction(fields, source):
    """The direction PartialFourierDirection names ("phase", "readout" or "slice"); "phase", the usual one, when
    the field is missing."""
    if "PartialFourierDirection" not in fields:
        return "phase"
    value = fields["PartialFourierDirection"]
    direction = PARTIAL_FOURIER_DIRECTIONS.get(value.strip().upper()) if isinstance(value, str) else None
    if direction is None:
        raise Failure(
            f"{source} gives PartialFourierDirection {value!r}, which quorvel cannot correct (partial Fourier along "
            "one direction only: PHASE, FREQUENCY or SLICE_SELECT); give --pf"
        )
    return direction


def sampled_fraction(fields, source):
    """The sampled partial-Fourier fraction the sidecar's fields determine.

    Read in this order, the first that is present deciding:

    1. ``PartialFourier``: a number or text ("0.75", "6/8", "75%"); 1 means full Fourier.
    2. ``PhaseEncodingSteps`` over ``PhaseEncodingStepsNoPartialFourier``: both count the lines the same way, so
       parallel imaging and oversampling cancel out.
    3. ``PhaseEncodingSteps`` over ``AcquisitionMatrixPE``. Parallel imaging may or may not have reduced the count
       of steps: with ``ParallelReductionFactorInPlane`` R above 1 both readings are tried, and one that only one
       of them supports is taken; two different supported readings are refused.

    Parameters
    ----------
    fields : dict or None
        The sidecar's fields, BIDS inheritance applied; None when there is no sidecar.
    source : str or pathlib.Path
        What the messages call the metadata (the sidecar's path).

    Returns
    -------
    FractionReading or None
        The fraction (a key of FRACTIONS), its direction (PartialFourierDirection's) and the fields used; None
        when no field determines it (also when the steps outnumber the lines they are compared with: phase
        oversampling counts there).

    Raises
    ------
    Failure
        A fraction that is not 5/8, 6/8, 7/8 or 1 (the message names the --pf values to choose from), counts that
        allow two fractions, a malformed count, or partial Fourier along more than one direction.
    """
    if not fields:
        return None
    direction = _partial_fourier_direction(fields, source)
    if "PartialFourier" in fields:
        recorded = fields["PartialFourier"]
        value = fraction_value(recorded)
        if value is None:
            raise Failure(
                f"{source} gives PartialFourier {recorded!r}, which is not a fraction; give --pf (5/8, 6/8, 7/8 or 1)"
            )
        fraction = _snap(value, FRACTION_TOLERANCE)
        if fraction is None:
            raise _unsupported(source, f"PartialFourier {recorded!r}", value, counted=False)
        return FractionReading(fraction, direction, f"PartialFourier {recorded!r}")

    steps = _count(fields, "PhaseEncodingSteps", source, "--pf")
    if steps is None:
        return None
    without = _count(fields, "PhaseEncodingStepsNoPartialFourier", source, "--pf")
    if without is not None:
        fraction = _from_counts(steps, without, source, "PhaseEncodingStepsNoPartialFourier")
        described = f"PhaseEncodingSteps {steps} of PhaseEncodingStepsNoPartialFourier {without}"
        return None if fraction is None else FractionReading(fraction, direction, described)
    matrix = _count(fields, "AcquisitionMatrixPE", source, "--pf")
    if matrix is None:
        return None
    reduction = _reduction(fields, source)
    described = f"PhaseEncodingSteps {steps} of AcquisitionMatrixPE {matrix}"
    if reduction == 1:
        fraction = _from_counts(steps, matrix, source, "AcquisitionMatrixPE")
        return None if fraction is None else FractionReading(fraction, direction, described)
    described += f" with ParallelReductionFactorInPlane {reduction:g}"
    tolerance = _count_tolerance(matrix)
    if steps / matrix > 1.0 + tolerance:
        return None
    readings = {_snap(ratio, tolerance) for ratio in (steps / matrix, steps * reduction / matrix)} - {None}
    if len(readings) == 1:
        (fraction,) = readings
        return FractionReading(fraction, direction, described)
    if len(readings) > 1:
        names = " or ".join(FRACTIONS[fraction] for fraction in sorted(readings))
        raise Failure(
            f"{source}: {described} may mean {names}, depending on whether the steps count the lines parallel imaging "
            "skips; give --pf"
        )
    raise _unsupported(source, described, steps / matrix, counted=True)


def _count_tolerance(lines):
    # Scanners round the sampled lines to whole (often even) numbers.
    return max(FRACTION_TOLERANCE, 2.0 / lines)


def _from_counts(steps, full, source, full_key):
    ratio = steps / full
    if ratio > 1.0 + _count_tolerance(full):
        # Phase oversampling adds steps that the matrix does not count: the counts no longer give the fraction.
        return None
    fraction = _snap(ratio, _count_tolerance(full))
    if fraction is None:
        raise _unsupported(source, f"PhaseEncodingSteps {steps} of {full_key} {full}", ratio, counted=True)
    return fraction


def _reduction(fields, source):
    value = fields.get("ParallelReductionFactorInPlane", 1)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value < 1:
        raise Failure(
            f"{source} gives ParallelReductionFactorInPlane {value!r}; expected a number of at least 1 (or give --pf)"
        )
    return value


def acquired_matrix(fields, source):
    """The acquired matrix of the phase-encoding and readout directions, as far as the sidecar's fields give it.

    - phase encoding: ``AcquisitionMatrixPE`` acquired lines, reconstructed onto ``ReconMatrixPE`` (Siemens, GE,
      Philips), else onto the image's own size; the lines partial Fourier leaves out count as acquired, as the
      matrix counts them.
    - readout: ``BaseResolution`` (Siemens) acquired samples, reconstructed onto the image's own size.

    Parameters
    ----------
    fields : dict or None
        The sidecar's fields; None when there is no sidecar.
    source : str or pathlib.Path
        What the messages call the metadata.

    Returns
    -------
    dict
        "phase" and "readout" to a MatrixReading, for the directions the fields give. A reading whose acquired
        size exceeds the reconstructed one is returned as it is: the correction sets it aside.

    Raises
    ------
    Failure
        A count that is not a positive whole number.
    """
    readings = {}
    if not fields:
        return readings
    acquired = _count(fields, "AcquisitionMatrixPE", source, "--acquired-matrix")
    reconstructed = _count(fields, "ReconMatrixPE", source, "--acquired-matrix")
    if acquired is not None:
        described = f"AcquisitionMatrixPE {acquired}"
        if reconstructed is not None:
            described += f", ReconMatrixPE {reconstructed}"
        readings["phase"] = MatrixReading(acquired, reconstructed, described)
    base = _count(fields, "BaseResolution", source, "--acquired-matrix")
    if base is not None:
        readings["readout"] = MatrixReading(base, None, f"BaseResolution {base}")
    return readings
