"""What a run of quorvel bids will do: each series found, with the settings resolved from its metadata and where
its outputs go, or the reason it cannot be run."""

from dataclasses import replace

from quorvel_tools.bids.dataset import SOURCE_LINK
from quorvel_tools.bids.series import Record, Series
from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.settings import Metadata, resolve

FIGURES_FOLDER = "figures"

NOT_A_SERIES = "not a series path (sub-<label>/[ses-<label>/]<datatype>/<entities>_<suffix>.nii[.gz]); left alone"


def section_path(out_dir, derivative):
    """Where a series' report section is kept: OUT_DIR/sub-<label>/figures/<derivative's name>.html."""
    return out_dir / derivative.parts[0] / FIGURES_FOLDER / (derivative.name.removesuffix(".nii.gz") + ".html")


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
        else:
            by_output.setdefault(item.derivative, []).append(item)
    # Absolute: Dask workers run elsewhere, in folders of their own.
    out_dir = out_dir.absolute()
    work = []
    for derivative, items in by_output.items():
        if len(items) > 1:
            names = " and ".join(item.name for item in items)
            failed += [
                Record(item.name, "failed", 0.0, f"{names} would both give {derivative}; neither is corrected")
                for item in items
            ]
            continue
        (item,) = items
        try:
            settings, notice = resolve(request, Metadata.of_dataset(item.metadata))
        except (UsageError, Failure) as error:
            failed.append(Record(item.name, "failed", 0.0, str(error)))
            continue
        output = out_dir / derivative
        companions = tuple((source, output.with_name(name)) for source, name in item.companions)
        sources = (f"bids:{SOURCE_LINK}:{item.name}",)
        section = section_path(out_dir, derivative)
        work.append(
            (Series(item.name, item.path, output, item.metadata, sources, companions, notice, section), settings)
        )
    return work, failed


def with_threads(work, threads):
    """The work with every series' thread cap set to threads."""
    return [(series, replace(settings, nthreads=threads)) for series, settings in work]
