"""BIDS sidecars: where the one beside an image is, and reading it."""

import json
from pathlib import Path

from quorvel_tools.errors import Failure
from quorvel_tools.io.files import NotRegularFile, TooLarge, read_bounded

NIFTI_SUFFIXES = (".nii", ".nii.gz")

# Sidecars hold a few dozen fields; the bound keeps a mistaken or hostile file from filling memory.
MAX_SIDECAR_BYTES = 16 << 20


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
    """The sidecar's fields, or None when there is no sidecar.

    Raises
    ------
    Failure
        When the file is not a regular file, is larger than MAX_SIDECAR_BYTES, cannot be read, is not JSON, or
        holds something other than an object.
    """
    try:
        content = read_bounded(path, MAX_SIDECAR_BYTES)
    except FileNotFoundError:
        return None
    except (NotRegularFile, TooLarge) as error:
        raise Failure(f"sidecar {path} {error}") from error
    except OSError as error:
        raise Failure(f"cannot read sidecar {path}: {error.strerror}") from error
    try:
        fields = json.loads(content.decode("utf-8"))
    except (json.JSONDecodeError, UnicodeDecodeError) as error:
        raise Failure(f"sidecar {path} is not valid JSON: {error}") from error
    if not isinstance(fields, dict):
        raise Failure(f"sidecar {path} is not a JSON object")
    return fields
