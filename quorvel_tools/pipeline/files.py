"""The files of a series: the inputs it is read from, the outputs it is written to, and the checks made on them
before anything is read."""

import os
import re
import tempfile
from dataclasses import dataclass
from pathlib import Path

from quorvel_tools.errors import UsageError
from quorvel_tools.io.names import IMAGE_SUFFIXES, SUFFIX_NAMES, sidecar_path

# The BIDS part entity of an image that is only one half of complex data.
COMPLEX_PART = re.compile(r"(?:^|_)part-(phase|real|imag)(?=[_.])")


@dataclass(frozen=True)
class Inputs:
    """The files a series is read from: the image, and for complex data in two images its phase image or (the
    image being the real part) its imaginary part."""

    image: Path
    phase: Path | None = None
    imaginary: Path | None = None


@dataclass(frozen=True)
class Outputs:
    """The files a series is written to; None leaves an output out."""

    image: Path
    phase: Path | None = None
    preview: Path | None = None  # a PNG of a middle slice before and after
    report: Path | None = None  # an HTML page showing the series before and after
    report_section: Path | None = None  # the same as one section of a page of several series (quorvel bids)
    imaginary: Path | None = None  # the corrected imaginary part, of a real and imaginary pair
    sidecar: Path | None = None  # OUT's sidecar: the input's metadata and what was done (quorvel unring)
    copies: tuple = ()  # (file, copy) pairs placed beside OUT: the input's .bval and .bvec (quorvel unring)
    bval: Path | None = None  # the b-values of a NIfTI image written from an MRtrix image's dw_scheme
    bvec: Path | None = None  # and its vectors

    def labelled(self):
        """(label, path) of each output asked for, as messages name them."""
        named = (
            ("OUT", self.image),
            ("PHASE_OUT", self.phase),
            ("IMAGINARY_OUT", self.imaginary),
            ("--preview", self.preview),
            ("--report", self.report),
            ("report section", self.report_section),
            ("OUT's sidecar", self.sidecar),
            *((f"the copy of {source.name}", copy) for source, copy in self.copies),
            ("OUT's .bval", self.bval),
            ("OUT's .bvec", self.bvec),
        )
        return [(label, path) for label, path in named if path is not None]


def check_outputs(inputs, outputs, force):
    """Refuses, before any work, outputs that would overwrite an input or the sidecar beside one, each other, or
    (without force) an existing file or link, and outputs whose folder cannot be written.

    Raises
    ------
    UsageError
        Naming the output and what is wrong with it.
    """
    sources = []
    for label, path in (("IN", inputs.image), ("PHASE_IN", inputs.phase), ("IMAGINARY_IN", inputs.imaginary)):
        if path is not None:
            sources += [(label, path), (f"the sidecar of {label}", sidecar_path(path))]
    sources += [(f"the gradient file {source.name}", source) for source, _ in outputs.copies]
    seen = {}
    for label, path in outputs.labelled():
        if label in ("OUT", "PHASE_OUT", "IMAGINARY_OUT") and not path.name.endswith(IMAGE_SUFFIXES):
            raise UsageError(f"{label} {path} must end in {SUFFIX_NAMES}")
        if not path.parent.is_dir():
            raise UsageError(f"{label} {path}: folder {path.parent} does not exist")
        for source_label, source in sources:
            if _same_file(path, source):
                raise UsageError(f"{label} {path} is an input ({source_label}); the inputs are never modified")
        resolved = path.resolve()
        if resolved in seen:
            raise UsageError(f"{label} and {seen[resolved]} are the same file {path}")
        seen[resolved] = label
        if path.is_dir():
            raise UsageError(f"{label} {path} is a folder")
        if path.is_symlink() and not path.exists() and not force:
            raise UsageError(
                f"{label} {path} is a link to {os.readlink(path)}, which does not exist; give --force to replace "
                "the link"
            )
        if path.exists() and not force:
            raise UsageError(f"{label} {path} already exists; give --force to replace it")
        if not _can_create_in(path.parent):
            raise UsageError(f"{label} {path}: folder {path.parent} cannot be written")


def _same_file(a, b):
    if a.exists() and b.exists():
        return os.path.samefile(a, b)
    return a.resolve() == b.resolve()


def _can_create_in(folder):
    # A file without a name where the system allows it, so that nothing is left even if the process is killed.
    try:
        with tempfile.TemporaryFile(dir=folder):
            return True
    except OSError:
        return False


def check_part(image):
    """Refuses an IN that is only one half of complex data, by its BIDS part entity.

    Raises
    ------
    UsageError
        Saying how to give that image instead.
    """
    match = COMPLEX_PART.search(image.name)
    if match is None:
        return
    if match[1] == "phase":
        raise UsageError(f"IN {image} is a phase image (part-phase); give its magnitude as IN and it as --phase")
    raise UsageError(
        f"IN {image} is one part of complex data (part-{match[1]}); correct it as a real and imaginary pair with "
        "quorvel bids, or give the data as one complex image"
    )
