"""An acquisition's metadata, and what the fields of each vendor's sidecar say, as dcm2niix writes them for
Siemens, GE and Philips scanners: the sampled fraction from PartialFourier or from the phase-encoding steps, the
directions of phase encoding and partial Fourier, and the acquired matrix the reconstruction may have
interpolated."""

import math
from dataclasses import dataclass
from fractions import Fraction

from quorvel_tools.errors import Failure
from quorvel_tools.io.inheritance import metadata_for
from quorvel_tools.io.names import sidecar_path
from quorvel_tools.parameters import FRACTIONS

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

AXIS_LETTERS = {"i": 0, "j": 1, "k": 2}

# What messages call metadata gathered from a dataset (BIDS inheritance applied) rather than read from a file.
DATASET_METADATA = "its metadata"


class Metadata:
    """An acquisition's metadata fields (None when there are none), the name messages give them and the files they
    come from.

    A sidecar is read on first use, so that settings the options fix never depend on a sidecar that cannot be
    read.
    """

    def __init__(self, source, fields=None, image=None, files=()):
        self.source = source
        self._fields = fields
        self._image = image
        self._files = tuple(files)

    @classmethod
    def of_image(cls, image):
        """The metadata of an image file: inside a BIDS dataset every sidecar that applies to it by inheritance,
        elsewhere the sidecar beside it; named by the sidecars it came from, else by the one beside it."""
        return cls(sidecar_path(image), image=image)

    @classmethod
    def of_dataset(cls, fields, files=()):
        """Metadata gathered from a dataset, BIDS inheritance applied, from files."""
        return cls(DATASET_METADATA, fields=fields, files=files)

    def _read(self):
        if self._image is not None:
            self._fields, sources = metadata_for(self._image)
            self._image = None
            self._files = tuple(sources)
            if sources:
                self.source = " and ".join(map(str, sources))

    @property
    def fields(self):
        self._read()
        return self._fields

    @property
    def files(self):
        """The sidecars the fields came from, farthest first."""
        self._read()
        return self._files


def axis_from_direction(code):
    """The voxel axis of a BIDS direction (i, j or k, optionally with -), or None if it is not one."""
    if not isinstance(code, str):
        return None
    return AXIS_LETTERS.get(code.strip().removesuffix("-"))


def recorded_axis(fields, source, key):
    """The voxel axis a direction field names, or None when the field is missing."""
    if not fields or key not in fields:
        return None
    axis = axis_from_direction(fields[key])
    if axis is None:
        raise Failure(f"{source} gives {key} {fields[key]!r}; expected i, j or k, optionally with -")
    return axis


def recorded_phase_encoding_axis(fields, source):
    """The phase-encoding voxel axis and the field that names it, or None when the metadata do not record it."""
    # The direction is the more specific field; converters write the axis when the polarity is unknown.
    for key in ("PhaseEncodingDirection", "PhaseEncodingAxis"):
        axis = recorded_axis(fields, source, key)
        if axis is not None:
            return axis, f"{key} {fields[key]!r}"
    return None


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


def partial_fourier_direction(fields, source):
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
    direction = partial_fourier_direction(fields, source)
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


def read_acquired_matrix(fields, source):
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
