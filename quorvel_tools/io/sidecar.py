"""JSON files read by quorvel (BIDS sidecars, dataset descriptions, the records of earlier outputs): one reader,
opening regular files only and within a size bound, with one way of saying what is wrong."""

import json
import re
import sys

from quorvel_tools.errors import Failure
from quorvel_tools.io.files import NotRegularFile, TooLarge, read_bounded

# Sidecars hold a few dozen fields; the bound keeps a mistaken or hostile file from filling memory.
MAX_SIDECAR_BYTES = 16 << 20

# The tokens that open and close a level of JSON, and the strings inside which brackets mean nothing.
NESTING_TOKENS = re.compile(r'"(?:[^"\\]|\\.)*"|[\[\]{}:]')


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
        text = content.decode("utf-8")
        fields = json.loads(text)
    except (json.JSONDecodeError, UnicodeDecodeError) as error:
        raise Failure(f"{label} {path} is not valid JSON: {error}") from error
    except RecursionError:
        raise Failure(
            f"{label} {path}: field {_deepest_field(text)!r} is nested too deeply to read (more than "
            f"{sys.getrecursionlimit()} levels)"
        ) from None
    if not isinstance(fields, dict):
        raise Failure(f"{label} {path} is not a JSON object")
    for key, value in fields.items():
        if _has_huge_integer(value):
            raise Failure(f"{label} {path}: field {key!r} holds a whole number beyond the range of any value it takes")
    return fields


def _deepest_field(text):
    """The top-level field of a JSON object's text under which its nesting goes deepest."""
    depth, deepest, key, field, last = 0, 0, None, None, None
    for match in NESTING_TOKENS.finditer(text):
        token = match[0]
        if token in "[{":
            depth += 1
            if depth > deepest:
                deepest, field = depth, key
        elif token in "]}":
            depth -= 1
        elif token == ":":
            if depth == 1:
                key = json.loads(last)
        else:
            last = token
    return field


def _has_huge_integer(value):
    """Whether a JSON value holds, at any depth, a whole number that no float can stand for."""
    stack = [value]
    while stack:
        item = stack.pop()
        if isinstance(item, int) and not isinstance(item, bool) and abs(item) > sys.float_info.max:
            return True
        if isinstance(item, dict):
            stack.extend(item.values())
        elif isinstance(item, list):
            stack.extend(item)
    return False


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
