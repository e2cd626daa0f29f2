"""The outputs of a series, each a writer that takes the volumes as they are corrected and stages its file; the
pipeline moves them all into place at the end, or none.

A writer has three steps: open(staged, files) stages its file (entering any open stream into the ExitStack
files, so that a failure closes it), add(volume) takes each corrected Volume in order, and close(notify) finishes
the file and reports anything worth saying. Its label and path name its file in messages.
"""

import json
import shutil
from dataclasses import dataclass

import numpy as np

from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.io.images import dw_scheme_of_nifti, gradients_of_mif, volume_writer
from quorvel_tools.io.mrtrix import MrtrixVolumes
from quorvel_tools.io.names import image_stem, is_mif
from quorvel_tools.pipeline.phase import from_radians
from quorvel_tools.report import pages, pictures

NO_SCALING = (1.0, 0.0)


class Stored:
    """Turns values into the output type volume after volume, counting the values clipped on the way.

    Integers are rounded, and values beyond their range clipped; where the output records scale factors
    (slope, intercept), the values are stored as readers will scale them back. Values beyond the range of a
    floating-point type are an error, since they would be stored as infinities.
    """

    def __init__(self, dtype, scaling, label, path):
        self.dtype = np.dtype(dtype)
        self.label = label
        self.path = path
        self.scaling = scaling
        self.clipped = 0
        self.total = 0

    def __call__(self, values):
        if self.scaling != NO_SCALING:
            slope, inter = self.scaling
            values = (values - inter) / slope
        if self.dtype.kind in "fc":
            with np.errstate(over="ignore"):
                stored = values.astype(self.dtype)
            # The values are finite: the reader refuses others, so an infinity here is an overflow.
            if not np.isfinite(stored).all():
                largest = np.abs(values[~np.isfinite(stored)]).max()
                advice = "; give --dtype float64" if self.dtype.kind == "f" else ""
                raise Failure(
                    f"{self.label} {self.path}: corrected values reach {largest:.3g}, beyond the range of "
                    f"{self.dtype.name} (largest {np.finfo(self.dtype).max:.3g}){advice}"
                )
            return stored
        info = np.iinfo(self.dtype)
        rounded = np.rint(values)
        self.clipped += np.count_nonzero((rounded < info.min) | (rounded > info.max))
        self.total += rounded.size
        return np.clip(rounded, info.min, info.max).astype(self.dtype)

    def report_clipping(self, notify):
        if self.clipped:
            info = np.iinfo(self.dtype)
            notify(
                f"clipped {self.clipped} of {self.total} values of {self.label} to the {self.dtype.name} range "
                f"{info.min}..{info.max}"
            )


def _output_type(dtype, source):
    """The stored type of an output of source, and the scale factors it records.

    As asked; else the input's own type for complex data, and float32 for real data. "input" is the input's own
    type, with its scale factors where that is an integer type, so that the output keeps the input's precision.
    """
    if dtype == "input":
        stored = source.stored_dtype
        return stored, source.scaling if stored.kind in "iu" else NO_SCALING
    if dtype is not None:
        return np.dtype(dtype), NO_SCALING
    if source.is_complex:
        return source.stored_dtype, NO_SCALING
    return np.dtype(np.float32), NO_SCALING


@dataclass(frozen=True)
class OutputTypes:
    """The stored type and scale factors, (dtype, (slope, intercept)), of each image output of a series: the image
    (or real part), and the phase or imaginary part beside it (None without one)."""

    image: tuple
    second: tuple | None = None


def output_types(settings, reader):
    """The stored type of each image output, decided once from the settings' dtype and the inputs' headers.

    Parameters
    ----------
    settings : Settings
        With the phase units settled.
    reader : SeriesReader
        The series, its phase image or imaginary part opened.

    Returns
    -------
    OutputTypes

    Raises
    ------
    UsageError
        A complex type for real data, or an integer type without scale factors for phases in radians.
    """
    image = reader.image
    image_type = _output_type(settings.dtype, image)
    if image_type[0].kind == "c" and not image.is_complex:
        raise UsageError(f"--dtype {image_type[0].name} is for complex IN; {image.path} is real")
    second = reader.phase if reader.phase is not None else reader.imaginary
    if second is None:
        return OutputTypes(image_type)
    second_type = _output_type(settings.dtype, second)
    dtype, scaling = second_type
    in_radians = reader.phase is not None and settings.phase_units == "radians"
    if in_radians and dtype.kind in "iu" and scaling == NO_SCALING:
        given = f"--dtype {settings.dtype}" if settings.dtype != "input" else f"{dtype.name}, PHASE_IN's type,"
        raise UsageError(f"{given} cannot hold phases in radians; give --dtype float32")
    return OutputTypes(image_type, second_type)


class VolumeWriter:
    """An image output (NIfTI or MRtrix, by its name) in the header of its source image: each corrected volume,
    as values() gives it, stored in the output type, with the values clipped to an integer type counted and said
    at the end. An MRtrix output records command in its command_history and adds extra_lines to its header."""

    def __init__(self, path, label, source, stored, command="quorvel unring", extra_lines=()):
        self.path, self.label = path, label
        self.source = source
        self.stored = stored
        self.command = command
        self.extra_lines = extra_lines
        self._stream = None

    def values(self, volume):
        raise NotImplementedError

    def open(self, staged, files):
        writer = volume_writer(
            staged.stage(self.path), self.source, self.stored.dtype, self.stored.scaling, self.extra_lines,
            self.command,
        )
        self._stream = files.enter_context(writer)

    def add(self, volume):
        self._stream.write(self.stored(self.values(volume)))

    def close(self, notify):
        self._stream.close()
        self.stored.report_clipping(notify)


class ImageWriter(VolumeWriter):
    """The corrected image (OUT), with the input's header and affine; complex data are written back complex
    unless a real type is asked, which stores the corrected magnitude. A NIfTI image written as MRtrix gets a
    dw_scheme from its .bval and .bvec.

    Raises
    ------
    Failure
        Gradient files of the input that cannot be read or do not match it.
    """

    def __init__(self, path, reader, stored_type, command="quorvel unring"):
        source = reader.image
        extra = dw_scheme_of_nifti(source) if is_mif(path) and not isinstance(source, MrtrixVolumes) else ()
        super().__init__(path, "OUT", source, Stored(*stored_type, "OUT", path), command, extra)
        self.complex_out = self.stored.dtype.kind == "c"

    def values(self, volume):
        magnitude = volume.corrected
        if self.complex_out:
            phase = volume.corrected_phase
            return magnitude * np.cos(phase) + 1j * (magnitude * np.sin(phase))
        return magnitude


class PhaseWriter(VolumeWriter):
    """The corrected phase (PHASE_OUT) of a separate phase image, in its own units and header."""

    def __init__(self, path, reader, units, stored_type, command="quorvel unring"):
        self.units = units
        super().__init__(path, "PHASE_OUT", reader.phase, Stored(*stored_type, "PHASE_OUT", path), command)

    def values(self, volume):
        return from_radians(volume.corrected_phase, self.units)


class PartWriter(VolumeWriter):
    """One part of corrected complex data given as a real and an imaginary image: the real part (OUT) or the
    imaginary part (IMAGINARY_OUT), in its input's header and type."""

    def __init__(self, path, source, stored_type, label, part):
        super().__init__(path, label, source, Stored(*stored_type, label, path))
        self.part = part  # np.cos for the real part, np.sin for the imaginary part

    def values(self, volume):
        return volume.corrected * self.part(volume.corrected_phase)


class FileAtEnd:
    """A writer of a file made whole at the end, from what it was given when made: it keeps the staging to write
    into and takes no volumes."""

    _staged = None

    def open(self, staged, files):
        self._staged = staged

    def add(self, volume):
        pass


class GradientWriter(FileAtEnd):
    """The .bval and .bvec of a NIfTI output of an MRtrix image, from its dw_scheme.

    Raises
    ------
    Failure
        A dw_scheme that is not one row of four numbers per volume.
    """

    label = "OUT's gradients"

    def __init__(self, bval, bvec, reader):
        self.path = bval
        self._paths = (bval, bvec)
        self._texts = gradients_of_mif(reader.image)

    def close(self, notify):
        for path, text in zip(self._paths, self._texts):
            self._staged.stage(path).write_text(text, encoding="ascii")


class PreviewWriter:
    """A PNG of the middle slice of the first volume before and after, and their difference."""

    label = "--preview"

    def __init__(self, path, layout):
        self.path = path
        self.layout = layout
        self._staged = None
        self._picture = None

    def open(self, staged, files):
        self._staged = staged

    def add(self, volume):
        if volume.index == 0:
            before, after = self.layout.to_slices(volume.values), self.layout.to_slices(volume.corrected)
            middle = before.shape[1] // 2
            self._picture = (before[0, middle].copy(), after[0, middle].copy())

    def close(self, notify):
        if self._picture is not None:
            pictures.save_preview(self._staged.stage(self.path), *self._picture)


class ReportWriter:
    """The series' HTML report: a page of its own, and/or a section kept for the page of its subject."""

    def __init__(self, reader, settings, grid, output, page=None, section=None):
        source = reader.image
        self.page, self.section = page, section
        self.label, self.path = ("--report", page) if page is not None else ("report section", section)
        labels = settings.labels()
        # The grid the series was found to be acquired on belongs with the settings; the version stays last.
        labels |= grid.labels() | {"quorvel": labels.pop("quorvel")}
        self.report = pages.SeriesReport(
            image_stem(source.path.name), labels, source.path.name, output.name, source.volumes,
            phase=reader.with_phase,
        )
        # The report takes volumes as (i, j, k): a 2-D image gets a third axis of length 1.
        self._shape = source.volume_shape + (1,) * (3 - len(source.volume_shape))
        self._staged = None

    def open(self, staged, files):
        self._staged = staged

    def add(self, volume):
        arrays = (volume.values, volume.corrected, volume.phase, volume.corrected_phase)
        self.report.add_volume(volume.index, *(None if a is None else a.reshape(self._shape) for a in arrays))

    def close(self, notify):
        if self.page is not None:
            self._staged.stage(self.page).write_text(pages.series_page(self.report), encoding="utf-8")
        if self.section is not None:
            anchor = pages.section_anchor(self.section)
            self._staged.stage(self.section).write_text(self.report.section_html(anchor=anchor), encoding="utf-8")


class SidecarWriter(FileAtEnd):
    """OUT's sidecar, written once the correction has found the series' grid: describe(grid) gives its fields and
    the metadata files they carry forward, whose permissions it gets no more than."""

    label = "OUT's sidecar"

    def __init__(self, path, describe, grid):
        self.path = path
        self.fields, self.carried = describe(grid)

    def close(self, notify):
        staged = self._staged.stage(self.path, copy_of=self.carried)
        staged.write_text(json.dumps(self.fields, indent=2) + "\n", encoding="utf-8")


class CopyWriter(FileAtEnd):
    """A copy of an input's companion file (a .bval or .bvec) beside OUT, at most as readable as its original."""

    def __init__(self, source, path):
        self.source, self.path = source, path
        self.label = f"the copy of {source.name}"

    def close(self, notify):
        shutil.copyfile(self.source, self._staged.stage(self.path, copy_of=self.source))
