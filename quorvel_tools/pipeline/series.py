"""One series corrected from its files into its outputs: a reader yields the volumes, each is corrected, and the
writers take them as they come; the outputs appear together when everything succeeded, or not at all."""

import contextlib
import sys
from dataclasses import dataclass

import numpy as np
from tqdm import tqdm

from quorvel_tools import threads
from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.io.staged import StagedOutputs, writing
from quorvel_tools.pipeline.acquired_grid import check_acquired_matrix, measure_grid
from quorvel_tools.pipeline.correction import Layout, correct_volume
from quorvel_tools.pipeline.memory import check_fits
from quorvel_tools.pipeline.phase import extent
from quorvel_tools.pipeline.reader import SeriesReader
from quorvel_tools.pipeline.writers import (
    CopyWriter,
    GradientWriter,
    ImageWriter,
    OutputTypes,
    PartWriter,
    PhaseWriter,
    PreviewWriter,
    ReportWriter,
    SidecarWriter,
    output_types,
)
from quorvel_tools.settings import RunContext, Settings, settle_phase_units


def notice(message):
    """Prints a one-line notice of quorvel unring to standard error."""
    print(f"quorvel: {message}", file=sys.stderr, flush=True)


@dataclass(frozen=True)
class OpenSeries:
    """A series opened for correction: its reader (with its phase image or imaginary part), the layout of its
    volumes, its settings with the phase units settled, and the stored type of each image output."""

    reader: SeriesReader
    layout: Layout
    settings: Settings
    types: OutputTypes


def prepare(reader, settings):
    """The layout of the series' volumes under settings, refusing settings the image cannot take.

    Raises
    ------
    UsageError
        In-plane axes the image does not have, mode 3d for a 2-D image, or acquired sizes the image cannot have.
    """
    image = reader.image
    layout = Layout.for_image(image.shape, settings.axes)
    if settings.mode == "3d" and len(image.volume_shape) < 3:
        raise UsageError(f"IN {image.path} is 2-D; mode 3d corrects volumes: give --mode 2d")
    check_acquired_matrix(settings, layout, image.path)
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


def open_series(inputs, settings):
    """The series of inputs opened under settings: its image, and its phase image or imaginary part beside it, with
    the phase units settled and the type of every image output decided.

    Returns
    -------
    series : OpenSeries
    notice : str or None
        The line saying which phase units the stored values chose.

    Raises
    ------
    UsageError, Failure
        As prepare, SeriesReader, settle and output_types raise them.
    """
    reader = SeriesReader(inputs.image)
    layout = prepare(reader, settings)
    if inputs.phase is not None:
        reader.open_phase(inputs.phase)
    if inputs.imaginary is not None:
        reader.open_imaginary(inputs.imaginary)
    settings, units = settle(reader, settings)
    return OpenSeries(reader, layout, settings, output_types(settings, reader)), units


def _writers(series, outputs, command):
    """The writers of the image outputs asked for, of a NIfTI output's gradients, and of the preview."""
    reader, types = series.reader, series.types
    if reader.imaginary is not None:
        writers = [
            PartWriter(outputs.image, reader.image, types.image, "OUT", np.cos),
            PartWriter(outputs.imaginary, reader.imaginary, types.second, "IMAGINARY_OUT", np.sin),
        ]
    else:
        writers = [ImageWriter(outputs.image, reader, types.image, command)]
    if outputs.phase is not None:
        writers.append(PhaseWriter(outputs.phase, reader, series.settings.phase_units, types.second, command))
    if outputs.bval is not None:
        writers.append(GradientWriter(outputs.bval, outputs.bvec, reader))
    if outputs.preview is not None:
        writers.append(PreviewWriter(outputs.preview, series.layout))
    return writers


def run_series(
    series,
    outputs,
    context=RunContext(),
    *,
    describe=None,
    force=False,
    notify=notice,
    progress=True,
    verbose=False,
    command="quorvel unring",
    work_dir=None,
):
    """Reads, corrects and writes a series one volume at a time, on the grid it was acquired on, which its first
    volumes show where the settings leave it open.

    Parameters
    ----------
    series : OpenSeries
        From open_series: used as it is, nothing is decided again here.
    outputs : Outputs
    context : RunContext
        What the machine gives the run: its thread cap, for the duration of the series.
    describe : callable or None
        Gives the fields of outputs.sidecar from the grid the series was corrected on, and the metadata files they
        carry forward.
    force : bool
        Replace existing outputs.
    notify : callable
        Takes each one-line notice (the acquired grid of an interpolated series, values clipped to an integer
        type).
    progress : bool
        Show a bar over volumes on a terminal.
    verbose : bool
        Let the correction's own lines through to file descriptor 1.
    command : str
        The command line an MRtrix output's command_history records.
    work_dir : pathlib.Path, optional
        Where the outputs are staged before they are moved into place; by default beside them.

    Returns
    -------
    SeriesGrid
        The grid the series was corrected on.

    Raises
    ------
    Failure
        When one volume needs more memory than there is, or when reading, correcting or writing fails, naming
        the file; no output is left behind.
    """
    reader, layout, settings = series.reader, series.layout, series.settings
    check_fits(reader, settings)
    writers = _writers(series, outputs, command)
    # Measured once the outputs are known to be possible, before anything is corrected.
    try:
        grid, volumes = measure_grid(settings, layout, reader.volumes(settings.phase_units))
    except MemoryError:
        raise Failure(f"out of memory while reading IN {reader.image.path}") from None
    if grid.notice() is not None:
        notify(grid.notice())
    acquired = grid.block_sizes(layout)
    if outputs.report is not None or outputs.report_section is not None:
        writers.append(ReportWriter(reader, settings, grid, outputs.image, outputs.report, outputs.report_section))
    if outputs.sidecar is not None:
        writers.append(SidecarWriter(outputs.sidecar, describe, grid))
    writers += [CopyWriter(source, copy) for source, copy in outputs.copies]
    bar = tqdm(
        total=reader.image.volumes, unit="volume", desc="unring", file=sys.stderr, disable=None if progress else True
    )
    sources = [part.path for part in (reader.image, reader.phase, reader.imaginary) if part is not None]
    with (
        StagedOutputs(force, sources, work_dir) as staged,
        contextlib.ExitStack() as files,
        bar,
        threads.capped(context.threads),
    ):
        for writer in writers:
            with writing(writer.label, writer.path):
                writer.open(staged, files)
        try:
            for volume in volumes:
                try:
                    volume.corrected, volume.corrected_phase = correct_volume(
                        settings, layout, volume.values, volume.phase, verbose, acquired
                    )
                except Failure as error:
                    raise Failure(f"IN {reader.image.path}: {error}") from error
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
