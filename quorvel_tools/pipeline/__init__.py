"""One series corrected from its files into its outputs: a reader yields the volumes, each is corrected, and the
writers take them as they come; the outputs appear together when everything succeeded, or not at all.

unring_image is `quorvel unring` itself: it checks what was asked, resolves the settings from the sidecar beside
the image, and runs the series. quorvel bids runs series with settings it resolved beforehand.
"""

import contextlib
import os
import sys
from dataclasses import dataclass
from pathlib import Path

from tqdm import tqdm

from quorvel_tools import threads
from quorvel_tools.errors import UsageError
from quorvel_tools.io.sidecar import NIFTI_SUFFIXES
from quorvel_tools.io.staged import StagedOutputs
from quorvel_tools.pipeline.acquired_grid import check_acquired_matrix, measure_grid
from quorvel_tools.pipeline.correction import Layout, correct_volume
from quorvel_tools.pipeline.reader import SeriesReader
from quorvel_tools.pipeline.writers import ImageWriter, PhaseWriter, PreviewWriter, ReportWriter, output_dtype
from quorvel_tools.settings import DEFAULT_AXES, Metadata, check_request, resolve

__all__ = ["Inputs", "Outputs", "check_outputs", "prepare", "run_series", "unring_image"]


def notice(message):
    """Prints a one-line notice of quorvel unring to standard error."""
    print(f"quorvel: {message}", file=sys.stderr, flush=True)


@dataclass(frozen=True)
class Inputs:
    """The files a series is read from: the image, and a separate phase image for complex data."""

    image: Path
    phase: Path | None = None


@dataclass(frozen=True)
class Outputs:
    """The files a series is written to; None leaves an output out."""

    image: Path
    phase: Path | None = None
    preview: Path | None = None  # a PNG of a middle slice before and after
    report: Path | None = None  # an HTML page showing the series before and after
    report_section: Path | None = None  # the same as one section of a page of several series (quorvel bids)

    def labelled(self):
        """(label, path) of each output asked for, as messages name them."""
        named = (
            ("OUT", self.image),
            ("PHASE_OUT", self.phase),
            ("--preview", self.preview),
            ("--report", self.report),
            ("report section", self.report_section),
        )
        return [(label, path) for label, path in named if path is not None]


def check_outputs(inputs, outputs, force):
    """Refuses outputs that would overwrite an input, each other, or (without force) an existing file.

    Raises
    ------
    UsageError
        Naming the output and what is wrong with it.
    """
    sources = [path for path in (inputs.image, inputs.phase) if path is not None]
    seen = {}
    for label, path in outputs.labelled():
        if label in ("OUT", "PHASE_OUT") and not path.name.endswith(NIFTI_SUFFIXES):
            raise UsageError(f"{label} {path} must end in .nii or .nii.gz")
        if not path.parent.is_dir():
            raise UsageError(f"{label} {path}: folder {path.parent} does not exist")
        if any(_same_file(path, source) for source in sources):
            raise UsageError(f"{label} {path} is an input; the inputs are never modified")
        resolved = path.resolve()
        if resolved in seen:
            raise UsageError(f"{label} and {seen[resolved]} are the same file {path}")
        seen[resolved] = label
        if path.exists() and not force:
            raise UsageError(f"{label} {path} already exists; give --force to replace it")


def _same_file(a, b):
    if a.exists() and b.exists():
        return os.path.samefile(a, b)
    return a.resolve() == b.resolve()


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
    out_dtype = output_dtype(settings.dtype, image)
    if out_dtype.kind == "c" and not image.is_complex:
        raise UsageError(f"--dtype {out_dtype.name} is for complex IN; {image.path} is real")
    return layout


def run_series(reader, layout, settings, outputs, *, force=False, notify=notice, progress=True, verbose=False):
    """Reads, corrects and writes a series one volume at a time, on the grid it was acquired on, which its first
    volumes show where the settings leave it open.

    Parameters
    ----------
    reader : SeriesReader
        The series, its phase image opened if it has one.
    layout : Layout
        From prepare(reader, settings).
    settings : Settings
        Used as they are: nothing is decided again here.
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
    Failure
        When reading, correcting or writing fails; no output is left behind.
    """
    grid, volumes = measure_grid(settings, layout, reader.volumes(settings.phase_units))
    if grid.notice() is not None:
        notify(grid.notice())
    acquired = grid.block_sizes(layout)
    writers = [ImageWriter(outputs.image, reader, settings)]
    if outputs.phase is not None:
        writers.append(PhaseWriter(outputs.phase, reader, settings))
    if outputs.preview is not None:
        writers.append(PreviewWriter(outputs.preview, layout))
    if outputs.report is not None or outputs.report_section is not None:
        writers.append(ReportWriter(reader, settings, grid, outputs.image, outputs.report, outputs.report_section))
    bar = tqdm(
        total=reader.image.volumes, unit="volume", desc="unring", file=sys.stderr, disable=None if progress else True
    )
    with StagedOutputs(force) as staged, contextlib.ExitStack() as files, bar, threads.capped(settings.nthreads):
        for writer in writers:
            writer.open(staged, files)
        for volume in volumes:
            volume.corrected, volume.corrected_phase = correct_volume(
                settings, layout, volume.values, volume.phase, verbose, acquired
            )
            for writer in writers:
                writer.add(volume)
            bar.update()
        for writer in writers:
            writer.close(notify)
        staged.commit()
    return grid


def unring_image(request, inputs, outputs, *, force=False, notify=notice, progress=True, verbose=False):
    """quorvel unring: corrects an image with the settings its sidecar and the request give.

    Parameters
    ----------
    request : Request
        What was asked; the sidecar beside the image decides what it leaves open.
    inputs : Inputs
    outputs : Outputs
    force, notify, progress, verbose
        As for run_series; notify also takes the line saying what the sidecar chose.

    Raises
    ------
    UsageError
        A bad or conflicting request, a missing input, an unusable or existing output; nothing is written.
    Failure
        An unreadable or unsupported input or sidecar, or a failure while correcting or writing; no output is
        left behind.
    """
    check_request(request, inputs.phase, outputs.phase)
    check_outputs(inputs, outputs, force)
    reader = SeriesReader(inputs.image)
    settings, chosen = resolve(request, Metadata.beside(inputs.image))
    layout = prepare(reader, settings)
    if inputs.phase is not None:
        reader.open_phase(inputs.phase)
    if chosen is not None:
        notify(chosen)
    run_series(reader, layout, settings, outputs, force=force, notify=notify, progress=progress, verbose=verbose)
