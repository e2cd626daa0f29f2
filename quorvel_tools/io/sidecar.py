"""JSON files read by quorvel (BIDS sidecars, dataset descriptions, the records of earlier outputs): one reader,
opening regular files only and within a size bound, with one way of saying what is wrong."""

import json

from quorvel_tools.errors import Failure
from quorvel_tools.io.files import NotRegularFile, TooLarge, read_bounded

# Sidecars hold a few dozen fields; the bound keeps a mistaken or hostile file from filling memory.
MAX_SIDECAR_BYTES = 16 << 20


def read_json(path, label):
    """The object a JSON file holds.

    Parameters
    ----------
    path : pathlib.Path
    label : str
        What messages call the file before its path ("sidecar", "BIDS_DIR's").

    Returns
    -------
    dict

    Raises
    ------
    FileNotFoundError
        When there is no such file.
    Failure
        When the file is not a regular file, is larger than MAX_SIDECAR_BYTES, cannot be read, is not JSON, or
        holds something other than an object, naming it.
    """
    try:
        content = read_bounded(path, MAX_SIDECAR_BYTES)
    except FileNotFoundError:
        raise
    except (NotRegularFile, TooLarge) as error:
        raise Failure(f"{label} {path} {error}") from error
    except OSError as error:
        raise Failure(f"cannot read {label} {path}: {error.strerror}") from error
    try:
        fields = json.loads(content.decode("utf-8"))
    except (json.JSONDecodeError, UnicodeDecodeError) as error:
        raise Failure(f"{label} {path} is not valid JSON: {error}") from error
    if not isinstance(fields, dict):
        raise Failure(f"{label} {path} is not a JSON object")
    return fields


def read_sidecar(path):
    """The sidecar's fields, or None when there is no sidecar.

    Raises
    ------
    Failure
        As read_json.
    """
    try:
        return read_json(path, "sidecar")
    except FileNotFoundError:
        return None
