"""quorvel unring: corrects a NIfTI image with quorvel.unring, choosing the settings from its BIDS sidecar."""

import contextlib
import math
import os
import sys
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import nibabel as nib
import numpy as np
from tqdm import tqdm

import quorvel
from quorvel_tools import preview
from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.outputs import StagedOutputs
from quorvel_tools.partial_fourier import FRACTIONS
from quorvel_tools.quiet import descriptor_1_hidden
from quorvel_tools.sidecar import (
    fraction_from_sidecar,
    phase_encoding_axis_from_sidecar,
    read_sidecar,
    sidecar_path,
)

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
    axes: tuple = (0, 1)
    pf: float | None = None  # sampled fraction; None reads it from the sidecar
    pe_axis: int | None = None  # partially sampled voxel axis; None reads it from the sidecar
    metadata: dict | None = None  # fields to use instead of the sidecar beside IN (BIDS inheritance applied)
    metadata_source: str | None = None  # what the messages call the metadata; default the sidecar's path
    nthreads: int | None = None  # most correction threads; None leaves QUORVEL_NUM_THREADS as it is
    phase: Path | None = None
    phase_out: Path | None = None
    phase_units: str = "radians"
    dtype: str = "float32"
    min_w: int = 1
    max_w: int = 3
    nsh: int = 20
    preview: Path | None = None
    force: bool = False
    verbose: bool = False
    progress: bool = True
    report: Callable[[str], None] = notice  # takes each one-line notice


@dataclass
class Layout:
    """How an image's voxel axes map onto the correction's (volumes, slices, y, x) and back."""

    shape: tuple
    order: tuple  # axes of the image padded to 4-D, in (volumes, slices, y, x) order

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
        # A 2-D image gets a slice axis and a 2-D or 3-D image a volume axis, both of length 1.
        (slice_axis,) = {0, 1, 2} - {x_axis, y_axis}
        return cls(shape=tuple(shape), order=(3, slice_axis, y_axis, x_axis))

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
        for label, path in (("OUT", options.output), ("PHASE_OUT", options.phase_out), ("--preview", options.preview))
        if path is not None
    ]
    seen = {}
    for label, path in outputs:
        if label != "--preview" and not path.name.endswith(NIFTI_SUFFIXES):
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


def load_nifti(path, label):
    if not path.exists():
        raise UsageError(f"{label} {path} not found")
    try:
        image = nib.load(path, mmap=False)
        if not isinstance(image, nib.Nifti1Image):
            raise Failure(f"{label} {path} is not a NIfTI-1 or NIfTI-2 image")
        data = np.asarray(image.dataobj, dtype=np.float64)
    except Failure:
        raise
    except Exception as error:
        raise Failure(f"cannot read {label} {path}: {error}") from error
    if not 2 <= data.ndim <= 4:
        raise Failure(f"{label} {path} has {data.ndim} dimension(s); quorvel unring takes 2-D, 3-D or 4-D images")
    bad = np.count_nonzero(~np.isfinite(data))
    if bad:
        raise Failure(f"{label} {path} has {bad} values that are NaN or infinite; the correction needs finite values")
    return image, data


def _check_in_plane(axis, axis_from, axes):
    if axis not in axes:
        raise UsageError(
            f"the partially sampled axis {axis} (from {axis_from}) is not one of the in-plane axes "
            f"{axes[0]},{axes[1]}; choose --axes that include it"
        )


def choose_sampling(options):
    """The sampled fraction, the partially sampled voxel axis (None for full Fourier), and a line saying
    what the sidecar chose (None when the options chose everything)."""
    if options.pe_axis is not None:
        _check_in_plane(options.pe_axis, "--pe-axis", options.axes)
    source = options.metadata_source or sidecar_path(options.input)
    needs_sidecar = options.pf is None or (options.pf < 1.0 and options.pe_axis is None)
    if not needs_sidecar:
        fields = None
    else:
        fields = options.metadata if options.metadata is not None else read_sidecar(source)

    if options.pf is not None:
        fraction, fraction_from = options.pf, "--pf"
    else:
        fraction, fraction_from = fraction_from_sidecar(fields, source), str(source)
        if fraction is None:
            missing = "no sidecar" if fields is None else "no PartialFourier in"
            return 1.0, None, f"{missing} {source}: assuming full Fourier"
    if fraction == 1.0:
        return 1.0, None, None if options.pf is not None else f"full Fourier (from {source})"

    if options.pe_axis is not None:
        axis, axis_from = options.pe_axis, "--pe-axis"
    else:
        axis, axis_from = phase_encoding_axis_from_sidecar(fields, source), str(source)
        if axis is None:
            raise UsageError(
                f"partial Fourier {FRACTIONS[fraction]} needs the partially sampled axis: give --pe-axis "
                f"({source} has no PhaseEncodingDirection or PhaseEncodingAxis)"
            )
    _check_in_plane(axis, axis_from, options.axes)
    if not needs_sidecar:
        return fraction, axis, None
    if fraction_from == axis_from:
        return fraction, axis, f"partial Fourier {FRACTIONS[fraction]} along axis {axis} (from {source})"
    return fraction, axis, (
        f"partial Fourier {FRACTIONS[fraction]} (from {fraction_from}) along axis {axis} (from {axis_from})"
    )


def load_phase(options, shape):
    """The phase image and its values in radians."""
    image, phase = load_nifti(options.phase, "PHASE_IN")
    if phase.shape != shape:
        raise UsageError(f"PHASE_IN {options.phase} has shape {phase.shape}, IN has {shape}; they must match")
    if options.phase_units == "scanner":
        low, high = SCANNER_PHASE_RANGE
        if phase.min() < low or phase.max() > high:
            raise Failure(
                f"PHASE_IN {options.phase} has values from {phase.min():g} to {phase.max():g}, "
                f"outside the scanner range {low}..{high}"
            )
        return image, phase * SCANNER_PHASE_SCALE
    if np.abs(phase).max() > PHASE_LIMIT:
        raise Failure(
            f"PHASE_IN {options.phase} has values from {phase.min():g} to {phase.max():g}, outside -pi..pi "
            "radians; for scanner units give --phase-units scanner"
        )
    return image, phase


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


def correct(options, magnitude, phase, fraction, pfdimf):
    """Runs the correction volume by volume on (volumes, slices, y, x) arrays; returns magnitude and phase."""
    volumes = magnitude.shape[0]
    corrected = np.empty(magnitude.shape)
    corrected_phase = np.empty(magnitude.shape) if phase is not None else None
    bar = tqdm(total=volumes, unit="volume", desc="unring", file=sys.stderr, disable=None if options.progress else True)
    with bar:
        for volume in range(volumes):
            # Private C-ordered copies: the correction converts its inputs in place.
            block = np.array(magnitude[volume : volume + 1], dtype=np.float64, order="C")
            arguments = dict(minW=options.min_w, maxW=options.max_w, nsh=options.nsh, pfv=fraction, pfdimf=pfdimf)
            if phase is not None:
                arguments.update(phase=np.array(phase[volume : volume + 1], order="C"), phase_flag=True)
            try:
                with descriptor_1_hidden(not options.verbose):
                    result, result_phase = quorvel.unring(block, **arguments)
            except (ValueError, RuntimeError, MemoryError) as error:
                message = str(error).removeprefix("Error: ") or type(error).__name__
                raise Failure(f"correction failed: {message}") from error
            corrected[volume] = result[0]
            if phase is not None:
                corrected_phase[volume] = result_phase[0]
            bar.update()
    return corrected, corrected_phase


def stored(values, dtype, label, report):
    """values in the output type; integers are rounded, and values beyond their range clipped and counted."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return values.astype(dtype)
    info = np.iinfo(dtype)
    rounded = np.rint(values)
    outside = np.count_nonzero((rounded < info.min) | (rounded > info.max))
    if outside:
        report(
            f"clipped {outside} of {rounded.size} values of {label} to the {dtype.name} range {info.min}..{info.max}"
        )
    return np.clip(rounded, info.min, info.max).astype(dtype)


def nifti_like(template, values):
    """An image with the template's header and affine holding values, stored as they are."""
    image = type(template)(values, template.affine, template.header)
    image.set_data_dtype(values.dtype)
    return image


def run_unring(options):
    """The unring command: reads, checks, corrects and writes; raises UsageError or Failure."""
    if (options.phase is None) != (options.phase_out is None):
        raise UsageError("--phase and --phase-out go together")
    if options.phase is not None and options.phase_units == "radians" and np.dtype(options.dtype).kind != "f":
        raise UsageError(f"--dtype {options.dtype} cannot hold phases in radians; give a float type")
    check_outputs(options)

    image, data = load_nifti(options.input, "IN")
    layout = Layout.for_image(data.shape, options.axes)
    fraction, pe_axis, chosen = choose_sampling(options)
    phase_image, phase = load_phase(options, data.shape) if options.phase is not None else (None, None)
    if chosen is not None:
        options.report(chosen)

    slices = layout.to_slices(data)
    # pfdimf: the partially sampled axis is y (the second in-plane axis); ignored for full Fourier.
    pfdimf = pe_axis is None or pe_axis == options.axes[1]
    with thread_cap(options.nthreads):
        corrected, corrected_phase = correct(
            options, slices, layout.to_slices(phase) if phase is not None else None, fraction, pfdimf
        )

    with StagedOutputs(options.force) as outputs:
        result = stored(layout.from_slices(corrected), options.dtype, "OUT", options.report)
        nib.save(nifti_like(image, result), outputs.stage(options.output))
        if phase is not None:
            phase_values = layout.from_slices(corrected_phase)
            if options.phase_units == "scanner":
                phase_values = phase_values / SCANNER_PHASE_SCALE
            result_phase = stored(phase_values, options.dtype, "PHASE_OUT", options.report)
            nib.save(nifti_like(phase_image, result_phase), outputs.stage(options.phase_out))
        if options.preview is not None:
            middle = slices.shape[1] // 2
            preview.save_preview(outputs.stage(options.preview), slices[0, middle], corrected[0, middle])
        outputs.commit()
