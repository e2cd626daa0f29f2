"""One series corrected into its BIDS derivative: the unit of work of quorvel bids, the same wherever it runs.

The series comes with the settings the main process resolved for it, and runs them as they are. The BIDS library
is never imported here, so that worker processes and Dask workers start without it; the correction, nibabel and
the report's libraries (jinja2, Pillow, matplotlib) are.
"""

import hashlib
import json
import os
import shutil
import time
from dataclasses import dataclass, field
from pathlib import Path

from quorvel_tools import __version__
from quorvel_tools.errors import Failure, UsageError, one_line
from quorvel_tools.io.staged import StagedOutputs, remove_leftovers, writing
from quorvel_tools.pipeline import Inputs, Outputs, check_outputs, prepare, run_series
from quorvel_tools.pipeline.reader import SeriesReader

# The output sidecar's key for what quorvel did: version, settings, the sources they were applied to, the sizes of
# the outputs.
RECORD_KEY = "QuorvelUnring"

HASH_CHUNK = 1 << 20


@dataclass(frozen=True)
class Series:
    """A series to correct, where its derivative goes, and what the derivative's sidecar carries forward."""

    name: str  # its path in the dataset, for messages and the log
    input: Path
    output: Path  # the corrected image, .nii.gz
    metadata: dict = field(default_factory=dict)  # the input's metadata, BIDS inheritance applied
    sources: tuple = ()  # BIDS URIs of the input
    companions: tuple = ()  # (file, copy) pairs placed beside the output: .bval and .bvec
    notice: str | None = None  # what the metadata chose, for the log
    section: Path | None = None  # its section of the subject's report, kept for the pages of later runs

    @property
    def sidecar(self):
        return self.output.with_name(self.output.name.removesuffix(".nii.gz") + ".json")


@dataclass(frozen=True)
class Record:
    """What became of a series: done, skipped (its output is current) or failed, with the reason."""

    name: str
    status: str
    seconds: float
    message: str = ""


def input_state(path, content=True):
    """Size, modification time and, with content, the SHA-256 of a file: what its output records of it."""
    status = os.stat(path)
    state = {"Size": status.st_size, "ModificationTimeNs": status.st_mtime_ns}
    if content:
        digest = hashlib.sha256()
        with open(path, "rb") as handle:
            while chunk := handle.read(HASH_CHUNK):
                digest.update(chunk)
        state["SHA256"] = digest.hexdigest()
    return state


def source_states(series, content=True):
    """The state of every file the series' outputs are made from: the input, and the source of each copy under
    the copy's name.

    Parameters
    ----------
    series : Series
    content : bool
        Include the SHA-256 of each file's contents; without, only sizes and modification times.

    Returns
    -------
    dict
        {"Input": state, "Copies": {copy's name: its source's state}}, as input_state gives states.

    Raises
    ------
    OSError
        When a source cannot be read.
    """
    copies = {copy.name: input_state(source, content) for source, copy in series.companions}
    return {"Input": input_state(series.input, content), "Copies": copies}


def output_files(series):
    """The files of a series' derivative other than its sidecar, which records their sizes."""
    files = [series.output, *(copy for _, copy in series.companions)]
    if series.section is not None:
        files.append(series.section)
    return files


def sidecar_fields(series, settings, states, sizes):
    """The output sidecar: the source metadata, the input's URI, and what quorvel did from which sources into
    outputs of which sizes."""
    record = {"Version": __version__, "Settings": settings.as_record(), **states, "OutputSizes": sizes}
    return {**series.metadata, "Sources": list(series.sources), RECORD_KEY: record}


def _matches(recorded, state):
    return isinstance(recorded, dict) and all(recorded.get(key) == value for key, value in state.items())


def _size(path):
    try:
        return path.stat().st_size
    except OSError:
        return None


def is_current(series, settings, states):
    """Whether the series' outputs are all there, whole, and made from these sources with these settings and
    this metadata.

    Parameters
    ----------
    series : Series
    settings : Settings
    states : dict
        source_states(series): only their fields are compared, so states without content compare sizes and
        times alone.

    Returns
    -------
    bool
        False as well for a sidecar that cannot be read or lacks a field (one from an older version): the
        series is then redone. The version is not compared: an upgrade alone does not redo a dataset.
    """
    try:
        recorded = json.loads(series.sidecar.read_bytes())
    except (OSError, ValueError):
        return False
    if not isinstance(recorded, dict) or not isinstance(recorded.get(RECORD_KEY), dict):
        return False
    record = recorded.pop(RECORD_KEY)
    copies, sizes = record.get("Copies"), record.get("OutputSizes")
    return (
        recorded == {**series.metadata, "Sources": list(series.sources)}
        and record.get("Settings") == settings.as_record()
        and _matches(record.get("Input"), states["Input"])
        and isinstance(copies, dict)
        and copies.keys() == states["Copies"].keys()
        and all(_matches(copies[name], state) for name, state in states["Copies"].items())
        and isinstance(sizes, dict)
        # A derivative cut short (a full disk, a copy interrupted by hand) is not whole, whatever its sidecar says.
        and all(_size(path) is not None and sizes.get(path.name) == _size(path) for path in output_files(series))
    )


def clear_leftovers(series):
    """Removes what a worker killed while writing the series left beside its outputs."""
    for path in [*output_files(series), series.sidecar]:
        remove_leftovers(path)


def write_json(path, fields):
    path.write_text(json.dumps(fields, indent=2) + "\n", encoding="utf-8")


def unring_series(series, settings, force=False):
    """Corrects one series into its derivative unless its outputs are current (or force).

    Parameters
    ----------
    series : Series
    settings : Settings
        As the main process resolved them; used as they are.
    force : bool
        Redo the series even when its outputs are current.

    Returns
    -------
    Record
        done, skipped or failed; a failure of any kind is a failed Record with its one-line reason.

    Raises
    ------
    KeyboardInterrupt
        Only when interrupted, after removing what the series had staged.

    Notes
    -----
    The thread cap is the caller's: QUORVEL_NUM_THREADS as it stands. The image goes first, its .bval/.bvec
    copies next and its sidecar last, each staged and moved into place, after the old sidecar has been removed:
    an image whose sidecar does not record it is never taken as done.
    """
    start = time.perf_counter()
    notices = [series.notice] if series.notice else []
    try:
        states = source_states(series)
        if not force and is_current(series, settings, states):
            return Record(series.name, "skipped", time.perf_counter() - start)
        series.output.parent.mkdir(parents=True, exist_ok=True)
        if series.section is not None:
            series.section.parent.mkdir(parents=True, exist_ok=True)
        series.sidecar.unlink(missing_ok=True)
        inputs, outputs = Inputs(series.input), Outputs(series.output, report_section=series.section)
        check_outputs(inputs, outputs, force=True)
        reader = SeriesReader(series.input)
        layout = prepare(reader, settings)
        # The engines send each worker's standard output to the null device once: switching it around every call
        # would race between the threads of a Dask worker.
        run_series(reader, layout, settings, outputs, force=True, notify=notices.append, progress=False, verbose=True)
        sizes = {path.name: path.stat().st_size for path in (series.output, series.section) if path is not None}
        with StagedOutputs(force=True, sources=[series.input]) as staged:
            for source, copy in series.companions:
                with writing("copy", copy):
                    temporary = staged.stage(copy, copy_of=source)
                    shutil.copyfile(source, temporary)
                sizes[copy.name] = temporary.stat().st_size
            with writing("sidecar", series.sidecar):
                write_json(staged.stage(series.sidecar), sidecar_fields(series, settings, states, sizes))
            staged.commit()
    except (UsageError, Failure) as error:
        return Record(series.name, "failed", time.perf_counter() - start, str(error))
    except Exception as error:
        return Record(series.name, "failed", time.perf_counter() - start, one_line(error))
    return Record(series.name, "done", time.perf_counter() - start, "; ".join(notices))


def outcome(future, series, where=""):
    """The Record of a finished future of unring_series; a failure of the engine running it (a lost cluster)
    becomes the series' failed Record, its message prefixed with where."""
    try:
        return future.result()
    except Exception as error:
        return Record(series.name, "failed", 0.0, f"{where}{type(error).__name__}: {error}")
