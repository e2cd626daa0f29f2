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
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass, field
from pathlib import Path

from quorvel_tools import __version__
from quorvel_tools.errors import Failure, UsageError, one_line
from quorvel_tools.io.staged import StagedOutputs
from quorvel_tools.pipeline import Inputs, Outputs, check_outputs, prepare, run_series
from quorvel_tools.pipeline.reader import SeriesReader

# The output sidecar's key for what quorvel did: version, settings and the input they were applied to.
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


def sidecar_fields(series, settings, state, grid=None):
    """The output sidecar: the source metadata, the input's URI, and what quorvel did to which input, on which
    acquired grid (a SeriesGrid, once the correction has found it)."""
    record = {"Version": __version__, "Settings": settings.as_record(), "Input": state}
    if grid is not None:
        record["AcquiredGrid"] = grid.as_record()
    return {**series.metadata, "Sources": list(series.sources), RECORD_KEY: record}


def is_current(series, settings, state):
    """Whether the series' outputs are all there and its sidecar records this input, these settings and this
    metadata. Only the state's fields are compared, so a state without content compares size and time alone;
    the version is not compared: an upgrade alone does not redo a dataset, nor the acquired grid recorded, which
    the input and the settings decide."""
    outputs = [series.output, *(copy for _, copy in series.companions)]
    if series.section is not None:
        outputs.append(series.section)
    if not all(path.exists() for path in outputs):
        return False
    try:
        recorded = json.loads(series.sidecar.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return False
    expected = sidecar_fields(series, settings, state)
    if not isinstance(recorded, dict) or not isinstance(recorded.get(RECORD_KEY), dict):
        return False
    record, wanted = recorded.pop(RECORD_KEY), expected.pop(RECORD_KEY)
    recorded_input = record.get("Input")
    return (
        recorded == expected
        and record.get("Settings") == wanted["Settings"]
        and isinstance(recorded_input, dict)
        and all(recorded_input.get(key) == value for key, value in state.items())
    )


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
        state = input_state(series.input)
        if not force and is_current(series, settings, state):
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
        grid = run_series(
            reader, layout, settings, outputs, force=True, notify=notices.append, progress=False, verbose=True
        )
        with StagedOutputs(force=True) as staged:
            for source, copy in series.companions:
                shutil.copyfile(source, staged.stage(copy))
            write_json(staged.stage(series.sidecar), sidecar_fields(series, settings, state, grid))
            staged.commit()
    except (UsageError, Failure) as error:
        return Record(series.name, "failed", time.perf_counter() - start, str(error))
    except Exception as error:
        return Record(series.name, "failed", time.perf_counter() - start, one_line(error))
    return Record(series.name, "done", time.perf_counter() - start, "; ".join(notices))


def outcome(future, series, where=""):
    """The Record of a finished future of unring_series; a failure of the engine running it (a worker process
    that died, a lost cluster) becomes the series' failed Record, its message prefixed with where."""
    try:
        return future.result()
    except BrokenProcessPool:
        message = "a worker process ended abruptly (killed, or out of memory?)"
    except Exception as error:
        message = f"{type(error).__name__}: {error}"
    return Record(series.name, "failed", 0.0, where + message)
