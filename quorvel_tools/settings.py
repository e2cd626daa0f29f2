"""The settings of one correction, decided once from what was asked and what the acquisition's metadata says.

`resolve` is the only place where options and metadata meet: `quorvel unring`, `quorvel bids` (in its main
process) and `quorvel demo` call it, and hand the frozen `Settings` it returns to the correction unchanged. The
one thing metadata cannot decide, the units of a phase image without Units, its stored values decide in
`settle_phase_units`, once, where the image is read. What each vendor's fields say is read in
`quorvel_tools.metadata`. What the machine gives a run (its threads) is not a setting: it is the `RunContext`
beside them, which never changes the results.
"""

from dataclasses import dataclass, replace

from quorvel_tools import __version__
from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.metadata import (
    partial_fourier_direction,
    read_acquired_matrix,
    recorded_axis,
    recorded_phase_encoding_axis,
    sampled_fraction,
)
from quorvel_tools.parameters import (
    DEFAULT_MAX_W,
    DEFAULT_MIN_W,
    DEFAULT_NSH,
    FRACTIONS,
    PHASE_LIMIT,
    SCANNER_RANGES,
)

# The in-plane axes (x, y) where nothing names them, and the stored order that lays out a volume in mode 3d.
DEFAULT_AXES = (0, 1)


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
        The stored type; None: float32, or the input's own type for complex data (and for both images of a pair,
        see resolve); "input": each output in its input's type.
    phase_units : {"auto", "radians", "scanner", "scanner-unsigned"}
        Units of a separate phase image; auto: from its metadata's Units, else from its stored values.
    acquired_matrix : {"auto", "none"} or tuple of int
        The grid the image was acquired on: auto finds it from the metadata and the data, none takes the stored
        grid, and sizes give it for voxel axes 0, 1 (and 2), the others as stored.
    """

    mode: str = "auto"
    axes: tuple | None = None
    axes_from_metadata: bool = False
    pf: float | None = None
    pe_axis: int | None = None
    min_w: int = DEFAULT_MIN_W
    max_w: int = DEFAULT_MAX_W
    nsh: int = DEFAULT_NSH
    dtype: str | None = None
    phase_units: str = "auto"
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
    axes : tuple of int
        The in-plane voxel axes (x, y); in mode 3d, which corrects along all three, DEFAULT_AXES, the stored order.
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
    acquired_matrix : {"auto", "none"} or tuple of int
        As asked (Request.acquired_matrix); the correction finds the grid from it, matrix_readings and the data.
    matrix_readings : tuple of (int, MatrixReading)
        What the metadata say of the acquired size of voxel axes, with auto.
    """

    mode: str
    fraction: float
    pe_axis: int | None
    axes: tuple = DEFAULT_AXES
    min_w: int = DEFAULT_MIN_W
    max_w: int = DEFAULT_MAX_W
    nsh: int = DEFAULT_NSH
    dtype: str | None = None
    phase_units: str = "radians"
    phase_units_from: str = "option"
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
            "InPlaneAxes": None if self.mode == "3d" else list(self.axes),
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
            "in-plane axes (x,y)": "all three" if self.mode == "3d" else f"{self.axes[0]},{self.axes[1]}",
            "minW": str(self.min_w),
            "maxW": str(self.max_w),
            "nsh": str(self.nsh),
            "quorvel": __version__,
        }


@dataclass(frozen=True)
class RunContext:
    """What the machine gives a run, decided once where the run starts; it never changes the results, so no output's
    record holds it (only quorvel bids' log of the run).

    Attributes
    ----------
    threads : int or None
        The most correction threads of each series; None leaves the cap (QUORVEL_NUM_THREADS) as it is.
    processes : int or None
        The series at once on this machine (quorvel bids' worker processes); None where a cluster decides.
    memory : int or None
        Bytes the series at once may be estimated to need (quorvel bids --mem); None: no budget of quorvel's own.
    """

    threads: int | None = None
    processes: int | None = None
    memory: int | None = None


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


def resolve(request, metadata, phase_metadata=None, paired=False):
    """The settings of one series, and the line saying what the metadata chose (None when nothing was).

    Parameters
    ----------
    request : Request
        What was asked.
    metadata : Metadata
        The acquisition's metadata, read only for what the request leaves open.
    phase_metadata : Metadata or None
        The metadata of a separate phase image, read for its Units when the request leaves them open.
    paired : bool
        The series is complex data stored as BIDS stores it, in two images (quorvel bids): without a type asked
        for, each image is stored in its input's type.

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
        axes = DEFAULT_AXES
    else:
        axes = request.axes or (_slice_plane(metadata) if request.axes_from_metadata else DEFAULT_AXES)
    fraction, pe_axis, sampling_notice = _sampling(request, metadata, mode, axes)
    units, units_from, units_notice = _phase_units(request, phase_metadata)
    readings = _matrix_readings(metadata, mode, axes) if request.acquired_matrix == "auto" else ()
    dtype = "input" if paired and request.dtype is None else request.dtype
    settings = Settings(
        mode, fraction, pe_axis, axes, request.min_w, request.max_w, request.nsh, dtype, units, units_from,
        request.acquired_matrix, readings,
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


def _slice_plane(metadata):
    """The two voxel axes other than SliceEncodingDirection, else 0 and 1."""
    slice_axis = recorded_axis(metadata.fields, metadata.source, "SliceEncodingDirection")
    if slice_axis is None:
        return DEFAULT_AXES
    return tuple(axis for axis in (0, 1, 2) if axis != slice_axis)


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
    phase_encoding = recorded_phase_encoding_axis(fields, source)
    if direction == "slice":
        slice_axis = recorded_axis(fields, source, "SliceEncodingDirection")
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
        direction = partial_fourier_direction(fields, source) if fields else "phase"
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
    readings = read_acquired_matrix(fields, source)
    phase_encoding = recorded_phase_encoding_axis(fields, source) if readings else None
    if phase_encoding is None:
        return ()
    pe_axis = phase_encoding[0]
    slice_axis = recorded_axis(fields, source, "SliceEncodingDirection")
    if slice_axis is None and mode == "2d":
        (slice_axis,) = {0, 1, 2} - set(axes)
    found = []
    if "phase" in readings:
        found.append((pe_axis, readings["phase"]))
    if "readout" in readings and slice_axis is not None and slice_axis != pe_axis:
        (readout,) = {0, 1, 2} - {pe_axis, slice_axis}
        found.append((readout, readings["readout"]))
    return tuple(sorted(found, key=lambda pair: pair[0]))
