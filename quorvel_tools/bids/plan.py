"""What a run of quorvel bids will do: each series found, with the settings resolved from its metadata and where
its outputs go, or the reason it cannot be run.

Complex data stored as BIDS stores them, in two images that differ only in their part entity, are one series: a
part-mag image with its part-phase image, a part-real image with its part-imag image.
"""

from pathlib import PurePosixPath

from quorvel_tools.bids.dataset import SOURCE_LINK, LinksOut
from quorvel_tools.bids.series import Partner, Record, Series, output_files
from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.io.files import not_regular
from quorvel_tools.io.names import nifti_stem
from quorvel_tools.metadata import Metadata
from quorvel_tools.settings import resolve

# The report: a page per subject and the sections kept for those pages, in docs/, a folder BIDS leaves to the
# dataset's own documents. So the derivatives validate even where the validator runs over the raw dataset and
# finds them in its derivatives/, where it reads no .bidsignore.
REPORTS_FOLDER = ("docs", "reports")
# Where earlier versions kept the sections, moved on the next run rather than corrected again.
LEGACY_FIGURES_FOLDER = "figures"

NOT_A_SERIES = "not a series path (sub-<label>/[ses-<label>/]<datatype>/<entities>_<suffix>.nii[.gz]); left alone"

# The pairs: the first image's part entity, the second's, and the Partner kind of the second.
PAIRS = (("mag", "phase", "phase"), ("real", "imag", "imaginary"))
PART_NAMES = {"mag": "magnitude image", "phase": "phase image", "real": "real part", "imag": "imaginary part"}
PHASE_METADATA = "the phase's metadata"


def reports_folder(out_dir):
    """OUT_DIR/docs/reports: the subjects' pages, sub-<label>.html, and the sections kept for them."""
    return out_dir.joinpath(*REPORTS_FOLDER)


def section_path(out_dir, derivative):
    """Where a series' report section is kept: OUT_DIR/docs/reports/sub-<label>/<derivative's name>.html."""
    return reports_folder(out_dir) / derivative.parts[0] / (nifti_stem(derivative.name) + ".html")


def legacy_section_path(out_dir, derivative):
    """Where earlier versions kept a series' report section: OUT_DIR/sub-<label>/figures/<name>.html."""
    return out_dir / derivative.parts[0] / LEGACY_FIGURES_FOLDER / (nifti_stem(derivative.name) + ".html")


def unreadable_file(item, second, kind):
    """Why an image of a series or a file copied beside its output is no regular file to read: a FIFO would keep
    its worker waiting forever, a link to /dev/zero reading forever.

    Parameters
    ----------
    item, second : Found
        The series, and the other image of a pair (None for a series of one image).
    kind : str or None
        What second holds: "phase" or "imaginary".

    Returns
    -------
    str or None
        The message, naming the file; None when every file can be read.
    """
    images = [("IN", item)] + ([] if second is None else [(f"{kind.upper()}_IN", second)])
    files = [(label, image.path) for label, image in images]
    files += [("copied file", source) for _, image in images for source, _ in image.companions]
    for label, path in files:
        problem = not_regular(path)
        if problem is not None:
            return f"{label} {path} {problem}"
    return None


def plan(found, request, out_dir):
    """The work of a run and the series that cannot be run.

    Parameters
    ----------
    found : list of Found
        The series of the dataset, as Dataset.series() lists them.
    request : Request
        What the command line asked for every series; each series' metadata decides the rest.
    out_dir : pathlib.Path
        OUT_DIR.

    Returns
    -------
    work : list of (Series, Settings)
    failed : list of Record
        A failed Record for each series that cannot be run, with the reason.
    """
    failed = []
    by_output = {}
    for item in found:
        if item.derivative is None:
            failed.append(Record(item.name, "failed", 0.0, NOT_A_SERIES))
        elif item.problem is not None:
            failed.append(Record(item.name, "failed", 0.0, item.problem))
        else:
            by_output.setdefault(item.derivative, []).append(item)
    # Absolute: Dask workers run elsewhere, in folders of their own.
    out_dir = out_dir.absolute()
    unique, ambiguous = [], {}
    for derivative, items in by_output.items():
        if len(items) > 1:
            names = " and ".join(item.name for item in items)
            failed += [
                Record(item.name, "failed", 0.0, f"{names} would both give {derivative}; neither is corrected")
                for item in items
            ]
            for item in items:
                if item.part in PART_NAMES:
                    ambiguous[_pair_key(item)] = (item.part, names)
        else:
            unique += items
    # The other part of complex data whose part is stored twice is not corrected alone either.
    for item in [item for item in unique if item.part in PART_NAMES and _pair_key(item) in ambiguous]:
        part, names = ambiguous[_pair_key(item)]
        message = f"its {PART_NAMES[part]} is ambiguous, stored as both {names}; it is not corrected alone"
        failed.append(Record(item.name, "failed", 0.0, message))
        unique.remove(item)
    units, lone = _pairs(unique)
    failed += lone
    work = []
    links_out = LinksOut(out_dir)
    for item, second in units:
        name = item.name if second is None else f"{item.name} with {PurePosixPath(second.name).name}"
        kind = None if second is None else next(k for _, part, k in PAIRS if part == second.part)
        problem = next((image.problem for image in (item, second) if image is not None and image.problem), None)
        problem = problem or unreadable_file(item, second, kind)
        if problem is not None:
            failed.append(Record(name, "failed", 0.0, problem))
            continue
        phase_metadata = Metadata(PHASE_METADATA, fields=second.metadata) if kind == "phase" else None
        try:
            settings, notice = resolve(
                request, Metadata.of_dataset(item.metadata), phase_metadata, paired=second is not None
            )
        except (UsageError, Failure) as error:
            failed.append(Record(name, "failed", 0.0, str(error)))
            continue
        output = out_dir / item.derivative
        items = (item,) if second is None else (item, second)
        companions = tuple(
            (source, output.with_name(copy)) for each in items for source, copy in each.companions
        )
        sources = tuple(f"bids:{SOURCE_LINK}:{each.name}" for each in items)
        partner = None if second is None else Partner(kind, second.path, out_dir / second.derivative, second.metadata)
        section = section_path(out_dir, item.derivative)
        series = Series(
            name,
            item.path,
            output,
            item.metadata,
            sources,
            companions,
            notice,
            section,
            partner,
            legacy_section_path(out_dir, item.derivative),
        )
        links = [links_out.first(path) for path in output_files(series)]
        link = next((link for link in links if link is not None), None)
        if link is not None:
            message = f"{link} is a link out of OUT_DIR; nothing is written through it"
            failed.append(Record(name, "failed", 0.0, message))
            continue
        work.append((series, settings))
    return work, failed


def _pairs(found):
    """The found series as units to correct, (series, None) or (first, second) for a pair, in path order, and a
    failed Record for each half of complex data that lacks its other half: it is never corrected alone."""
    groups, units, lone = {}, [], []
    for item in found:
        if item.part in PART_NAMES:
            groups.setdefault(_without_part(item), {})[item.part] = item
        else:
            units.append((item, None))
    for parts in groups.values():
        for first_part, second_part, _ in PAIRS:
            first, second = parts.get(first_part), parts.get(second_part)
            if first is not None and second is not None:
                units.append((first, second))
            elif first is not None and first_part == "mag":
                # A magnitude image alone is an ordinary series.
                units.append((first, None))
            elif first is not None or second is not None:
                alone, missing = (first, second_part) if first is not None else (second, first_part)
                lone.append(Record(alone.name, "failed", 0.0, _lone_message(alone, missing)))
    return sorted(units, key=lambda unit: unit[0].name), lone


def _lone_message(item, missing):
    partner = PurePosixPath(item.name).name.replace(f"part-{item.part}", f"part-{missing}")
    return (
        f"{item.name} is the {PART_NAMES[item.part]} of complex data without its {PART_NAMES[missing]} {partner}; "
        "it is never corrected alone"
    )


def _pair_key(item):
    """What both images of a pair share, whichever NIfTI suffix each has."""
    folder, name = _without_part(item)
    return folder, nifti_stem(name)


def _without_part(item):
    """A series' path without its part entity: the same for both images of a pair."""
    folder, _, name = item.name.rpartition("/")
    return folder, "_".join(entity for entity in name.split("_") if not entity.startswith("part-"))

