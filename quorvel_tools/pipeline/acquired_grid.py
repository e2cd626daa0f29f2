"""Images that the reconstruction interpolated: the grid they were acquired on, from the settings, the metadata and
the data, and their correction on that grid, output on the stored one.

A reconstruction that zero-fills k-space (GE's ZIP, Philips' reconstruction matrix, Siemens' interpolation)
stores an image on a finer grid than the one acquired, so its ringing has a period of several stored voxels while
the subvoxel search assumes one. Along an axis stored with M samples and acquired with N, the stored image is the
acquired one sampled at steps of N/M acquired voxels; every N-sample subset taken at a step of one acquired voxel
is therefore an image at the acquired resolution, shifted by a fraction of a voxel. Each such subset is corrected
as any image is, and the corrected subsets are put back in their places. For a factor M/N that is not a whole
number the image is first interpolated (zero-filled) onto a grid of K·N samples, K shifts per acquired voxel,
that holds the stored samples or lies close around them.

The grid of a series is measured once, from its first volumes as they are read, before any is corrected.
"""

import collections
import math
from dataclasses import dataclass
from fractions import Fraction

import numpy as np

from quorvel_tools.errors import UsageError
from quorvel_tools.pipeline.memory import shortfall

# Samples above this share of a volume's 99th percentile are the object; the rest is air or noise, where taking
# magnitudes folds ringing and noise into frequencies past the acquired band.
OBJECT_LEVEL = 0.2
# Runs of object samples shorter than this share of the line (and than MIN_RUN samples) are too short to show
# the band's edge sharply.
RUN_SHARE = 0.25
MIN_RUN = 16
# Shorter axes have too few frequencies to tell a band's edge from the spectrum's slope.
MIN_DETECTED_SIZE = 64
# Stored samples per acquired one that detection looks for: from 8/7 up to this.
MAX_FACTOR = 4
# A spectrum that falls by this many decades across the band's edge was zero-filled there: native images fall by
# at most 1.5 (partial Fourier's one-sided cut included), zero-filled ones by 2.6 and more, their magnitudes'
# leakage included.
DETECTED_DECADES = 2.5
# Across an edge that metadata name, a smaller fall confirms it; below it the data contradict the metadata.
CONFIRMED_DECADES = 2.0
# Over the same span just below or just above the edge a zero-filled spectrum falls by less than this; a smoothed
# image, whose spectrum falls steadily rather than at one frequency, falls by more on both.
INNER_DECADES = 1.0
# Estimates of the acquired size this close (or within 1/64 of the stored size) to a whole fraction of the stored
# size are taken as that fraction: the estimate errs by a frequency or two, mostly upwards.
SNAP_SAMPLES = 2
# Lines are taken this many samples at a time, which bounds the memory of a large volume's spectra.
CHUNK_SAMPLES = 2**18
# The first volumes of a series are measured until they hold this many samples: one volume of most series.
MEASURED_SAMPLES = 2**19
# Along each axis of a volume, at most this many samples are measured, in evenly spread lines: a large volume costs
# no more than this.
MAX_LINE_SAMPLES = 2**21
# Most shifts per acquired voxel for a factor that is not a whole number; a grid of K·N samples whose K is the
# factor's numerator holds the stored samples exactly, and a coarser one is interpolated linearly.
MAX_SHIFTS = 4
# Peak bytes of a correction on the acquired grid per sample of the fine grid it works on: the grid (complex),
# its subsets and their correction come to about 2.6 complex grids; phase adds a little.
BYTES_PER_FINE_SAMPLE = 48


@dataclass(frozen=True)
class AxisGrid:
    """One axis of an image: its stored and acquired sizes, and how the acquired size was found."""

    stored: int
    acquired: int
    source: str

    @property
    def interpolated(self):
        return self.acquired < self.stored


@dataclass(frozen=True)
class Edge:
    """What the spectrum of one axis says: the acquired size its band's edge gives (None when it shows no edge)
    and how many decades the spectrum falls across the strongest edge it has."""

    acquired: int | None
    decades: float


class BandSpectra:
    """Power spectra of the object along chosen axes of blocks (volumes, slices, y, x), summed over every block
    added, for finding the edge of the band the acquisition sampled.

    Each line along an axis is cut into runs of object samples (above OBJECT_LEVEL of the block's 99th
    percentile); each run long enough loses its mean and is tapered by a Hann window, so that air, where
    magnitudes fold energy past the band, and the ends of runs add nothing there.
    """

    def __init__(self, axes):
        self.axes = tuple(axes)
        self.power = {}
        self.sizes = {}

    def add(self, block):
        """Adds one block of magnitudes, (volumes, slices, y, x)."""
        block = np.abs(np.asarray(block, dtype=np.float64))
        if block.size == 0:
            return
        level = OBJECT_LEVEL * np.percentile(block, 99)
        for axis in self.axes:
            size = block.shape[axis]
            lines = np.moveaxis(block, axis, -1).reshape(-1, size)
            if lines.size > MAX_LINE_SAMPLES:
                lines = lines[np.unique(np.linspace(0, len(lines) - 1, MAX_LINE_SAMPLES // size).round().astype(int))]
            step = max(1, CHUNK_SAMPLES // size)
            power = sum(_run_power(lines[start : start + step], level) for start in range(0, len(lines), step))
            if axis in self.power:
                self.power[axis] += power
            else:
                self.power[axis], self.sizes[axis] = power, size

    def edge(self, axis):
        """The Edge of one axis; no edge before any block was added or for an axis under MIN_DETECTED_SIZE."""
        if axis not in self.power:
            return Edge(None, 0.0)
        return find_edge(self.power[axis], self.sizes[axis])

    def decades_at(self, axis, acquired):
        """How many decades the spectrum of one axis falls across the edge of an acquired size; None when that
        edge cannot be measured (nothing added, or too near the ends of the spectrum)."""
        if axis not in self.power:
            return None
        size = self.sizes[axis]
        guard, width = _guard_and_width(size)
        cut = acquired // 2
        if cut - guard - width < 1 or cut + guard + width > size // 2:
            return None
        return _fall(self.power[axis], cut, guard, width)


def _run_power(lines, level):
    """The folded power spectrum (frequencies 0 to size // 2) of the mean-free, Hann-tapered runs of samples
    above level in lines (count, size), summed over the lines."""
    count, size = lines.shape
    above = lines > level
    begins = above.copy()
    begins[:, 1:] &= ~above[:, :-1]
    # Every run gets its own label, 0 for samples outside runs; runs do not wrap around the line's ends.
    labels = (np.cumsum(begins.ravel()) * above.ravel()).astype(np.int64)
    lengths = np.bincount(labels)
    # Runs are labelled in the order they begin.
    first = np.concatenate(([0], np.flatnonzero(begins.ravel())))
    position = (np.arange(labels.size) - first[labels] + 0.5) / lengths[labels]
    long_enough = (labels > 0) & (lengths[labels] >= max(MIN_RUN, RUN_SHARE * size))
    taper = np.where(long_enough, np.sin(np.pi * position) ** 2, 0.0)
    values = lines.ravel()
    weights = np.bincount(labels, weights=taper)
    sums = np.bincount(labels, weights=taper * values)
    means = np.divide(sums, weights, out=np.zeros_like(weights), where=weights > 0)
    tapered = ((values - means[labels]) * taper).reshape(count, size)
    return (np.abs(np.fft.rfft(tapered, axis=1)) ** 2).sum(axis=0)


def _guard_and_width(size):
    """Bins left out either side of an edge, where the taper smears it, and bins averaged beyond them."""
    return max(4, size // 32), max(2, size // 32)


def _fall(power, cut, guard, width):
    below = power[max(1, cut - guard - width) : cut - guard].mean()
    beyond = power[cut + guard + 1 : cut + guard + width + 1].mean()
    if beyond <= 0.0:
        return math.inf if below > 0.0 else 0.0
    return math.log10(below / beyond) if below > 0.0 else -math.inf


def find_edge(power, size):
    """Finds the edge of a zero-filled band in a folded power spectrum of an axis of size samples.

    Parameters
    ----------
    power : numpy.ndarray
        Power at frequencies 0 to size // 2, as BandSpectra sums it.
    size : int
        The axis's stored size.

    Returns
    -------
    Edge
        The acquired size (even) when the spectrum falls by at least DETECTED_DECADES across one frequency, stays
        down up to the highest frequency and falls by less than INNER_DECADES over the same span just below or
        just above the edge; else None. Estimates near a whole fraction of size are taken as that fraction.
    """
    if size < MIN_DETECTED_SIZE or not np.any(power > 0.0):
        return Edge(None, 0.0)
    guard, width = _guard_and_width(size)
    nyquist = size // 2
    cuts = range(math.ceil(size / (2 * MAX_FACTOR)) + guard + width, nyquist - guard - width + 1)
    falls = [(_fall(power, cut, guard, width), cut) for cut in cuts]
    if not falls:
        return Edge(None, 0.0)
    decades, best = max(falls)
    if decades < DETECTED_DECADES:
        return Edge(None, decades)
    logs = np.log10(np.maximum(power, np.finfo(float).tiny))
    # The fall is largest for any cut within a guard or so of the edge. The band's level is read well below all of
    # those; the taper smears the edge so that the power stays within a decade of that level up to one frequency
    # past the last one sampled.
    low = max(1, best - 3 * guard - width)
    level = np.median(logs[low : max(low + 1, best - guard - width)])
    cut = best - guard - width
    while cut < nyquist and logs[cut + 1] >= level - 1.0:
        cut += 1
    cut -= 1
    # Past the edge nothing may rise again towards the highest frequency.
    if logs[cut + guard + 1 :].max() > level - DETECTED_DECADES / 2:
        return Edge(None, decades)
    # A smoothed image falls steadily, as much over the spans just below and just above its steepest fall as across
    # it; a band falls at its edge, past which its magnitudes' leakage lies nearly level.
    span = 2 * guard + width + 1
    inner, outer = cut - span, cut + span
    steady = [
        _fall(power, at, guard, width) > INNER_DECADES
        for at in (inner, outer)
        if at - guard >= 2 and at + guard + 1 <= nyquist
    ]
    if not steady or all(steady):
        return Edge(None, decades)
    acquired = min(2 * cut, size)
    for factor in range(2, MAX_FACTOR + 1):
        if abs(acquired - size / factor) <= max(SNAP_SAMPLES, size // 64) and size % factor == 0:
            acquired = size // factor
    return Edge(acquired if acquired < size else None, decades)


def resolve_axis(stored, reading=None, spectra=None, axis=None):
    """The acquired size of one axis, from metadata checked against the data, or from the data alone.

    - A metadata reading whose reconstructed size is not the stored size describes another grid (the image was
      resampled or cropped since), and one that gives more samples than stored describes none: either is set
      aside and the data decide.
    - A reading that says the axis was acquired as stored is taken as it is.
    - A reading that says the axis was interpolated is taken when the data confirm it (their spectrum falls by
      at least CONFIRMED_DECADES across its edge) or cannot measure it; when they contradict it, the data decide.
    - Without a usable reading, the data's Edge decides; no edge, or an axis too short to show one, means the
      stored grid.

    Parameters
    ----------
    stored : int
        The axis's stored size.
    reading : settings.MatrixReading or None
        What the metadata say about this axis.
    spectra : BandSpectra or None
        The data's spectra, or None when needs_data said the axis needs none.
    axis : int or None
        The axis of the blocks that spectra holds for this one.

    Returns
    -------
    (AxisGrid, str or None)
        The axis's grid, and a remark when metadata were set aside (else None).
    """
    remark = _set_aside(stored, reading)
    if reading is not None and remark is None:
        if reading.acquired == stored:
            return AxisGrid(stored, stored, reading.fields), None
        decades = None if spectra is None else spectra.decades_at(axis, reading.acquired)
        if decades is None or decades >= CONFIRMED_DECADES:
            return AxisGrid(stored, reading.acquired, reading.fields), None
        remark = f"{reading.fields}, but the data do not show a band edge there ({decades:.1f} decades): set aside"
    if stored < MIN_DETECTED_SIZE:
        return AxisGrid(stored, stored, "too few samples for the data to show a band edge"), remark
    edge = Edge(None, 0.0) if spectra is None else spectra.edge(axis)
    if edge.acquired is None:
        return AxisGrid(stored, stored, "no band edge in the data"), remark
    return AxisGrid(stored, edge.acquired, f"band edge in the data, {edge.decades:.1f} decades"), remark


def _set_aside(stored, reading):
    """Why a metadata reading does not describe the stored grid, or None when it does (or there is none)."""
    if reading is None:
        return None
    if reading.reconstructed is not None and reading.reconstructed != stored:
        return f"{reading.fields} describe a grid of {reading.reconstructed}, not the {stored} stored: set aside"
    if reading.acquired > stored:
        return f"{reading.fields} give more samples than the {stored} stored: set aside"
    return None


def needs_data(stored, reading=None):
    """Whether resolve_axis needs the data's spectra for an axis: to confirm metadata that say it was interpolated,
    or to decide without usable metadata on an axis long enough to show a band edge."""
    if reading is not None and _set_aside(stored, reading) is None:
        return reading.acquired < stored
    return stored >= MIN_DETECTED_SIZE


def shifts_per_voxel(stored, acquired):
    """K, the subsets per acquired voxel that the correction takes along an axis: the numerator of the factor
    stored/acquired in lowest terms when the grid of K·acquired samples is then fine enough, else MAX_SHIFTS (or
    the factor rounded up, when that is larger)."""
    numerator = Fraction(stored, acquired).numerator
    return min(numerator, max(MAX_SHIFTS, math.ceil(stored / acquired)))


def _resampled(values, axis, size):
    """values interpolated by zero-filling their spectrum along axis onto size samples (size at least the
    axis's length), over the same field of view; a Nyquist frequency is split between its two sides."""
    length = values.shape[axis]
    if size == length:
        return values
    spectrum = np.fft.fft(values, axis=axis)
    padded_shape = list(values.shape)
    padded_shape[axis] = size
    padded = np.zeros(padded_shape, dtype=complex)
    low = (length + 1) // 2
    index = [slice(None)] * values.ndim
    index[axis] = slice(0, low)
    padded[tuple(index)] = spectrum[tuple(index)]
    index[axis] = slice(length - length // 2, length)
    target = list(index)
    target[axis] = slice(size - length // 2, size)
    padded[tuple(target)] = spectrum[tuple(index)]
    if length % 2 == 0:
        nyquist = [slice(None)] * values.ndim
        nyquist[axis] = length // 2
        mirrored = list(nyquist)
        mirrored[axis] = size - length // 2
        half = spectrum[tuple(nyquist)] / 2
        padded[tuple(nyquist)] = half
        padded[tuple(mirrored)] = half
    result = np.fft.ifft(padded, axis=axis) * (size / length)
    return result.real if not np.iscomplexobj(values) else result


def _at_stored(values, axis, stored):
    """Samples of values (on a fine grid along axis) at the stored grid's positions over the same field of view:
    every step-th sample when the fine grid holds them, else linearly interpolated between the two around each
    (the grid wraps around)."""
    fine = values.shape[axis]
    if fine % stored == 0:
        index = [slice(None)] * values.ndim
        index[axis] = slice(None, None, fine // stored)
        return values[tuple(index)]
    position = np.arange(stored) * (fine / stored)
    lower = np.floor(position).astype(np.int64)
    weight = (position - lower).reshape([-1 if a == axis else 1 for a in range(values.ndim)])
    return np.take(values, lower, axis=axis) * (1.0 - weight) + np.take(values, (lower + 1) % fine, axis=axis) * weight


def on_acquired_grid(block, phase_block, acquired, correct):
    """Corrects a block on the grid it was acquired on, and returns it on the grid it is stored on.

    Along each interpolated axis of stored size M and acquired size N, the block is taken on a grid of K·N samples
    (K = shifts_per_voxel: the stored grid itself for a whole factor M/N, else zero-filled onto it), cut into the
    K subsets per axis that lie one acquired voxel apart, each corrected at the acquired resolution (all in one
    call of correct, as volumes), put back, and sampled at the stored positions. Partial Fourier applies on the
    acquired grid, with the same fraction and axis.

    Parameters
    ----------
    block : numpy.ndarray
        Magnitudes, float64, (1, slices, y, x) for a correction slice by slice or (1, z, y, x) for one in 3-D.
    phase_block : numpy.ndarray or None
        Phases in radians of the same shape, or None for magnitude data.
    acquired : tuple of int
        The acquired sizes of (y, x), or of (z, y, x) for a correction in 3-D; equal to the stored sizes for axes
        that were not interpolated.
    correct : callable
        correct(magnitudes, phases or None) -> (magnitudes, phases) corrects blocks of volumes of that layout.

    Returns
    -------
    (numpy.ndarray, numpy.ndarray or None)
        The corrected magnitudes (without phase, real values, which can be negative) and, with phase, the
        corrected phases; both of block's shape.

    Raises
    ------
    ValueError
        acquired of another length than two or three, or an acquired size below 1 or above the stored one; and
        what correct raises.
    MemoryError
        When the correction would take more memory than is available, before any is taken.
    """
    acquired = tuple(int(size) for size in acquired)
    if len(acquired) not in (2, 3):
        raise ValueError(f"acquired sizes {acquired} must be two, of (y, x), or three, of (z, y, x)")
    axes = (2, 3) if len(acquired) == 2 else (1, 2, 3)
    stored = tuple(block.shape[axis] for axis in axes)
    for kept, size in zip(stored, acquired):
        if not 1 <= size <= kept:
            raise ValueError(f"acquired sizes {acquired} must be from 1 to the stored sizes {stored}")

    shifts = [shifts_per_voxel(kept, size) for kept, size in zip(stored, acquired)]
    fine_samples = block.size // math.prod(stored) * math.prod(size * count for size, count in zip(acquired, shifts))
    needed = BYTES_PER_FINE_SAMPLE * fine_samples
    # A factor that is not whole, along three axes, can need more memory than the machine has.
    available = shortfall(needed)
    if available is not None:
        raise MemoryError(
            f"correcting on the acquired grid would take about {_megabytes(needed)}, more than the "
            f"{_megabytes(available)} available; give --acquired-matrix none to correct on the stored grid"
        )
    values = block if phase_block is None else block * np.exp(1j * phase_block)
    for axis, size, count in zip(axes, acquired, shifts):
        values = _resampled(values, axis, size * count)
    # Subset (j_1, j_2, ...) holds the samples j_a, j_a + K_a, ... along each axis a: one volume each.
    offsets = list(np.ndindex(*shifts))
    subsets = []
    for offset in offsets:
        index = [slice(None)] * 4
        for axis, start, count in zip(axes, offset, shifts):
            index[axis] = slice(start, None, count)
        subsets.append(values[tuple(index)][0])
    subsets = np.stack(subsets)
    if phase_block is None:
        corrected, _ = correct(np.ascontiguousarray(subsets), None)
    else:
        magnitude, phase = correct(np.ascontiguousarray(np.abs(subsets)), np.ascontiguousarray(np.angle(subsets)))
        corrected = magnitude * np.exp(1j * phase)
    fine = np.empty(values.shape, dtype=corrected.dtype)
    for volume, offset in enumerate(offsets):
        index = [slice(None)] * 4
        for axis, start, count in zip(axes, offset, shifts):
            index[axis] = slice(start, None, count)
        fine[tuple(index)] = corrected[volume][None]
    for axis, size in zip(axes, stored):
        fine = _at_stored(fine, axis, size)
    if phase_block is None:
        return np.ascontiguousarray(fine), None
    return np.ascontiguousarray(np.abs(fine)), np.ascontiguousarray(np.angle(fine))


def _megabytes(count):
    return f"{count / 2**20:,.0f} MB"


@dataclass(frozen=True)
class SeriesGrid:
    """The grid a series was acquired on, along each voxel axis the correction runs along: its AxisGrid, and
    remarks on metadata set aside."""

    axes: tuple
    grids: tuple
    remarks: tuple = ()

    @property
    def interpolated(self):
        return any(grid.interpolated for grid in self.grids)

    def block_sizes(self, layout):
        """The acquired sizes of the correction's (y, x), or (z, y, x) in 3-D, as on_acquired_grid takes them;
        None when every axis was acquired as stored."""
        if not self.interpolated:
            return None
        acquired = {axis: grid.acquired for axis, grid in zip(self.axes, self.grids)}
        positions = (2, 3) if len(self.axes) == 2 else (1, 2, 3)
        return tuple(acquired[layout.order[position]] for position in positions)

    def _described(self):
        sizes = ["x".join(str(getattr(grid, which)) for grid in self.grids) for which in ("acquired", "stored")]
        found = "; ".join(f"axis {axis}: {grid.source}" for axis, grid in zip(self.axes, self.grids))
        return f"{sizes[0]} of the stored {sizes[1]}, voxel axes {','.join(map(str, self.axes))} ({found})"

    def notice(self):
        """A line for the notices: the acquired grid of an interpolated series and what found it, and metadata set
        aside; None for a series acquired as stored where nothing was set aside."""
        if self.interpolated:
            lines = [f"interpolated image, acquired on {self._described()}: corrected on the acquired grid"]
        else:
            lines = ["acquired grid as stored"] if self.remarks else []
        return "; ".join(lines + list(self.remarks)) or None

    def labels(self):
        """What the grid was, label -> text, for reports."""
        return {"acquired grid": self._described() if self.interpolated else "as stored"}

    def as_record(self):
        """What the grid was, as recorded in a derivative's sidecar."""
        record = {
            "VoxelAxes": list(self.axes),
            "StoredMatrix": [grid.stored for grid in self.grids],
            "AcquiredMatrix": [grid.acquired for grid in self.grids],
            "From": [grid.source for grid in self.grids],
        }
        if self.remarks:
            record["Remarks"] = list(self.remarks)
        return record


def corrected_axes(settings, layout):
    """The voxel axes the correction runs along: the in-plane ones, or all three in mode 3d."""
    if settings.mode == "3d":
        return tuple(range(len(layout.shape)))
    return tuple(settings.axes)


def check_acquired_matrix(settings, layout, path):
    """Refuses acquired sizes, given as an option, that the image cannot have.

    Raises
    ------
    UsageError
        More sizes than the image has spatial axes, a size above the stored one, or in mode 2d an axis across the
        slices given another size than stored.
    """
    sizes = settings.acquired_matrix
    if isinstance(sizes, str):
        return
    given = f"--acquired-matrix {','.join(map(str, sizes))}"
    if len(sizes) > len(layout.shape):
        raise UsageError(f"{given}: IN {path} has {len(layout.shape)} spatial axes")
    axes = corrected_axes(settings, layout)
    for axis, size in enumerate(sizes):
        stored = layout.shape[axis]
        if size > stored:
            raise UsageError(f"{given}: axis {axis} of IN {path} holds {stored} samples, fewer than {size}")
        if axis not in axes and size != stored:
            raise UsageError(
                f"{given}: axis {axis} is across the slices in mode 2d; give its stored size {stored}, or --mode 3d"
            )


def measure_grid(settings, layout, volumes):
    """The grid a series was acquired on, decided once from the settings and, where they leave it open, from its
    first volumes: the same for the same data and settings.

    Only the first volumes, until they hold MEASURED_SAMPLES samples, are measured, and only along the axes that
    need it (needs_data), so that a series of small images or with complete metadata costs nothing.

    Parameters
    ----------
    settings : Settings
    layout : Layout
    volumes : iterator of Volume
        The series' volumes as the reader yields them.

    Returns
    -------
    (SeriesGrid, iterator of Volume)
        The grid, and every volume of the series in order, those measured included.
    """
    axes = corrected_axes(settings, layout)
    stored = [layout.shape[axis] for axis in axes]
    asked = settings.acquired_matrix
    if asked == "none":
        return SeriesGrid(axes, tuple(AxisGrid(size, size, "--acquired-matrix none") for size in stored)), volumes
    if not isinstance(asked, str):
        given = [asked[axis] if axis < len(asked) else size for axis, size in zip(axes, stored)]
        grids = tuple(AxisGrid(size, acquired, "--acquired-matrix") for size, acquired in zip(stored, given))
        return SeriesGrid(axes, grids), volumes

    readings = dict(settings.matrix_readings)
    measured = [axis for axis, size in zip(axes, stored) if needs_data(size, readings.get(axis))]
    spectra, first = None, []
    if measured:
        spectra = BandSpectra(layout.order.index(axis) for axis in measured)
        samples = 0
        for volume in volumes:
            first.append(volume)
            spectra.add(layout.to_slices(volume.values))
            samples += volume.values.size
            if samples >= MEASURED_SAMPLES:
                break
    grids, remarks = [], []
    for axis, size in zip(axes, stored):
        grid, remark = resolve_axis(size, readings.get(axis), spectra, layout.order.index(axis))
        grids.append(grid)
        if remark is not None:
            remarks.append(f"axis {axis}: {remark}")
    return SeriesGrid(axes, tuple(grids), tuple(remarks)), _replayed(first, volumes)


def _replayed(first, rest):
    """The volumes measured, then the rest; each measured one is let go once yielded, so that memory stays at
    a volume or so however many were measured."""
    first = collections.deque(first)
    while first:
        yield first.popleft()
    yield from rest
