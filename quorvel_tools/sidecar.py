"""The partial-Fourier settings of an acquisition, as DICOM converters record them in a BIDS sidecar."""

import json
from pathlib import Path

from quorvel_tools.errors import Failure
from quorvel_tools.partial_fourier import FRACTIONS

# Converters round the fraction they record; this is far below the 1/8 steps between supported values.
FRACTION_TOLERANCE = 0.01

AXIS_LETTERS = {"i": 0, "j": 1, "k": 2}


def nifti_stem(name):
    """A NIfTI file's name without .nii.gz or .nii, or None for another name."""
    for suffix in (".nii.gz", ".nii"):
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return None


def sidecar_path(image_path):
    """The BIDS sidecar beside an image: the same name with .json in place of .nii or .nii.gz."""
    stem = nifti_stem(Path(image_path).name)
    if stem is not None:
        return Path(image_path).with_name(stem + ".json")
    return Path(image_path).with_suffix(".json")


def read_sidecar(path):
    """The sidecar's fields, or None when there is no sidecar."""
    try:
        text = Path(path).read_text(encoding="utf-8")
    except FileNotFoundError:
        return None
    except OSError as error:
        raise Failure(f"cannot read sidecar {path}: {error.strerror}") from error
    try:
        fields = json.loads(text)
    except (json.JSONDecodeError, UnicodeDecodeError) as error:
        raise Failure(f"sidecar {path} is not valid JSON: {error}") from error
    if not isinstance(fields, dict):
        raise Failure(f"sidecar {path} is not a JSON object")
    return fields


def supported_fraction(value, source):
    """Maps a recorded sampled fraction onto the supported one it stands for."""
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        for fraction in FRACTIONS:
            if abs(value - fraction) <= FRACTION_TOLERANCE:
                return fraction
    raise Failure(
        f"{source} gives PartialFourier {value!r}, which is not supported "
        "(5/8, 6/8, 7/8 or 1 for full Fourier); give --pf to override"
    )


def axis_from_direction(code):
    """The voxel axis of a BIDS direction (i, j or k, optionally with -), or None if it is not one."""
    if not isinstance(code, str):
        return None
    return AXIS_LETTERS.get(code.strip().removesuffix("-"))


def fraction_from_sidecar(fields, source):
    """The sampled fraction, or None when the sidecar does not record one."""
    if fields is None or "PartialFourier" not in fields:
        return None
    return supported_fraction(fields["PartialFourier"], source)


def phase_encoding_axis_from_sidecar(fields, source):
    """The phase-encoding voxel axis, or None when the sidecar does not record it."""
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
