"""One series corrected into its BIDS derivative: the unit of work of quorvel bids, the same wherever it runs.

The series comes with the settings the main process resolved for it, and runs them as they are. The BIDS library
is never imported here, so that worker processes and Dask workers start without it; the correction, nibabel and
the report's libraries (jinja2, Pillow, matplotlib) are.
"""

import contextlib
import json
import os
import shutil
import time
import traceback
from dataclasses import dataclass, field
from functools import cached_property
from pathlib import Path

from quorvel_tools.errors import Failure, UsageError, one_line
from quorvel_tools.io.names import sidecar_path
from quorvel_tools.io.sidecar import read_json
from quorvel_tools.io.staged import StagedOutputs, remove_leftovers, writing
from quorvel_tools.pipeline import Inputs, Outputs, check_outputs, open_series, run_series
from quorvel_tools.pipeline.record import DROPPED_FIELDS, RECORD_KEY, correction_record, input_state, output_sidecar
# The message of a series whose images were current but whose sidecars or gradient copies were not.
FINISHED = "sidecars and gradient copies brought up to date"


@dataclass(frozen=True)
class Partner:
    """The second image of a complex pair and where its derivative goes: the phase of a magnitude image, or the
    imaginary part of a real part."""

    kind: str  # "phase" or "imaginary"
    input: Path
    output: Path
    metadata: dict = field(default_factory=dict)

    # Asked for many times when a rerun checks the outputs.
    @cached_property
    def sidecar(self):
        return sidecar_path(self.output)


@dataclass(frozen=True)
class Series:
    """A series to correct, where its derivative goes, and what the derivative's sidecar carries forward; for
    complex data in two images, the second of them as its partner."""

    name: str  # its path in the dataset, for messages and the log
    input: Path
    output: Path  # the corrected image, .nii.gz
    metadata: dict = field(default_factory=dict)  # the input's metadata, BIDS inheritance applied
    sources: tuple = ()  # BIDS URIs of the inputs
    companions: tuple = ()  # (file, copy) pairs placed beside the output: .bval and .bvec
    notice: str | None = None  # what the metadata chose, for the log
    section: Path | None = None  # its section of the subject's report, kept for the pages of later runs
    partner: Partner | None = None
    legacy_section: Path | None = None  # where earlier versions kept the section

    # Asked for many times when a rerun checks the outputs.
    @cached_property
    def sidecar(self):
        return sidecar_path(self.output)

    @property
    def with_phase(self):
        return self.partner is not None and self.partner.kind == "phase"

    def images(self):
        """The corrected images with their sidecars and metadata: the output, then the partner's."""
        pairs = [(self.output, self.sidecar, self.metadata)]
        if self.partner is not None:
            pairs.append((self.partner.output, self.partner.sidecar, self.partner.metadata))
        return pairs

    def legacy_copies(self):
        """The .bval and .bvec copies as earlier versions named them, after each output, which the validator
        refuses; removed when the series is written again."""
        copies = {copy for _, copy in self.companions}
        suffixes = sorted({copy.suffix for copy in copies})
        legacy = [sidecar_path(output).with_suffix(suffix) for output, _, _ in self.images() for suffix in suffixes]
        return [path for path in legacy if path not in copies]


@dataclass(frozen=True)
class Record:
    """What became of a series: done, skipped (its output is current), failed, interrupted or not run, with the
    reason; an unexpected failure with its traceback, for the run's crash file."""

    name: str
    status: str
    seconds: float
    message: str = ""
    traceback: str = ""


def input_states(series, content=True):
    """The states of the series' inputs: its image, and its partner's."""
    states = [input_state(series.input, content)]
    if series.partner is not None:
        states.append(input_state(series.partner.input, content))
    return states


def sidecar_record(series, settings, states, grid=None):
    """What quorvel did to which inputs, as each output's sidecar records it; a pair's record names both inputs,
    with a phase image the phase units used and what decided them, and once the correction has found it the grid
    the series was acquired on (a SeriesGrid), which the inputs and the settings decide, so that it is never
    compared."""
    return correction_record(settings, states, series.with_phase, grid)


def sidecar_fields(series, metadata, record, phase_units=None):
    """An output's sidecar (output_sidecar) with the series' sources."""
    return output_sidecar(metadata, series.sources, record, phase_units)


def _sidecars(series, record):
    """(sidecar, fields) of each output; a phase output's units are those the record says were used."""
    units = record["Settings"].get("PhaseUnits") if series.with_phase else None
    written = [(series.sidecar, sidecar_fields(series, series.metadata, record))]
    if series.partner is not None:
        written.append((series.partner.sidecar, sidecar_fields(series, series.partner.metadata, record, units)))
    return written


def _read_record(path):
    """An earlier output's sidecar, or None where there is none that can be read: the series is then redone."""
    try:
        return read_json(path, "sidecar")
    except (OSError, Failure):
        return None


def _records_match(recorded, wanted, states):
    """Whether a recorded record is of these inputs and settings. Only the states' fields are compared, so a state
    without content compares size and time alone; phase units left to the stored values match whatever those
    values decided, since the inputs' contents are compared."""
    if not isinstance(recorded, dict) or not isinstance(recorded.get("Settings"), dict):
        return False
    settings, wanted_settings = dict(recorded["Settings"]), dict(wanted["Settings"])
    if wanted_settings.get("PhaseUnits") == "auto":
        settings.pop("PhaseUnits", None)
        wanted_settings.pop("PhaseUnits")
    inputs = [recorded.get("Input")] + ([recorded.get("PairedInput")] if len(states) > 1 else [])
    return settings == wanted_settings and all(
        isinstance(found, dict) and all(found.get(key) == value for key, value in state.items())
        for found, state in zip(inputs, states)
    )


# What a sidecar adds to the source metadata besides the record: a sidecar whose other fields are current needs
# only these brought up to date, without correcting the series again.
ADDED_FIELDS = ("SkullStripped", "Description", "Units", "Sources")


def output_state(series, settings, states):
    """How current the series' outputs are: "current" when all are there, whole, and record these inputs, settings
    and metadata, and the copies those of their sources as they are; "finish" when the corrected images and report
    section are (written by an earlier version, say) but a sidecar's added fields or a gradient copy are not; else
    None. The version is not compared: an upgrade alone
    does not redo a dataset."""
    images = [output for output, _, _ in series.images()]
    if series.section is not None:
        images.append(series.section)
    if not all(path.exists() for path in images):
        return None
    wanted = sidecar_record(series, settings, states)
    recorded_sidecars = []
    for (_, sidecar, metadata) in series.images():
        recorded = _read_record(sidecar)
        if recorded is None or not _records_match(recorded.get(RECORD_KEY), wanted, states):
            return None
        left_out = (*ADDED_FIELDS, *DROPPED_FIELDS, RECORD_KEY)
        carried = {key: value for key, value in recorded.items() if key not in left_out}
        if carried != {key: value for key, value in metadata.items() if key not in left_out}:
            return None
        recorded_sidecars.append(recorded)
    record = recorded_sidecars[0][RECORD_KEY]
    sizes = record.get("OutputSizes")
    # An image or report section cut short (a full disk, a copy by hand) is not whole, whatever its sidecar says;
    # a record that does not say (an earlier version's) cannot vouch for them.
    if not isinstance(sizes, dict) or any(sizes.get(path.name) != _size(path) for path in images):
        return None
    expected = [fields for _, fields in _sidecars(series, record)]
    copies, content = record.get("Copies"), "SHA256" in states[0]
    finished = (
        recorded_sidecars == expected
        and all(sizes.get(copy.name) == _size(copy) for _, copy in series.companions)
        and isinstance(copies, dict)
        and copies.keys() == {copy.name for _, copy in series.companions}
        and all(_matches(copies[copy.name], input_state(source, content)) for source, copy in series.companions)
        and not any(path.exists() for path in series.legacy_copies())
    )
    return "current" if finished else "finish"


def is_current(series, settings, states):
    """Whether every output of the series is there and records these inputs, settings and metadata."""
    return output_state(series, settings, states) == "current"


def _matches(recorded, state):
    return isinstance(recorded, dict) and all(recorded.get(key) == value for key, value in state.items())


def _size(path):
    try:
        return path.stat().st_size
    except OSError:
        return None


def output_files(series):
    """Every file of a series' derivative: its images, their sidecars, the .bval/.bvec copies, its report section."""
    files = [path for output, sidecar, _ in series.images() for path in (output, sidecar)]
    files += [copy for _, copy in series.companions]
    return files + ([series.section] if series.section is not None else [])


def clear_leftovers(series, work_dir=None):
    """Removes what a process killed while writing the series left beside its outputs or in work_dir."""
    remove_leftovers(output_files(series), work_dir)


def write_json(path, fields):
    path.write_text(json.dumps(fields, indent=2) + "\n", encoding="utf-8")


def finish(series, record, work_dir=None):
    """Writes the .bval/.bvec copies and then the sidecars (each staged, in work_dir if given, and moved into
    place), the record adding the state of each copy's source and the size of every output, and removes the copies
    named as earlier versions named them."""
    images = [output for output, _, _ in series.images()] + ([series.section] if series.section is not None else [])
    sizes = {path.name: path.stat().st_size for path in images}
    copies = {}
    sources = [series.input] + ([series.partner.input] if series.partner is not None else [])
    with StagedOutputs(force=True, sources=sources, work_dir=work_dir) as staged:
        for source, copy in series.companions:
            copies[copy.name] = input_state(source)
            with writing("copy", copy):
                temporary = staged.stage(copy, copy_of=source)
                shutil.copyfile(source, temporary)
            sizes[copy.name] = temporary.stat().st_size
        record = {**record, "Copies": copies, "OutputSizes": sizes}
        for sidecar, fields in _sidecars(series, record):
            with writing("sidecar", sidecar):
                write_json(staged.stage(sidecar), fields)
        staged.commit()
    for path in series.legacy_copies():
        path.unlink(missing_ok=True)


def unring_series(series, settings, force=False, work_dir=None):
    """Corrects one series into its derivative unless its outputs are current (or force), after removing what
    an earlier process killed while writing them left behind.

    Parameters
    ----------
    series : Series
    settings : Settings
        As the main process resolved them; used as they are, but for phase units left to the phase's stored
        values, which are decided here, where the phase is read.
    force : bool
        Redo the series even when its outputs are current.
    work_dir : pathlib.Path, optional
        Where the outputs are staged before they are moved into place; by default beside them.

    Returns
    -------
    Record
        done, skipped or failed; a failure of any kind is a failed Record with its one-line reason, and an
        unexpected one carries its traceback.

    Raises
    ------
    KeyboardInterrupt
        Only when interrupted, after removing what the series had staged.

    Notes
    -----
    The thread cap is the caller's: QUORVEL_NUM_THREADS as it stands. The images go first, their .bval/.bvec
    copies next and their sidecars last, each staged and moved into place, after the old sidecars have been
    removed: an image whose sidecar does not record it is never taken as done.
    """
    start = time.perf_counter()
    notices = [series.notice] if series.notice else []
    try:
        clear_leftovers(series, work_dir)
        _move_legacy_section(series)
        states = input_states(series)
        state = None if force else output_state(series, settings, states)
        if state == "current":
            return Record(series.name, "skipped", time.perf_counter() - start)
        if state == "finish":
            finish(series, _read_record(series.sidecar)[RECORD_KEY], work_dir)
            return Record(series.name, "skipped", time.perf_counter() - start, FINISHED)
        for output, _, _ in series.images():
            output.parent.mkdir(parents=True, exist_ok=True)
        if series.section is not None:
            series.section.parent.mkdir(parents=True, exist_ok=True)
        for _, sidecar, _ in series.images():
            sidecar.unlink(missing_ok=True)
        inputs, outputs = _files(series)
        check_outputs(inputs, outputs, force=True)
        opened, units = open_series(inputs, settings)
        if units is not None:
            notices.append(units)
        # The engines send each worker's standard output to the null device once: switching it around every call
        # would race between the threads of a Dask worker. The thread cap is the engine's, set once per worker.
        grid = run_series(
            opened, outputs, force=True, notify=notices.append, progress=False, verbose=True, work_dir=work_dir
        )
        finish(series, sidecar_record(series, opened.settings, states, grid), work_dir)
    except (UsageError, Failure) as error:
        return Record(series.name, "failed", time.perf_counter() - start, str(error))
    except Exception as error:
        seconds = time.perf_counter() - start
        return Record(series.name, "failed", seconds, one_line(error), traceback.format_exc())
    return Record(series.name, "done", time.perf_counter() - start, "; ".join(notices))


def _move_legacy_section(series):
    """Moves a report section from where earlier versions kept it, so that an upgrade alone does not correct the
    series again; the folder it leaves is removed once empty."""
    legacy, section = series.legacy_section, series.section
    if legacy is None or section is None or section.exists() or legacy.is_symlink() or not legacy.is_file():
        return
    section.parent.mkdir(parents=True, exist_ok=True)
    os.replace(legacy, section)
    with contextlib.suppress(OSError):
        legacy.parent.rmdir()


def _files(series):
    """The pipeline's Inputs and Outputs of a series."""
    partner = series.partner
    phase = partner if partner is not None and partner.kind == "phase" else None
    imaginary = partner if partner is not None and partner.kind == "imaginary" else None
    inputs = Inputs(
        series.input,
        phase=None if phase is None else phase.input,
        imaginary=None if imaginary is None else imaginary.input,
    )
    outputs = Outputs(
        series.output,
        phase=None if phase is None else phase.output,
        report_section=series.section,
        imaginary=None if imaginary is None else imaginary.output,
    )
    return inputs, outputs
