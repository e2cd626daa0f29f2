"""The sampled partial-Fourier fraction and the acquired matrix of an acquisition, read from the BIDS sidecar
fields that dcm2niix writes for Siemens, GE and Philips scanners.

Pure functions of the sidecar's fields: they decide what the fields say, or fail with one line that says which
option to give instead. Which voxel axis a direction names is for the caller to map.
"""

import math
from dataclasses import dataclass
from fractions import Fraction

from quorvel_tools.errors import Failure
from quorvel_tools.partial_fourier import FRACTIONS

# Converters round the fraction they record; far below the 1/8 steps between the supported fractions.
RECORDED_TOLERANCE = 0.01

# PartialFourierDirection as enhanced DICOM spells it, and as older converters wrote it.
DIRECTIONS = {
    "PHASE": "phase",
    "COL": "phase",
    "ROW": "phase",
    "FREQUENCY": "readout",
    "READ": "readout",
    "SLICE_SELECT": "slice",
    "SLICE": "slice",
}


@dataclass(frozen=True)
class FractionReading:
    """A sampled fraction read from metadata: its value (a key of FRACTIONS), the direction it applies to
    ("phase", "readout" or "slice") and the fields it came from, for notices and records."""

    fraction: float
    direction: str
    fields: str


@dataclass(frozen=True)
class MatrixReading:
    """The acquired number of samples along one in-plane direction, the number the scanner reconstructed onto
    (None when the metadata do not say; then it is the image's own size) and the fields they came from."""

    acquired: int
    reconstructed: int | None
    fields: str


def parse_fraction(value):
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


def _nearest_options(value):
    """The --pf values to suggest for an unsupported fraction: the supported ones either side of it."""
    below = [f for f in FRACTIONS if f < value]
    above = [f for f in FRACTIONS if f > value]
    near = ([max(below)] if below else []) + ([min(above)] if above else [])
    return " or ".join(f"--pf {FRACTIONS[f]}" for f in sorted(near))


def _unsupported(source, described, value):
    return Failure(
        f"{source} gives {described}, a sampled fraction of {value:.3g}, which quorvel does not support (5/8, 6/8, 7/8 "
        f"or 1 for full Fourier); give {_nearest_options(value)} to correct it as the nearer supported one"
    )


def _count(fields, key, source):
    """A positive whole number from fields[key], or None when the field is missing."""
    if key not in fields:
        return None
    value = fields[key]
    number = value if isinstance(value, (int, float)) and not isinstance(value, bool) else None
    if number is None or not math.isfinite(number) or number != int(number) or number < 1:
        raise Failure(f"{source} gives {key} {value!r}; expected a positive whole number")
    return int(number)


def partial_fourier_direction(fields, source):
    """The direction that PartialFourierDirection names ("phase", "readout" or "slice"); "phase", the usual one,
    when the field is missing."""
    if "PartialFourierDirection" not in fields:
        return "phase"
    value = fields["PartialFourierDirection"]
    direction = DIRECTIONS.get(value.strip().upper()) if isinstance(value, str) else None
    if direction is None:
        raise Failure(
            f"{source} gives PartialFourierDirection {value!r}, which quorvel cannot correct (partial Fourier along "
            "one direction only: PHASE, FREQUENCY or SLICE_SELECT); give --pf"
        )
    return direction


def sampled_fraction(fields, source):
    """The sampled partial-Fourier fraction the sidecar's fields determine.

    Read in this order, the first that is present deciding:

    1. ``PartialFourier``: a number or text ("0.75", "6/8"); 1 means full Fourier.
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
        The fraction (a key of FRACTIONS), its direction and the fields used; None when no field determines it
        (also when the steps outnumber the lines they are compared with: phase oversampling counts there).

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
        value = parse_fraction(recorded)
        if value is None:
            raise Failure(
                f"{source} gives PartialFourier {recorded!r}, which is not a fraction; give --pf (5/8, 6/8, 7/8 or 1)"
            )
        fraction = _snap(value, RECORDED_TOLERANCE)
        if fraction is None:
            raise _unsupported(source, f"PartialFourier {recorded!r}", value)
        return FractionReading(fraction, direction, f"PartialFourier {recorded!r}")

    steps = _count(fields, "PhaseEncodingSteps", source)
    if steps is None:
        return None
    without = _count(fields, "PhaseEncodingStepsNoPartialFourier", source)
    if without is not None:
        fraction = _from_counts(steps, without, source, "PhaseEncodingStepsNoPartialFourier")
        described = f"PhaseEncodingSteps {steps} of PhaseEncodingStepsNoPartialFourier {without}"
        return None if fraction is None else FractionReading(fraction, direction, described)
    matrix = _count(fields, "AcquisitionMatrixPE", source)
    if matrix is None:
        return None
    reduction = _reduction(fields, source)
    described = f"PhaseEncodingSteps {steps} of AcquisitionMatrixPE {matrix}"
    if reduction == 1:
        fraction = _from_counts(steps, matrix, source, "AcquisitionMatrixPE")
        return None if fraction is None else FractionReading(fraction, direction, described)
    tolerance = _count_tolerance(matrix)
    if steps / matrix > 1.0 + tolerance:
        return None
    readings = {_snap(ratio, tolerance) for ratio in (steps / matrix, steps * reduction / matrix)} - {None}
    if len(readings) == 1:
        (fraction,) = readings
        return FractionReading(
            fraction, direction, f"{described} with ParallelReductionFactorInPlane {reduction:g}"
        )
    if len(readings) > 1:
        names = " or ".join(FRACTIONS[f] for f in sorted(readings))
        raise Failure(
            f"{source}: {described} with ParallelReductionFactorInPlane {reduction:g} may mean {names}, depending on "
            "whether the steps count the lines parallel imaging skips; give --pf"
        )
    raise _unsupported(source, f"{described} with ParallelReductionFactorInPlane {reduction:g}", steps / matrix)


def _count_tolerance(lines):
    # Scanners round the sampled lines to whole (often even) numbers.
    return max(RECORDED_TOLERANCE, 2.0 / lines)


def _from_counts(steps, full, source, full_key):
    ratio = steps / full
    if ratio > 1.0 + _count_tolerance(full):
        # Phase oversampling adds steps that the matrix does not count: the counts no longer give the fraction.
        return None
    fraction = _snap(ratio, _count_tolerance(full))
    if fraction is None:
        raise _unsupported(source, f"PhaseEncodingSteps {steps} of {full_key} {full}", ratio)
    return fraction


def _reduction(fields, source):
    value = fields.get("ParallelReductionFactorInPlane", 1)
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value < 1:
        raise Failure(f"{source} gives ParallelReductionFactorInPlane {value!r}; expected a number of at least 1")
    return value


def acquired_matrix(fields, source):
    """The acquired matrix of the two in-plane directions, as far as the sidecar's fields give it.

    - phase encoding: ``AcquisitionMatrixPE`` acquired lines, reconstructed onto ``ReconMatrixPE`` (Siemens, GE,
      Philips), else onto the image's own size; the lines partial Fourier leaves out are counted as acquired, as
      the matrix counts them.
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
        "phase" and "readout" to a MatrixReading, for the directions the fields give.

    Raises
    ------
    Failure
        A count that is not a positive whole number, or an acquired matrix larger than the reconstructed one.
    """
    readings = {}
    if not fields:
        return readings
    acquired = _count(fields, "AcquisitionMatrixPE", source)
    reconstructed = _count(fields, "ReconMatrixPE", source)
    if acquired is not None:
        if reconstructed is None:
            readings["phase"] = MatrixReading(acquired, None, f"AcquisitionMatrixPE {acquired}")
        elif acquired > reconstructed:
            raise Failure(
                f"{source} gives AcquisitionMatrixPE {acquired} above ReconMatrixPE {reconstructed}; "
                "give --acquired-matrix"
            )
        else:
            readings["phase"] = MatrixReading(
                acquired, reconstructed, f"AcquisitionMatrixPE {acquired}, ReconMatrixPE {reconstructed}"
            )
    base = _count(fields, "BaseResolution", source)
    if base is not None:
        readings["readout"] = MatrixReading(base, None, f"BaseResolution {base}")
    return readings
