"""quorvel unring: corrects a NIfTI image with quorvel.unring volume by volume, choosing the settings from its BIDS
sidecar."""

import contextlib
import itertools
import math
import os
import sys
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from tqdm import tqdm

import quorvel
from quorvel_tools import __version__, preview
from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.nifti_stream import NiftiVolumes, NiftiVolumeWriter
from quorvel_tools.outputs import StagedOutputs
from quorvel_tools.partial_fourier import FRACTIONS
from quorvel_tools.quiet import descriptor_1_hidden
from quorvel_tools.report import SeriesReport, section_anchor, series_page
from quorvel_tools.sidecar import (
    fraction_from_sidecar,
    nifti_stem,
    phase_encoding_axis_from_sidecar,
    read_sidecar,
    sidecar_path,
)
from quorvel_tools.unring3d import unring3d

NIFTI_SUFFIXES = (".nii", ".nii.gz")

OUTPUT_DTYPES = ("float32", "float64", "uint8", "int8", "uint16", "int16", "uint32", "int32")

# Scanner phase images store -pi..pi as the integers -4096..4095.
SCANNER_PHASE_RANGE = (-4096, 4095)
SCANNER_PHASE_SCALE = math.pi / 4096

# Read by the correction at each call: the most worker threads it may use.
THREAD_CAP_VARIABLE = "QUORVEL_NUM_THREADS"

# The correction's own limit on phases: pi, rounded up as the correction rounds it.
PHASE_LIMIT = 3.1416


def notice(message):
    print(f"quorvel: {message}", file=sys.stderr, flush=True)


@dataclass
class UnringOptions:
    input: Path
    output: Path
    axes: tuple | None = None  # in-plane voxel axes (x, y) of the 2d mode; None: 0,1
    mode: str = "auto"  # 2d (slice by slice), 3d, or auto: 3d where MRAcquisitionType is 3D
    pf: float | None = None  # sampled fraction; None reads it from the sidecar
    pe_axis: int | None = None  # partially sampled voxel axis; None reads it from the sidecar
    metadata: dict | None = None  # fields to use instead of the sidecar beside IN (BIDS inheritance applied)
    metadata_source: str | None = None  # what the messages call the metadata; default the sidecar's path
    nthreads: int | None = None  # most correction threads; None leaves QUORVEL_NUM_THREADS as it is
    phase: Path | None = None
    phase_out: Path | None = None
    phase_units: str = "radians"
    dtype: str | None = None  # stored type; None: the input's complex type for complex IN, else float32
    min_w: int = 1
    max_w: int = 3
    nsh: int = 20
    preview: Path | None = None
    html_report: Path | None = None  # a page showing the series before and after, written with the outputs
    html_section: Path | None = None  # the same as one section of a page of several series (quorvel bids)
    force: bool = False
    verbose: bool = False
    progress: bool = True
    report: Callable[[str], None] = notice  # takes each one-line notice


@dataclass
class Layout:
    """How the voxel axes of one volume of an image map onto the correction's (1, slices, y, x) and back."""

    shape: tuple  # of one volume: the image's first three axes at most
    order: tuple  # axes of the volume padded to 4-D, in (volumes, slices, y, x) order

    @classmethod
    def for_image(cls, shape, axes):
        ndim = len(shape)
        x_axis, y_axis = axes
        spatial = range(min(ndim, 3))
        for axis in axes:
            if axis not in spatial:
                raise UsageError(
                    f"--axes {x_axis},{y_axis}: axis {axis} is not a spatial axis of this "
                    f"{ndim}-D image (choose from {', '.join(map(str, spatial))})"
                )
        if x_axis == y_axis:
            raise UsageError(f"--axes {x_axis},{y_axis}: the two in-plane axes must differ")
        # A 2-D image gets a slice axis, and every volume a volume axis, both of length 1.
        (slice_axis,) = {0, 1, 2} - {x_axis, y_axis}
        return cls(shape=tuple(shape[:3]), order=(3, slice_axis, y_axis, x_axis))

    def to_slices(self, image):
        padded = image.reshape(self.shape + (1,) * (4 - len(self.shape)))
        return padded.transpose(self.order)

    def from_slices(self, slices):
        return slices.transpose(np.argsort(self.order)).reshape(self.shape)


def check_outputs(options):
    """Refuses outputs that would overwrite an input, each other, or (without --force) an existing file."""
    inputs = [path for path in (options.input, options.phase) if path is not None]
    outputs = [
        (label, path)
        for label, path in (
            ("OUT", options.output),
            ("PHASE_OUT", options.phase_out),
            ("--preview", options.preview),
            ("--report", options.html_report),
            ("report section", options.html_section),
        )
        if path is not None
    ]
    seen = {}
    for label, path in outputs:
        if label in ("OUT", "PHASE_OUT") and not path.name.endswith(NIFTI_SUFFIXES):
            raise UsageError(f"{label} {path} must end in .nii or .nii.gz")
        if not path.parent.is_dir():
            raise UsageError(f"{label} {path}: folder {path.parent} does not exist")
        if any(_same_file(path, source) for source in inputs):
            raise UsageError(f"{label} {path} is an input; the inputs are never modified")
        resolved = path.resolve()
        if resolved in seen:
            raise UsageError(f"{label} and {seen[resolved]} are the same file {path}")
        seen[resolved] = label
        if path.exists() and not options.force:
            raise UsageError(f"{label} {path} already exists; give --force to replace it")


def _same_file(a, b):
    if a.exists() and b.exists():
        return os.path.samefile(a, b)
    return a.resolve() == b.resolve()


DEFAULT_AXES = (0, 1)


def in_plane_axes(options):
    return options.axes or DEFAULT_AXES


def _check_in_plane(axis, axis_from, axes):
    if axis not in axes:
        raise UsageError(
            f"the partially sampled axis {axis} (from {axis_from}) is not one of the in-plane axes "
            f"{axes[0]},{axes[1]}; choose --axes that include it"
        )


def metadata_fields(options):
    """The acquisition's metadata: as given, else the sidecar beside IN (None without one), and its name."""
    source = options.metadata_source or sidecar_path(options.input)
    return (options.metadata if options.metadata is not None else read_sidecar(source)), source


def choose_mode(options):
    """2d or 3d, and a line saying so when --mode auto chose it from MRAcquisitionType; without that field auto
    means 2d, slice by slice, as for any image without a sidecar. Refuses the options only 2d has with 3d."""
    mode, notice = _mode(options)
    if mode == "3d":
        _check_3d_options(options)
    return mode, notice


def _mode(options):
    if options.mode != "auto":
        return options.mode, None
    fields, source = metadata_fields(options)
    kind = None if fields is None else fields.get("MRAcquisitionType")
    if kind is None:
        return "2d", None
    mode = "3d" if kind == "3D" else "2d"
    return mode, f"mode {mode} (MRAcquisitionType {kind} in {source})"


def _check_3d_options(options):
    """Refuses the options that only slice-by-slice correction has."""
    for given, option in ((options.axes, "--axes"), (options.pe_axis, "--pe-axis")):
        if given is not None:
            raise UsageError(
                f"{option} is for mode 2d; mode 3d corrects along all three voxel axes (give --mode 2d to correct "
                "slice by slice)"
            )
    if options.pf is not None and options.pf < 1.0:
        raise UsageError(
            f"--pf {FRACTIONS[options.pf]}: mode 3d corrects full-Fourier data only; give --mode 2d to correct slice "
            "by slice"
        )


def choose_sampling(options, mode="2d"):
    """The sampled fraction, the partially sampled voxel axis (None for full Fourier), and a line saying
    what the sidecar chose (None when the options chose everything). Mode 3d takes full Fourier only."""
    axes = in_plane_axes(options)
    if options.pe_axis is not None:
        _check_in_plane(options.pe_axis, "--pe-axis", axes)
    needs_sidecar = options.pf is None or (options.pf < 1.0 and options.pe_axis is None)
    fields, source = metadata_fields(options) if needs_sidecar else (None, None)

    if options.pf is not None:
        fraction, fraction_from = options.pf, "--pf"
    else:
        fraction, fraction_from = fraction_from_sidecar(fields, source), str(source)
        if fraction is None:
            missing = "no sidecar" if fields is None else "no PartialFourier in"
            return 1.0, None, f"{missing} {source}: assuming full Fourier"
    if fraction == 1.0:
        return 1.0, None, None if options.pf is not None else f"full Fourier (from {source})"
    if mode == "3d":
        raise UsageError(
            f"partial Fourier {FRACTIONS[fraction]} (from {fraction_from}): mode 3d corrects full-Fourier data "
            "only; give --mode 2d to correct slice by slice"
        )

    if options.pe_axis is not None:
        axis, axis_from = options.pe_axis, "--pe-axis"
    else:
        axis, axis_from = phase_encoding_axis_from_sidecar(fields, source), str(source)
        if axis is None:
            raise UsageError(
                f"partial Fourier {FRACTIONS[fraction]} needs the partially sampled axis: give --pe-axis "
                f"({source} has no PhaseEncodingDirection or PhaseEncodingAxis)"
            )
    _check_in_plane(axis, axis_from, axes)
    if not needs_sidecar:
        return fraction, axis, None
    if fraction_from == axis_from:
        return fraction, axis, f"partial Fourier {FRACTIONS[fraction]} along axis {axis} (from {source})"
    return fraction, axis, (
        f"partial Fourier {FRACTIONS[fraction]} (from {fraction_from}) along axis {axis} (from {axis_from})"
    )


@contextlib.contextmanager
def thread_cap(nthreads):
    """Sets QUORVEL_NUM_THREADS, which every correction call reads, for the duration."""
    if nthreads is None:
        yield
        return
    saved = os.environ.get(THREAD_CAP_VARIABLE)
    os.environ[THREAD_CAP_VARIABLE] = str(nthreads)
    try:
        yield
    finally:
        if saved is None:
            del os.environ[THREAD_CAP_VARIABLE]
        else:
            os.environ[THREAD_CAP_VARIABLE] = saved


def correct_volume(options, mode, block, phase_block, fraction, pfdimf):
    """Corrects one volume in the (1, slices, y, x) layout, slice by slice or (mode 3d) as a whole; returns
    magnitude and phase (or None)."""
    try:
        if mode == "3d":
            result, result_phase = unring3d(block, phase_block, minW=options.min_w, maxW=options.max_w, nsh=options.nsh)
        else:
            arguments = dict(minW=options.min_w, maxW=options.max_w, nsh=options.nsh, pfv=fraction, pfdimf=pfdimf)
            if phase_block is not None:
                arguments.update(phase=phase_block, phase_flag=True)
            with descriptor_1_hidden(not options.verbose):
                result, result_phase = quorvel.unring(block, **arguments)
    except (ValueError, RuntimeError, MemoryError) as error:
        message = str(error).removeprefix("Error: ") or type(error).__name__
        raise Failure(f"correction failed: {message}") from error
    return result, result_phase if phase_block is not None else None


class Stored:
    """Turns values into the output type volume after volume, counting the values clipped on the way.

    Integers are rounded, and values beyond their range clipped.
    """

    def __init__(self, dtype, label):
        self.dtype = np.dtype(dtype)
        self.label = label
        self.clipped = 0
        self.total = 0

    def __call__(self, values):
        if self.dtype.kind in "fc":
            return values.astype(self.dtype)
        info = np.iinfo(self.dtype)
        rounded = np.rint(values)
        self.clipped += np.count_nonzero((rounded < info.min) | (rounded > info.max))
        self.total += rounded.size
        return np.clip(rounded, info.min, info.max).astype(self.dtype)

    def report_clipping(self, report):
        if self.clipped:
            info = np.iinfo(self.dtype)
            report(
                f"clipped {self.clipped} of {self.total} values of {self.label} to the {self.dtype.name} range "
                f"{info.min}..{info.max}"
            )


def open_phase(options, source):
    """The phase image's volumes, checked against IN."""
    if source.is_complex:
        raise UsageError(f"IN {options.input} is complex and holds its own phase; --phase is for magnitude images")
    phase_source = NiftiVolumes(options.phase, "PHASE_IN")
    if phase_source.shape != source.shape:
        raise UsageError(
            f"PHASE_IN {options.phase} has shape {phase_source.shape}, IN has {source.shape}; they must match"
        )
    if phase_source.is_complex:
        raise Failure(f"PHASE_IN {options.phase} is complex; a phase image holds angles (give complex data as IN)")
    return phase_source


def check_finite(source, values):
    if not np.isfinite(values).all():
        bad = sum(np.count_nonzero(~np.isfinite(volume)) for volume in source.iter_volumes())
        raise Failure(
            f"{source.label} {source.path} has {bad} values that are NaN or infinite; the correction needs "
            "finite values"
        )


def phase_in_radians(options, phase_source, phase):
    """One phase volume in radians, refused when any value is outside the range of its units."""
    if phase.size == 0:
        return phase
    if options.phase_units == "scanner":
        low, high = SCANNER_PHASE_RANGE
        if phase.min() < low or phase.max() > high:
            lowest, highest = _extremes(phase_source)
            raise Failure(
                f"PHASE_IN {options.phase} has values from {lowest:g} to {highest:g}, "
                f"outside the scanner range {low}..{high}"
            )
        return phase * SCANNER_PHASE_SCALE
    if np.abs(phase).max() > PHASE_LIMIT:
        lowest, highest = _extremes(phase_source)
        raise Failure(
            f"PHASE_IN {options.phase} has values from {lowest:g} to {highest:g}, outside -pi..pi "
            "radians; for scanner units give --phase-units scanner"
        )
    return phase


def _extremes(source):
    """The smallest and largest value of a whole image, read again volume by volume."""
    lowest, highest = np.inf, -np.inf
    for volume in source.iter_volumes():
        if volume.size:
            lowest, highest = min(lowest, volume.min()), max(highest, volume.max())
    return lowest, highest


def output_dtype(options, source):
    """The stored type: as asked, else the input's own complex type for complex data, else float32."""
    if options.dtype is not None:
        return np.dtype(options.dtype)
    if source.is_complex:
        return source.image.get_data_dtype().newbyteorder("=")
    return np.dtype(np.float32)


def settings_used(options, mode, fraction, pe_axis):
    """What a correction ran with, label -> text, for reports and records."""
    axes = in_plane_axes(options)
    return {
        "mode": "2d (slice by slice)" if mode == "2d" else "3d",
        "partial Fourier": FRACTIONS[fraction],
        "partially sampled axis": "none" if pe_axis is None else str(pe_axis),
        "in-plane axes (x,y)": f"{axes[0]},{axes[1]}" if mode == "2d" else "all three",
        "minW": str(options.min_w),
        "maxW": str(options.max_w),
        "nsh": str(options.nsh),
        "quorvel": __version__,
    }


def read_volumes(options, source, phase_source):
    """Yields each volume as (magnitude, phase in radians or None), checked, as float64 in voxel order."""
    phases = phase_source.iter_volumes() if phase_source is not None else itertools.repeat(None)
    for values, phase in zip(source.iter_volumes(), phases):
        check_finite(source, values)
        if phase is not None:
            check_finite(phase_source, phase)
            phase = phase_in_radians(options, phase_source, phase)
        if source.is_complex:
            values, phase = np.abs(values), np.angle(values)
        yield values, phase


def run_unring(options):
    """The unring command: reads, checks, corrects and writes one volume at a time; raises UsageError or
    Failure, leaving no output behind."""
    if (options.phase is None) != (options.phase_out is None):
        raise UsageError("--phase and --phase-out go together")
    if (
        options.phase is not None
        and options.phase_units == "radians"
        and options.dtype is not None
        and np.dtype(options.dtype).kind != "f"
    ):
        raise UsageError(f"--dtype {options.dtype} cannot hold phases in radians; give a float type")
    check_outputs(options)

    source = NiftiVolumes(options.input, "IN")
    layout = Layout.for_image(source.shape, in_plane_axes(options))
    mode, mode_chosen = choose_mode(options)
    if mode == "3d" and len(source.volume_shape) < 3:
        raise UsageError(f"IN {options.input} is 2-D; mode 3d corrects volumes: give --mode 2d")
    fraction, pe_axis, chosen = choose_sampling(options, mode)
    phase_source = open_phase(options, source) if options.phase is not None else None
    notices = [line for line in (mode_chosen, chosen) if line is not None]
    if notices:
        options.report("; ".join(notices))
    # pfdimf: the partially sampled axis is y (the second in-plane axis); ignored for full Fourier.
    pfdimf = pe_axis is None or pe_axis == in_plane_axes(options)[1]

    out_dtype = output_dtype(options, source)
    # Complex data are corrected as magnitude and phase and written back complex, unless a real type is asked.
    complex_out = out_dtype.kind == "c"
    if complex_out and not source.is_complex:
        raise UsageError(f"--dtype {out_dtype.name} is for complex IN; {options.input} is real")
    with_phase = phase_source is not None or source.is_complex
    stored = Stored(out_dtype, "OUT")
    stored_phase = Stored(options.dtype or np.float32, "PHASE_OUT")
    html = None
    if options.html_report is not None or options.html_section is not None:
        html = SeriesReport(
            nifti_stem(options.input.name), settings_used(options, mode, fraction, pe_axis), options.input.name,
            options.output.name, source.volumes, phase=with_phase,
        )
    # The report takes volumes as (i, j, k): a 2-D image gets a third axis of length 1.
    as_volume = source.volume_shape + (1,) * (3 - len(source.volume_shape))
    bar = tqdm(
        total=source.volumes, unit="volume", desc="unring", file=sys.stderr, disable=None if options.progress else True
    )
    with StagedOutputs(options.force) as outputs, contextlib.ExitStack() as files, bar, thread_cap(options.nthreads):
        writer = files.enter_context(NiftiVolumeWriter(outputs.stage(options.output), source.image, out_dtype))
        if phase_source is not None:
            phase_writer = files.enter_context(
                NiftiVolumeWriter(outputs.stage(options.phase_out), phase_source.image, stored_phase.dtype)
            )
        picture = None
        for index, (values, phase) in enumerate(read_volumes(options, source, phase_source)):
            # Private C-ordered copies: the correction converts its inputs in place.
            block = np.array(layout.to_slices(values), dtype=np.float64, order="C")
            phase_block = np.array(layout.to_slices(phase), order="C") if phase is not None else None
            # The picture shows the middle slice of the first volume.
            middle = block.shape[1] // 2
            before = block[0, middle].copy() if index == 0 and options.preview is not None else None
            result, result_phase = correct_volume(options, mode, block, phase_block, fraction, pfdimf)
            if before is not None:
                picture = (before, result[0, middle])

            magnitude = layout.from_slices(result)
            corrected_phase = layout.from_slices(result_phase) if with_phase else None
            if complex_out:
                writer.write(stored(magnitude * np.cos(corrected_phase) + 1j * (magnitude * np.sin(corrected_phase))))
            else:
                writer.write(stored(magnitude))
            if phase_source is not None:
                if options.phase_units == "scanner":
                    phase_writer.write(stored_phase(corrected_phase / SCANNER_PHASE_SCALE))
                else:
                    phase_writer.write(stored_phase(corrected_phase))
            if html is not None:
                volumes = (values, magnitude, phase, corrected_phase)
                html.add_volume(index, *(None if v is None else v.reshape(as_volume) for v in volumes))
            bar.update()
        files.close()
        stored.report_clipping(options.report)
        stored_phase.report_clipping(options.report)
        if picture is not None:
            preview.save_preview(outputs.stage(options.preview), *picture)
        if options.html_report is not None:
            outputs.stage(options.html_report).write_text(series_page(html), encoding="utf-8")
        if options.html_section is not None:
            anchor = section_anchor(options.html_section)
            outputs.stage(options.html_section).write_text(html.section_html(anchor=anchor), encoding="utf-8")
        outputs.commit()

