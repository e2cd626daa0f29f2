"""The option values of the quorvel command as text: each function turns one into what the settings take, or
refuses it with a one-line reason that argparse reports as a usage error naming the option."""

import functools
import re
from argparse import ArgumentTypeError

from quorvel_tools.metadata import axis_from_direction
from quorvel_tools.parameters import FRACTION_NAMES, PARAMETER_LIMIT

# --mem's units, as schedulers write them; a bare number is in megabytes, as other BIDS Apps take it.
MEMORY_UNITS = {"": 1 << 20, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30, "T": 1 << 40}
MEMORY_SIZE = re.compile(r"(?P<number>[0-9]+(?:\.[0-9]*)?)\s*(?P<unit>[KMGT]?)(?:I?B)?", re.IGNORECASE)

# --acquired-matrix: decide from the metadata and the data, or take every axis as acquired as stored.
ACQUIRED_MATRIX_WORDS = ("auto", "none")


def parse_fraction(text):
    """The sampled fraction --pf names: 1, 7/8, 6/8, 5/8 or their values; None for auto.

    Raises
    ------
    argparse.ArgumentTypeError
        For any other text.
    """
    if text == "auto":
        return None
    if text not in FRACTION_NAMES:
        raise ArgumentTypeError(f"{text!r} is not one of auto, {', '.join(FRACTION_NAMES)}")
    return FRACTION_NAMES[text]


def parse_acquired_matrix(text):
    """The value of --acquired-matrix: auto, none, or the acquired sizes of voxel axes 0, 1 (and 2).

    Raises
    ------
    argparse.ArgumentTypeError
        For anything else.
    """
    word = text.strip().lower()
    if word in ACQUIRED_MATRIX_WORDS:
        return word
    try:
        sizes = tuple(int(part) for part in word.split(","))
    except ValueError:
        sizes = ()
    if len(sizes) not in (2, 3) or min(sizes) < 1:
        raise ArgumentTypeError(
            f"{text!r} is not auto, none, or acquired sizes NX,NY or NX,NY,NZ (positive whole numbers)"
        )
    return sizes


def parse_axes(text):
    """The in-plane axes A,B of --axes.

    Raises
    ------
    argparse.ArgumentTypeError
        For anything but two axis numbers.
    """
    parts = text.split(",")
    if len(parts) != 2 or not all(part.strip().isdigit() for part in parts):
        raise ArgumentTypeError(f"{text!r} is not two axis numbers A,B (for example 0,1)")
    return tuple(int(part) for part in parts)


def parse_axes_or_auto(text):
    """--axes of quorvel bids: auto (None) or A,B."""
    return None if text == "auto" else parse_axes(text)


def parse_pe_axis(text):
    """The partially sampled axis of --pe-axis: auto (None), an axis number, or i, j, k.

    Raises
    ------
    argparse.ArgumentTypeError
        For anything else.
    """
    if text == "auto":
        return None
    if text.isdigit():
        return int(text)
    axis = axis_from_direction(text)
    if axis is None:
        raise ArgumentTypeError(f"{text!r} is not auto, an axis number or i, j, k")
    return axis


def parse_whole_number(lowest, text):
    """A whole number from lowest to PARAMETER_LIMIT.

    Raises
    ------
    argparse.ArgumentTypeError
        For anything else.
    """
    try:
        value = int(text)
    except ValueError:
        raise ArgumentTypeError(f"{text!r} is not a whole number") from None
    if not lowest <= value <= PARAMETER_LIMIT:
        raise ArgumentTypeError(f"{value} is not between {lowest} and {PARAMETER_LIMIT}")
    return value


def search_parameter(lowest):
    """A parser of --minW, --maxW or --nsh: a whole number from lowest to PARAMETER_LIMIT (a partial, so that the
    Boutiques descriptors can read lowest)."""
    return functools.partial(parse_whole_number, lowest)


def parse_positive_count(text):
    """A positive whole number, as --nthreads takes it.

    Raises
    ------
    argparse.ArgumentTypeError
        For anything else.
    """
    if not text.isdigit() or int(text) == 0:
        raise ArgumentTypeError(f"{text!r} is not a positive whole number")
    return int(text)


def parse_memory_size(text):
    """A memory size such as 8G, 8GB, 1500MB or 1500 (megabytes), in bytes.

    Raises
    ------
    argparse.ArgumentTypeError
        For anything else, and for a size of no whole byte.
    """
    match = MEMORY_SIZE.fullmatch(text.strip())
    size = 0 if match is None else int(float(match["number"]) * MEMORY_UNITS[match["unit"].upper()])
    if size <= 0:
        raise ArgumentTypeError(f"{text!r} is not a memory size such as 8GB, 1500MB or 1500 (MB)")
    return size
