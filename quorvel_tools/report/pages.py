"""The HTML report of a correction: each series before and after, fed one volume at a time by the pass.

A pass that corrects a series volume by volume feeds a SeriesReport as it goes, then writes a page:

    report = SeriesReport("sub-01_dwi", settings, "sub-01_dwi.nii.gz", "sub-01_dwi_unring.nii.gz", volumes=64)
    for index in range(64):
        ...  # read volume index as before, correct it into after
        report.add_volume(index, before, after)
    write_series_report("sub-01_dwi.html", report)

Volumes are 3-D arrays in voxel order (i, j, k) as stored; a 2-D image comes as one volume with k = 1. A
report keeps only what its pictures need, as little for 1000 volumes as for 1: the three orthogonal middle
slices of the middle volume (index volumes // 2) before and after, the root-mean-square change of each volume,
and the difference slices of the volume whose change is largest. With phase it keeps the same of the phase,
whose differences are wrapped to (-pi, pi].

Slices are shown with their first remaining voxel axis across and the second upward (for the k slice, i
across and j up), as the preview shows x and y, voxels square, small slices enlarged by whole pixels.
Before and after share one grey scale; the difference after - before has a symmetric colour scale of its
own, whose range the page writes. A series of more than one volume also gets a plot of the change per volume
and the difference slices of the volume that changed most.

Pages are self-contained: every picture is a PNG in a data: URI, the style is in the page, and the page's
content security policy lets a browser load nothing else.
"""

import base64
import functools
import hashlib
import io
import math
from collections.abc import Mapping
from pathlib import Path

import numpy as np
from jinja2 import Environment, PackageLoader, StrictUndefined
from markupsafe import Markup

from quorvel_tools import __version__
from quorvel_tools.io.staged import StagedOutputs
from quorvel_tools.report import pictures

AXIS_NAMES = "ijk"

# The three middle slices of an (i, j, k) volume: (axis held at its middle, axis shown across, axis shown up).
PLANES = ((2, 0, 1), (1, 0, 2), (0, 1, 2))

# Differences on a diverging scale: blue below zero, white at zero, red above.
DIFFERENCE_COLOURS = "RdBu_r"
LEGEND_SIZE = (160, 12)

# The per-volume plot: inches, at PLOT_DPI pixels per inch.
PLOT_SIZE = (6.4, 2.2)
PLOT_DPI = 100

_templates = Environment(
    loader=PackageLoader("quorvel_tools.report", "templates"),
    autoescape=True,
    undefined=StrictUndefined,
    trim_blocks=True,
    lstrip_blocks=True,
)


def wrapped(angles):
    """Angles in radians brought into (-pi, pi], in place."""
    # The difference of two phases within -pi..pi is within one turn of the interval: one turn brings it in.
    angles[angles > np.pi] -= 2 * np.pi
    angles[angles <= -np.pi] += 2 * np.pi
    if angles.size and (angles.max() > np.pi or angles.min() <= -np.pi):
        np.add(angles, np.pi, out=angles)
        np.remainder(angles, 2 * np.pi, out=angles)
        np.subtract(angles, np.pi, out=angles)
        # Rounding can leave -pi itself, which the interval leaves out.
        angles[angles <= -np.pi] = np.pi
    return angles


def _number(value):
    return f"{value:.3g}"


def _middle_slice(volume, plane):
    """A copy of the slice through the middle of volume along plane's fixed axis, in (across, up) order."""
    fixed, _, _ = plane
    return np.take(volume, volume.shape[fixed] // 2, axis=fixed)


class _Changes:
    """What a report keeps of one kind of values, magnitude or phase, as the volumes go by."""

    def __init__(self, volumes, wrap):
        self.wrap = wrap
        self.rms = np.zeros(volumes)
        self.middle = None  # (before, after, difference) slices of the middle volume
        self.largest = None  # index of the volume whose change is largest so far
        self.largest_difference = None  # its difference slices

    def add(self, index, before, after, planes, middle):
        difference = np.subtract(after, before)
        if self.wrap:
            wrapped(difference)
        values = difference.ravel(order="K")
        # einsum rather than dot: BLAS builds differ widely in the speed of a single dot product.
        self.rms[index] = math.sqrt(np.einsum("i,i->", values, values) / values.size)

        def cut(volume):
            return [_middle_slice(volume, plane) for plane in planes]

        if middle:
            self.middle = (cut(before), cut(after), cut(difference))
        if self.largest is None or self.rms[index] > self.rms[self.largest]:
            self.largest = index
            self.largest_difference = cut(difference)


class SeriesReport:
    """The report of one series, fed its volumes in order as they are corrected.

    Parameters
    ----------
    title : str
        The series' name, as a heading.
    settings : Mapping
        label -> text, shown in order (mode, fraction, partially sampled axis, in-plane axes, minW, maxW, nsh,
        quorvel version...).
    input_name, output_name : str
        The files, as the page should name them.
    volumes : int
        How many volumes add_volume will be given, at least 1.
    phase : bool, optional
        Whether the phase is corrected too, and so given to add_volume.

    Raises
    ------
    TypeError
        settings is not a mapping.
    ValueError
        volumes is not a whole number of at least 1.

    Examples
    --------
    >>> import numpy as np
    >>> report = SeriesReport("sub-01_dwi", {"nsh": "20"}, "in.nii.gz", "out.nii.gz", volumes=2)
    >>> for index in range(2):
    ...     before = np.ones((8, 8, 4))
    ...     report.add_volume(index, before, before + 0.1)
    >>> page = series_page(report)
    """

    def __init__(self, title, settings, input_name, output_name, volumes, phase=False):
        if not isinstance(settings, Mapping):
            raise TypeError(f"settings must map labels to texts; got {type(settings).__name__}")
        if isinstance(volumes, bool) or not isinstance(volumes, int) or volumes < 1:
            raise ValueError(f"a series has at least one volume; got volumes={volumes!r}")
        self.title = str(title)
        self.settings = [(str(label), str(text)) for label, text in settings.items()]
        self.input_name = str(input_name)
        self.output_name = str(output_name)
        self.volumes = volumes
        self.phase = bool(phase)
        self._shape = None
        self._added = 0
        self._planes = None
        self._magnitude = _Changes(volumes, wrap=False)
        self._phase = _Changes(volumes, wrap=True) if self.phase else None

    def add_volume(self, index, before, after, phase_before=None, phase_after=None):
        """Takes the next volume, before and after correction; keeps no reference to the arrays.

        Parameters
        ----------
        index : int
            The volume's index, the next in order from 0.
        before, after : array_like
            Magnitudes before and after correction, (i, j, k) as stored, each axis at least 1 long.
        phase_before, phase_after : array_like, optional
            With phase (and only then), the phases in radians before and after.

        Raises
        ------
        ValueError
            A volume out of order or beyond the count, a missing or unexpected phase, or a shape that is not 3-D
            or differs from the first volume's.
        """
        if index != self._added or index == self.volumes:
            expected = "no more volumes" if self._added == self.volumes else f"volume {self._added} next"
            raise ValueError(f"volume {index} given; the report of {self.volumes} volume(s) expects {expected}")
        if (phase_before is None or phase_after is None) == self.phase:
            raise ValueError(
                "this report shows the phase: give phase_before and phase_after"
                if self.phase
                else "this report has no phase: create it with phase=True to show the phase"
            )
        arrays = {"before": before, "after": after}
        if self.phase:
            arrays.update(phase_before=phase_before, phase_after=phase_after)
        arrays = {name: np.asarray(values, dtype=np.float64) for name, values in arrays.items()}
        shape = self._shape or arrays["before"].shape
        if len(shape) != 3 or 0 in shape:
            raise ValueError(f"before must be a 3-D volume (i, j, k), each axis at least 1 long; got shape {shape}")
        for name, values in arrays.items():
            if values.shape != shape:
                raise ValueError(f"{name} has shape {values.shape}; the volumes of this report have shape {shape}")
        if self._planes is None:
            self._shape = shape
            # A slice one voxel thin says nothing: a 2-D image (k = 1) shows only its k slice.
            self._planes = [plane for plane in PLANES if shape[plane[1]] > 1 and shape[plane[2]] > 1] or [PLANES[0]]

        middle = index == self.volumes // 2
        self._magnitude.add(index, arrays["before"], arrays["after"], self._planes, middle)
        if self.phase:
            self._phase.add(index, arrays["phase_before"], arrays["phase_after"], self._planes, middle)
        self._added += 1

    def section_html(self, anchor="series"):
        """The series as one HTML section, pictures embedded.

        Parameters
        ----------
        anchor : str, optional
            The section element's id.

        Returns
        -------
        markupsafe.Markup
            The section's HTML (a str).

        Raises
        ------
        ValueError
            When not every volume has been added.
        """
        if self._added != self.volumes:
            raise ValueError(
                f"the report of {self.title} has {self._added} of {self.volumes} volumes; add them all first"
            )
        zoom = pictures.zoom_for(max(self._shape))
        legend = _legend()
        kinds = []
        if self.phase:
            kinds.append(self._kind("Magnitude", "magnitude", self._magnitude, zoom, None))
            kinds.append(self._kind("Phase", "phase", self._phase, zoom, (-np.pi, np.pi)))
        else:
            kinds.append(self._kind("Image", "magnitude", self._magnitude, zoom, None))
        html = _templates.get_template("section.html").render(
            anchor=anchor,
            title=self.title,
            input_name=self.input_name,
            output_name=self.output_name,
            settings=self.settings,
            kinds=kinds,
            legend=legend,
        )
        return Markup(html)

    def _kind(self, name, css, changes, zoom, window):
        before, after, difference = changes.middle
        if window is None:
            low, high = pictures.grey_window(np.concatenate([values.ravel() for values in before]))
            low_text, high_text = _number(low), _number(high)
        else:
            low, high = window
            low_text, high_text = "−π", "π"
        if self.volumes == 1:
            heading = "The image"
        else:
            heading = f"Volume {self.volumes // 2} of 0–{self.volumes - 1}, the middle one"
        middle = self._shown(zoom, difference, before, after, low, high)
        middle["heading"] = heading
        slices = "the three middle slices" if len(self._planes) == 3 else "the middle slice"
        kind = dict(name=name, css=css, slices=slices, low=low_text, high=high_text, middle=middle, plot=None)
        if self.volumes > 1:
            unit = " (rad)" if window is not None else ""
            kind.update(
                plot=_plot(changes.rms, changes.largest, unit),
                largest=dict(
                    index=changes.largest,
                    rms=_number(changes.rms[changes.largest]),
                    **self._shown(zoom, changes.largest_difference),
                ),
                median=_number(np.median(changes.rms)),
                rms=[(index, _number(value)) for index, value in enumerate(changes.rms)],
            )
        return kind

    def _shown(self, zoom, difference, before=None, after=None, low=None, high=None):
        """Captions of the slices, rows of pictures (before, after, difference), and the difference's spread."""
        spread = max(float(np.max(np.abs(values))) for values in difference)
        captions = [
            f"{AXIS_NAMES[fixed]} = {self._shape[fixed] // 2} ({AXIS_NAMES[across]} across, {AXIS_NAMES[up]} up)"
            for fixed, across, up in self._planes
        ]
        rows = []
        if before is not None:
            for label, slices in (("before", before), ("after", after)):
                pixels = (pictures.grey(pictures.upright(values.T), low, high) for values in slices)
                rows.append(dict(label=label, panels=[_panel(values, zoom) for values in pixels]))
        pixels = (_difference_pixels(values, spread) for values in difference)
        rows.append(dict(label="after − before", panels=[_panel(values, zoom) for values in pixels]))
        return dict(captions=captions, rows=rows, spread=_number(spread))


def _data_uri(png):
    return "data:image/png;base64," + base64.b64encode(png).decode("ascii")


def _png_uri(picture):
    buffer = io.BytesIO()
    picture.save(buffer, format="PNG")
    return _data_uri(buffer.getvalue())


def _panel(pixels, zoom):
    picture = pictures.enlarged(pixels, zoom)
    return dict(uri=_png_uri(picture), width=picture.width, height=picture.height)


@functools.cache
def _difference_colours():
    """The diverging colour map as 256 RGB rows, one per 8-bit level."""
    import matplotlib

    return np.round(matplotlib.colormaps[DIFFERENCE_COLOURS](np.arange(256))[:, :3] * 255).astype(np.uint8)


def _difference_pixels(slice_, spread):
    """An (across, up) difference slice as RGB pixels on the symmetric scale -spread..spread."""
    shown = pictures.upright(slice_.T)
    if spread > 0:
        levels = pictures.grey(shown, -spread, spread)
    else:
        levels = np.full(shown.shape, 128, dtype=np.uint8)
    return _difference_colours()[levels]


def _legend():
    from PIL import Image

    width, height = LEGEND_SIZE
    levels = np.round(np.linspace(0, 255, width)).astype(np.uint8)
    picture = Image.fromarray(np.repeat(_difference_colours()[levels][None], height, axis=0))
    return dict(uri=_png_uri(picture), width=width, height=height)


def _plot(rms, largest, unit):
    """A PNG plot of the change of each volume, the largest marked."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    figure = Figure(figsize=PLOT_SIZE, dpi=PLOT_DPI, layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.add_subplot()
    # Room above the largest for its label.
    axes.margins(y=0.15)
    axes.plot(np.arange(rms.size), rms, marker=".", linewidth=1, color="tab:blue")
    axes.plot([largest], [rms[largest]], "o", markersize=9, fillstyle="none", color="tab:red")
    axes.annotate(
        f"volume {largest}", (largest, rms[largest]), textcoords="offset points", xytext=(8, -4), color="tab:red"
    )
    axes.set_xlabel("volume")
    axes.set_ylabel(f"RMS change{unit}")
    axes.set_ylim(bottom=0)
    axes.xaxis.set_major_locator(MaxNLocator(integer=True))
    axes.grid(alpha=0.3)
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png")
    width, height = (round(inches * PLOT_DPI) for inches in PLOT_SIZE)
    return dict(uri=_data_uri(buffer.getvalue()), width=width, height=height)


def series_page(report):
    """The whole page for one series.

    Parameters
    ----------
    report : SeriesReport
        Every volume added.

    Returns
    -------
    str
        A self-contained HTML page.
    """
    section = report.section_html()
    return _templates.get_template("series.html").render(page_title=f"quorvel report: {report.title}", section=section)


def section_anchor(path):
    """The anchor of a series' section kept in a file of its own: the file's name without its extension."""
    return Path(path).name.removesuffix(".html")


def page_key(subject, sections, failures):
    """A digest of what a subject page is made of, which the page records: a page whose key is that of the page
    to write need not be built again, nor its sections read.

    Parameters
    ----------
    subject : str
        The subject's label, without sub-.
    sections : list of (str, os.stat_result)
        The title of each section kept in a file, and the state of that file.
    failures : list of (str, str)
        As for subject_page.

    Returns
    -------
    str
    """
    digest = hashlib.sha256(_template_digest().encode())
    parts = [subject, [(title, state.st_ino, state.st_size, state.st_mtime_ns) for title, state in sections], failures]
    digest.update(repr(parts).encode())
    return digest.hexdigest()


def recorded_key(path):
    """The key a subject page written with one records, or None (no page, another file, an earlier version's)."""
    try:
        with open(path, "rb") as page:
            start = page.read(_KEY_WITHIN).decode("utf-8", "replace")
    except OSError:
        return None
    marker = '<meta name="quorvel-page" content="'
    found = start.find(marker)
    return start[found + len(marker) :].split('"', 1)[0] if found >= 0 else None


# The key comes in the first bytes of the page, after the doctype and the character set.
_KEY_WITHIN = 512


@functools.cache
def _template_digest():
    sources = [_templates.loader.get_source(_templates, name)[0] for name in ("page.html", "subject.html")]
    return hashlib.sha256("\0".join([__version__, *sources]).encode()).hexdigest()


def subject_page(subject, sections, failures, key=None):
    """The page of one subject: a section per series and the files that failed, each linked to its message.

    Parameters
    ----------
    subject : str
        The subject's label, without sub-.
    sections : list
        SeriesReports, or sections already rendered and kept in files (read with read_section).
    failures : list of (str, str)
        (file name, message) pairs of the files whose correction failed.
    key : str, optional
        The page's page_key, recorded in it.

    Returns
    -------
    str
        A self-contained HTML page.
    """
    shown = []
    for number, section in enumerate(sections, start=1):
        if isinstance(section, SeriesReport):
            anchor = f"series-{number}"
            section = dict(anchor=anchor, title=section.title, html=section.section_html(anchor=anchor))
        shown.append(section)
    failed = [
        dict(anchor=f"failure-{number}", name=str(name), message=str(message))
        for number, (name, message) in enumerate(failures, start=1)
    ]
    return _templates.get_template("subject.html").render(
        page_title=f"quorvel report: sub-{subject}", subject=subject, sections=shown, failures=failed, key=key
    )


def read_section(path, title):
    """A section written by the correction's pass into a file of its own, for subject_page.

    Parameters
    ----------
    path : pathlib.Path
        The file, whose name without .html is the section's anchor.
    title : str
        The series' name, for the page's list of series.

    Returns
    -------
    dict
        The section as subject_page takes it.
    """
    return dict(anchor=section_anchor(path), title=title, html=Markup(Path(path).read_text(encoding="utf-8")))


def write_page(path, text):
    """Writes a rendered page, staged and moved into place: a reader never sees half a page.

    Parameters
    ----------
    path : pathlib.Path
        Where the page goes; a file there is replaced in one step.
    text : str
        The page.
    """
    with StagedOutputs(force=True) as outputs:
        outputs.stage(path).write_text(text, encoding="utf-8")
        outputs.commit()


def write_series_report(path, report):
    """Writes series_page(report) to path, replacing any file there in one step.

    Parameters
    ----------
    path : pathlib.Path
    report : SeriesReport
        Every volume added.
    """
    write_page(path, series_page(report))


def write_subject_report(path, subject, sections, failures):
    """Writes subject_page(subject, sections, failures) to path, replacing any file there in one step.

    Parameters
    ----------
    path : pathlib.Path
    subject, sections, failures
        As for subject_page.
    """
    write_page(path, subject_page(subject, sections, failures))
