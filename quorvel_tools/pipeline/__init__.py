"""One series corrected from its files into its outputs: a reader yields the volumes, each is corrected, and the
writers take them as they come; the outputs appear together when everything succeeded, or not at all.

unring_image is `quorvel unring` itself: it checks what was asked, resolves the settings from the sidecar beside
the image, and runs the series. quorvel bids runs series with settings it resolved beforehand.
"""

import contextlib
import os
import re
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from tqdm import tqdm

from quorvel_tools import threads
from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.io.sidecar import NIFTI_SUFFIXES, sidecar_path
from quorvel_tools.io.staged import StagedOutputs, writing
from quorvel_tools.pipeline.acquired_grid import check_acquired_matrix, measure_grid
from quorvel_tools.pipeline.correction import Layout, correct_volume
from quorvel_tools.pipeline.memory import check_fits
from quorvel_tools.pipeline.phase import extent
from quorvel_tools.pipeline.reader import SeriesReader
from quorvel_tools.pipeline.writers import (
    ImageWriter,
    PartWriter,
    PhaseWriter,
    PreviewWriter,
    ReportWriter,
    output_type,
)
from quorvel_tools.settings import DEFAULT_AXES, Metadata, check_request, resolve, settle_phase_units

__all__ = ["Inputs", "Outputs", "check_outputs", "prepare", "settle", "open_parts", "run_series", "unring_image"]

# The BIDS part entity of an image that is only one half of complex data.
PART = re.compile(r"(?:^|_)part-(phase|real|imag)(?=[_.])")


def notice(message):
    """Prints a one-line notice of quorvel unring to standard error."""
    print(f"quorvel: {message}", file=sys.stderr, flush=True)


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

    def labelled(self):
        """(label, path) of each output asked for, as messages name them."""
        named = (
            ("OUT", self.image),
            ("PHASE_OUT", self.phase),
            ("IMAGINARY_OUT", self.imaginary),
            ("--preview", self.preview),
            ("--report", self.report),
            ("report section", self.report_section),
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
    seen = {}
    for label, path in outputs.labelled():
        if label in ("OUT", "PHASE_OUT", "IMAGINARY_OUT") and not path.name.endswith(NIFTI_SUFFIXES):
            raise UsageError(f"{label} {path} must end in .nii or .nii.gz")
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


def prepare(reader, settings):
    """The layout of the series' volumes under settings, refusing settings the image cannot take.

    Raises
    ------
    UsageError
        In-plane axes the image does not have, mode 3d for a 2-D image, acquired sizes the image cannot have, or a
        complex type for real data.
    """
    image = reader.image
    layout = Layout.for_image(image.shape, settings.axes or DEFAULT_AXES)
    if settings.mode == "3d" and len(image.volume_shape) < 3:
        raise UsageError(f"IN {image.path} is 2-D; mode 3d corrects volumes: give --mode 2d")
    check_acquired_matrix(settings, layout, image.path)
    out_dtype, _ = output_type(settings.dtype, image)
    if out_dtype.kind == "c" and not image.is_complex:
        raise UsageError(f"--dtype {out_dtype.name} is for complex IN; {image.path} is real")
    return layout


def settle(reader, settings):
    """The settings with the phase units decided from the phase image's stored values where they were left to
    them (one more pass over the phase image), and the line saying which they are (None otherwise).

    Raises
    ------
    Failure
        Stored values that fit no units, or that are NaN or infinite.
    """
    if reader.phase is None or settings.phase_units != "auto":
        return settings, None
    return settle_phase_units(settings, extent(reader.phase), f"PHASE_IN {reader.phase.path}")


def open_parts(reader, inputs, settings):
    """The layout of the series under settings, its phase image or imaginary part opened beside the image, and the
    settings with the phase units settled.

    Returns
    -------
    layout : Layout
    settings : Settings
    notice : str or None
        The line saying which phase units the stored values chose.

    Raises
    ------
    UsageError, Failure
        As prepare, SeriesReader.open_phase, SeriesReader.open_imaginary and settle raise them.
    """
    layout = prepare(reader, settings)
    if inputs.phase is not None:
        reader.open_phase(inputs.phase)
    if inputs.imaginary is not None:
        reader.open_imaginary(inputs.imaginary)
    settings, notice = settle(reader, settings)
    return layout, settings, notice


def run_series(reader, layout, settings, outputs, *, force=False, notify=notice, progress=True, verbose=False):
    """Reads, corrects and writes a series one volume at a time, on the grid it was acquired on, which its first
    volumes show where the settings leave it open.

    Parameters
    ----------
    reader : SeriesReader
        The series, its phase image or imaginary part opened if it has one.
    layout : Layout
        From prepare(reader, settings).
    settings : Settings
        Used as they are (the phase units settled): nothing is decided again here.
    outputs : Outputs
    force : bool
        Replace existing outputs.
    notify : callable
        Takes each one-line notice (the acquired grid of an interpolated series, values clipped to an integer
        type).
    progress : bool
        Show a bar over volumes on a terminal.
    verbose : bool
        Let the correction's own lines through to file descriptor 1.

    Returns
    -------
    SeriesGrid
        The grid the series was corrected on.

    Raises
    ------
    UsageError
        An output type that cannot hold what it would be given; nothing is written.
    Failure
        When one volume needs more memory than there is, or when reading, correcting or writing fails, naming
        the file; no output is left behind.
    """
    check_fits(reader, settings)
    if reader.imaginary is not None:
        writers = [
            PartWriter(outputs.image, reader.image, settings, "OUT", np.cos),
            PartWriter(outputs.imaginary, reader.imaginary, settings, "IMAGINARY_OUT", np.sin),
        ]
    else:
        writers = [ImageWriter(outputs.image, reader, settings)]
    if outputs.phase is not None:
        writers.append(PhaseWriter(outputs.phase, reader, settings))
    if outputs.preview is not None:
        writers.append(PreviewWriter(outputs.preview, layout))
    # Measured once the outputs are known to be possible, before anything is corrected.
    grid, volumes = measure_grid(settings, layout, reader.volumes(settings.phase_units))
    if grid.notice() is not None:
        notify(grid.notice())
    acquired = grid.block_sizes(layout)
    if outputs.report is not None or outputs.report_section is not None:
        writers.append(ReportWriter(reader, settings, grid, outputs.image, outputs.report, outputs.report_section))
    bar = tqdm(
        total=reader.image.volumes, unit="volume", desc="unring", file=sys.stderr, disable=None if progress else True
    )
    sources = [part.path for part in (reader.image, reader.phase, reader.imaginary) if part is not None]
    with (
        StagedOutputs(force, sources) as staged,
        contextlib.ExitStack() as files,
        bar,
        threads.capped(settings.nthreads),
    ):
        for writer in writers:
            with writing(writer.label, writer.path):
                writer.open(staged, files)
        try:
            for volume in volumes:
                volume.corrected, volume.corrected_phase = correct_volume(
                    settings, layout, volume.values, volume.phase, verbose, acquired
                )
                check_overflow(volume, reader.image)
                for writer in writers:
                    with writing(writer.label, writer.path):
                        writer.add(volume)
                bar.update()
        except MemoryError:
            # Its own text, when it has one, says nothing of where.
            raise Failure(f"out of memory while correcting IN {reader.image.path}") from None
        for writer in writers:
            with writing(writer.label, writer.path):
                writer.close(notify)
        staged.commit()
    return grid


def check_overflow(volume, image):
    """Refuses a corrected volume that is not finite: the input's values were finite, so the correction's
    arithmetic overflowed on values near the largest float64.

    Raises
    ------
    Failure
        Naming IN and its largest value.
    """
    if not np.isfinite(volume.corrected).all():
        raise Failure(
            f"IN {image.path}: the correction overflows float64 on values as large as "
            f"{np.abs(volume.values).max():.3g} (volume {volume.index + 1}); scale the image down to correct it"
        )


def check_part(image):
    """Refuses an IN that is only one half of complex data, by its BIDS part entity.

    Raises
    ------
    UsageError
        Saying how to give that image instead.
    """
    match = PART.search(image.name)
    if match is None:
        return
    if match[1] == "phase":
        raise UsageError(f"IN {image} is a phase image (part-phase); give its magnitude as IN and it as --phase")
    raise UsageError(
        f"IN {image} is one part of complex data (part-{match[1]}); correct it as a real and imaginary pair with "
        "quorvel bids, or give the data as one complex image"
    )


def unring_image(request, inputs, outputs, *, force=False, notify=notice, progress=True, verbose=False):
    """quorvel unring: corrects an image with the settings its sidecar and the request give.

    Parameters
    ----------
    request : Request
        What was asked; the sidecars beside the image and the phase image decide what it leaves open.
    inputs : Inputs
    outputs : Outputs
    force, notify, progress, verbose
        As for run_series; notify also takes the lines saying what the sidecars or the phase's values chose.

    Raises
    ------
    UsageError
        A bad or conflicting request, a missing input, an IN that is half of complex data, an unusable or
        existing output; nothing is written.
    Failure
        An unreadable or unsupported input or sidecar, phase values in no known units, or a failure while
        correcting or writing; no output is left behind.
    """
    check_request(request, inputs.phase, outputs.phase)
    check_part(inputs.image)
    check_outputs(inputs, outputs, force)
    reader = SeriesReader(inputs.image)
    phase_metadata = Metadata.beside(inputs.phase) if inputs.phase is not None else None
    settings, chosen = resolve(request, Metadata.beside(inputs.image), phase_metadata)
    layout, settings, units = open_parts(reader, inputs, settings)
    for line in (chosen, units):
        if line is not None:
            notify(line)
    run_series(reader, layout, settings, outputs, force=force, notify=notify, progress=progress, verbose=verbose)
