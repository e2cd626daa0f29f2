"""The plain-words description of a run of quorvel bids that its records keep, for a paper's methods section."""

import textwrap
from collections import Counter

from quorvel_tools import __version__
from quorvel_tools.settings import FRACTIONS

# The reference the text gives; CITATION.cff in quorvel's source says the same.
CITATION = f"quorvel (version {__version__}), Gibbs-ringing removal for MRI by local subvoxel shifts"
# The statuses of series whose outputs the run leaves current.
CURRENT = ("done", "skipped")


def _count(count, singular, plural):
    return f"{count} {singular if count == 1 else plural}"


def _listing(counts):
    """'4 series in 2D, slice by slice and 1 series in 3D' from {phrase: count}, largest first."""
    parts = [f"{count} series {phrase}" for phrase, count in counts.most_common()]
    return parts[0] if len(parts) == 1 else ", ".join(parts[:-1]) + f" and {parts[-1]}"


def _search(settings):
    return f"windows of {settings.min_w} to {settings.max_w} voxels and {settings.nsh} subvoxel shifts each way"


def methods_text(work, records, request, context):
    """The methods text of a run.

    Parameters
    ----------
    work : list of (Series, Settings)
        The series the run had to correct, with their settings.
    records : list of Record
        What became of each: the text describes those whose outputs are now current (done, or skipped as
        already current), and counts the others.
    request : Request
        What the options asked of every series.
    context : RunContext
        The processes (None on a cluster) and threads the series ran with.

    Returns
    -------
    str
        Paragraphs of plain text, wrapped, ending in the reference.
    """
    status = {record.name: record.status for record in records}
    current = [(series, settings) for series, settings in work if status.get(series.name) in CURRENT]
    others = Counter(record.status for record in records if record.status not in CURRENT)
    paragraphs = []
    if current:
        modes = Counter(
            "in 3D, along all three axes at once" if settings.mode == "3d" else "in 2D, slice by slice"
            for _, settings in current
        )
        fractions = Counter(
            "acquired with full Fourier"
            if settings.fraction == 1.0
            else f"acquired with {FRACTIONS[settings.fraction]} partial Fourier, corrected as such"
            for _, settings in current
        )
        pairs = Counter(
            "with their phase images" if series.with_phase else "as real and imaginary parts"
            for series, _ in current
            if series.partner is not None
        )
        suffixes = sorted({series.output.name.removesuffix(".nii.gz").rsplit("_", 1)[-1] for series, _ in current})
        text = (
            f"Gibbs ringing was removed from {len(current)} image series "
            f"({', '.join(suffixes)}) with quorvel bids, version {__version__}, which corrects each series by the "
            f"local subvoxel-shift method: {_listing(modes)}. The search for the shift that minimises the total "
            f"variation near each voxel used {_search(request)}. By each series' metadata or the options, "
            f"{_listing(fractions)}."
        )
        if pairs:
            text += f" Complex data were corrected as complex values: {_listing(pairs)}."
        dtype = request.dtype or "float32"
        text += (
            f" The corrected images were stored as {'their inputs were' if dtype == 'input' else dtype}, beside "
            "sidecars that record the settings of each series and the inputs they were applied to."
        )
        paragraphs.append(text)
    else:
        paragraphs.append(f"quorvel bids, version {__version__}, left no series of this run corrected.")
    if others:
        listed = ", ".join(f"{count} series {name}" for name, count in sorted(others.items()))
        paragraphs.append(f"Not corrected in this run: {listed} (see the run's log).")
    threads = _count(context.threads, "thread", "threads")
    if context.processes is None:
        engine = f"on a Dask cluster, {threads} each"
    else:
        engine = f"in {_count(context.processes, 'process', 'processes')} of {threads}"
    paragraphs.append(f"The series ran {engine}; the number of processes and threads does not change the results.")
    paragraphs.append(f"Reference: {CITATION}.")
    return "\n\n".join(textwrap.fill(paragraph, width=100) for paragraph in paragraphs) + "\n"
