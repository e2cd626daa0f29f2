"""One series corrected into its BIDS derivative: the unit of work of quorvel bids, the same wherever it runs.

Only the standard library, nibabel and the correction are imported here, so that worker processes and Dask
workers start quickly and never need the BIDS library.
"""

import hashlib
import json
import os
import shutil
import time
from dataclasses import dataclass, field
from pathlib import Path

from quorvel_tools import __version__
from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.outputs import StagedOutputs
from quorvel_tools.unring_nifti import UnringOptions, run_unring

# The output sidecar's key for what quorvel did: version, settings and the input they were applied to.
RECORD_KEY = "QuorvelUnring"

HASH_CHUNK = 1 << 20


@dataclass(frozen=True)
class Settings:
    """What decides a series' output. Recorded in its sidecar; a run redoes any series recorded otherwise."""

    mode: str  # 2d, slice by slice, or 3d
    fraction: float
    pe_axis: int | None  # the partially sampled voxel axis; None for full Fourier
    axes: tuple | None  # the in-plane voxel axes, x then y; None in mode 3d
    min_w: int
    max_w: int
    nsh: int
    dtype: str | None  # None: float32, or the input's own type for complex series

    def as_record(self):
        return {
            "Mode": self.mode,
            "SampledFraction": self.fraction,
            "PartiallySampledAxis": self.pe_axis,
            "InPlaneAxes": None if self.axes is None else list(self.axes),
            "minW": self.min_w,
            "maxW": self.max_w,
            "nsh": self.nsh,
            "OutputDataType": self.dtype,
        }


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


def sidecar_fields(series, settings, state):
    """The output sidecar: the source metadata, the input's URI, and what quorvel did to which input."""
    record = {"Version": __version__, "Settings": settings.as_record(), "Input": state}
    return {**series.metadata, "Sources": list(series.sources), RECORD_KEY: record}


def is_current(series, settings, state):
    """Whether the series' outputs are all there and its sidecar records this input, these settings and this
    metadata. Only the state's fields are compared, so a state without content compares size and time alone;
    the version is not compared: an upgrade alone does not redo a dataset."""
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
    """Corrects one series into its derivative unless its outputs are current (or force); returns a Record and
    raises only when interrupted. The thread cap is the caller's: QUORVEL_NUM_THREADS as it stands.

    The image goes first, its .bval/.bvec copies next and its sidecar last, each staged and moved into place,
    after the old sidecar has been removed: an image whose sidecar does not record it is never taken as done.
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
        run_unring(
            UnringOptions(
                input=series.input,
                output=series.output,
                mode=settings.mode,
                axes=settings.axes,
                pf=settings.fraction,
                pe_axis=settings.pe_axis,
                metadata=series.metadata,
                metadata_source="its metadata",
                dtype=settings.dtype,
                min_w=settings.min_w,
                max_w=settings.max_w,
                nsh=settings.nsh,
                html_section=series.section,
                force=True,
                progress=False,
                # The engines send each worker's standard output to the null device once: switching it around
                # every call would race between the threads of a Dask worker.
                verbose=True,
                report=notices.append,
            )
        )
        with StagedOutputs(force=True) as outputs:
            for source, copy in series.companions:
                shutil.copyfile(source, outputs.stage(copy))
            write_json(outputs.stage(series.sidecar), sidecar_fields(series, settings, state))
            outputs.commit()
    except (UsageError, Failure) as error:
        return Record(series.name, "failed", time.perf_counter() - start, str(error))
    except Exception as error:
        # One line whatever went wrong; OSError already names the file involved.
        text = str(error) if isinstance(error, OSError) else f"{type(error).__name__}: {error}"
        return Record(series.name, "failed", time.perf_counter() - start, text)
    return Record(series.name, "done", time.perf_counter() - start, "; ".join(notices))
