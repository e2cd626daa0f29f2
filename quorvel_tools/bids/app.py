"""quorvel bids: corrects the series of a BIDS dataset into BIDS derivatives, as a BIDS App, on this machine or on
a Dask cluster, skipping the series whose outputs are current."""

import contextlib
import dataclasses
import datetime
import os
import secrets
import shlex
import stat
import sys
import time
from collections import Counter

from tqdm import tqdm

from quorvel_tools import __version__, threads
from quorvel_tools.bids.dataset import (
    DESCRIPTION_FILE,
    LOG_FOLDER,
    Dataset,
    check_folders,
    derivative_description,
    description_to_write,
    label_list,
)
from quorvel_tools.bids.filters import read_filters, selected
from quorvel_tools.bids.local import cpu_budget, pool_shape, run_local
from quorvel_tools.bids.methods import methods_text
from quorvel_tools.bids.plan import REPORTS_FOLDER, plan, reports_folder
from quorvel_tools.bids.series import Record, input_states, is_current, write_json
from quorvel_tools.bids.validation import validation_errors, validator_command
from quorvel_tools.errors import Failure, UsageError, stops_as_interrupts
from quorvel_tools.io.staged import StagedOutputs, remove_leftovers, writing
from quorvel_tools.io.names import nifti_stem
from quorvel_tools.report import page_key, read_section, recorded_key, subject_page, write_page
from quorvel_tools.settings import RunContext, check_request

DEFAULT_SUFFIXES = ("dwi",)
LOG_COLUMNS = ("file", "status", "seconds", "message")
# The statuses of a series in the log, in the order the summary gives them.
STATUSES = ("done", "skipped", "failed", "interrupted", "not run")
# Set by the container image to its name, for GeneratedBy.
CONTAINER_VARIABLE = "QUORVEL_CONTAINER"
# The message of a series a stopped run never started, locally and on a cluster.
NOT_RUN = "the run was stopped before it started"
NOT_RUN_ON_A_CLUSTER = "cancelled when the run was stopped; had it started, it finishes on its worker"
# The errors of the BIDS validator listed before the run stops; the rest are counted.
SHOWN_VALIDATION_ERRORS = 20

# What OUT_DIR holds that BIDS has no rule for, each with the comment that says why it is there. The validator
# takes a folder's pattern without a trailing slash.
BIDSIGNORE = ".bidsignore"
IGNORED = (
    ("/".join(REPORTS_FOLDER), "The report: a page per subject, sub-<label>.html, and the sections kept for them."),
    (LOG_FOLDER, "The records of each run, logs/quorvel-bids_<time>_<random>.*: settings, series, methods."),
)


def say(message):
    tqdm.write(f"quorvel bids: {message}", file=sys.stderr)


class Progress:
    """One bar over series on a terminal, a line per failure, with --verbose a line per series; keeps the Records."""

    def __init__(self, total, verbose, quiet, crash_file):
        self.records = []
        self.counts = Counter()
        self.verbose = verbose
        self.crash_file = crash_file
        # disable=None: a bar on a terminal only.
        shown = True if quiet else None
        self.bar = tqdm(total=total, unit="series", desc="quorvel bids", file=sys.stderr, disable=shown)

    def add(self, record):
        if record.traceback:
            record = dataclasses.replace(record, message=f"{record.message} (traceback in {self.crash_file})")
        self.records.append(record)
        self.counts[record.status] += 1
        if record.status == "failed":
            say(f"failed {record.name}: {record.message}")
        elif self.verbose:
            detail = f": {record.message}" if record.message else ""
            say(f"{record.status} {record.name} ({record.seconds:.1f} s){detail}")
        self.bar.set_postfix(failed=self.counts["failed"], refresh=False)
        self.bar.update()

    def close(self):
        self.bar.close()


def subject_of(name):
    """The subject label of a series' path in the dataset, or None."""
    first = name.split("/", 1)[0]
    return first.removeprefix("sub-") if first.startswith("sub-") and first != "sub-" else None


def write_subject_reports(out_dir, work, records):
    """OUT_DIR/docs/reports/sub-<label>.html for every subject of the run: the section of each of its series that has
    one (written now or by an earlier run), and the failures of this run with their messages. The page an earlier
    version wrote at OUT_DIR/sub-<label>.html is removed."""
    subjects, failures = {}, {}
    for series, _ in work:
        subjects.setdefault(subject_of(series.name), []).append(series)
    for record in records:
        label = subject_of(record.name)
        if record.status == "failed" and label is not None:
            failures.setdefault(label, []).append((record.name, record.message))
    folder = reports_folder(out_dir)
    labels = sorted(set(subjects) | set(failures))
    if not labels:
        return
    remove_leftovers(folder / f"sub-{label}.html" for label in labels)
    folder.mkdir(parents=True, exist_ok=True)
    # Each folder read once, not a file at a time: a cohort has thousands of pages.
    pages, legacy_pages = _regular_files(folder), _regular_files(out_dir)
    for label in labels:
        path = folder / f"sub-{label}.html"
        if path.name in legacy_pages:
            (out_dir / path.name).unlink(missing_ok=True)
        kept = [(nifti_stem(series.output.name), series.section) for series in subjects.get(label, [])]
        present = [(title, section, state) for title, section in kept if (state := _state(section)) is not None]
        key = page_key(label, [(title, state) for title, _, state in present], failures.get(label, []))
        # A run that changed nothing of a subject leaves its page as it was, its sections unread; a link is
        # replaced, never read.
        if path.name in pages and recorded_key(path) == key:
            continue
        # Read one subject at a time: the sections hold their figures, tens of kilobytes each.
        sections = [read_section(section, title) for title, section, _ in present]
        with writing("report", path):
            write_page(path, subject_page(label, sections, failures.get(label, []), key))


def _state(path):
    """The os.stat_result of a regular file, or None (no path, no file, another kind of file)."""
    if path is None:
        return None
    try:
        state = os.stat(path)
    except OSError:
        return None
    return state if stat.S_ISREG(state.st_mode) else None


def _regular_files(folder):
    """The names of the regular files in folder, links left out; none when it cannot be read."""
    with contextlib.suppress(OSError), os.scandir(folder) as entries:
        return {entry.name for entry in entries if not entry.is_symlink() and entry.is_file()}
    return set()


def bidsignore_to_write(out_dir):
    """The .bidsignore OUT_DIR needs: ours where there is none, another's with the patterns it lacks added at the
    end; None when it has them all."""
    path = out_dir / BIDSIGNORE
    present = path.read_text(encoding="utf-8") if path.exists() else ""
    patterns = {line.strip() for line in present.splitlines()}
    missing = [f"# {comment}\n{pattern}\n" for pattern, comment in IGNORED if pattern not in patterns]
    if not missing:
        return None
    if present and not present.endswith("\n"):
        present += "\n"
    return present + "".join(missing)


def tsv_field(value):
    return " ".join(str(value).split())


class RunRecords:
    """The records of one run in OUT_DIR/logs, all named quorvel-bids_<time>_<random>: the run's command line,
    version and settings (.json), a row per series (.tsv), the methods text (_methods.txt) and, when a series
    failed unexpectedly, the tracebacks (_crash.txt)."""

    def __init__(self, out_dir, command_line):
        self.folder = out_dir / LOG_FOLDER
        self.command_line = command_line
        self.started = datetime.datetime.now(datetime.timezone.utc)
        # Tasks of a job array may start in the same second: a random part keeps their records apart.
        stem = f"quorvel-bids_{self.started.strftime('%Y%m%dT%H%M%SZ')}_{secrets.token_hex(3)}"
        self.table = self.folder / f"{stem}.tsv"
        self.run = self.folder / f"{stem}.json"
        self.methods = self.folder / f"{stem}_methods.txt"
        self.crash = self.folder / f"{stem}_crash.txt"

    def write(self, settings, records, methods):
        """Writes every record of the run, staged and moved into place together; returns the table's path."""
        self.folder.mkdir(exist_ok=True)
        lines = ["\t".join(LOG_COLUMNS)]
        for record in sorted(records, key=lambda record: record.name):
            fields = (record.name, record.status, f"{record.seconds:.3f}", record.message)
            lines.append("\t".join(map(tsv_field, fields)))
        crashes = [f"{record.name}\n{record.traceback}" for record in records if record.traceback]
        finished = datetime.datetime.now(datetime.timezone.utc)
        run = {
            "CommandLine": self.command_line,
            "Version": __version__,
            **container(),
            "Started": self.started.isoformat(timespec="seconds"),
            "Finished": finished.isoformat(timespec="seconds"),
            **settings,
            "Series": {status: sum(record.status == status for record in records) for status in STATUSES},
            "Records": self.table.name,
            "Methods": self.methods.name,
            "CrashFile": self.crash.name if crashes else None,
        }
        with writing("log", self.table), StagedOutputs(force=False) as outputs:
            outputs.stage(self.table).write_text("\n".join(lines) + "\n", encoding="utf-8")
            write_json(outputs.stage(self.run), run)
            outputs.stage(self.methods).write_text(methods, encoding="utf-8")
            if crashes:
                outputs.stage(self.crash).write_text("\n".join(crashes), encoding="utf-8")
            outputs.commit()
        return self.table


def container():
    """{"Container": ...} as GeneratedBy gives it, when running inside quorvel's container image; else {}."""
    image = os.environ.get(CONTAINER_VARIABLE, "").strip()
    return {"Container": {"Type": "docker", "Tag": image}} if image else {}


def command_line(arguments):
    return shlex.join(["quorvel", *map(str, arguments.argv)])


def run_settings(arguments, request, filters, validation, context):
    """The run's options as its records keep them: what was selected, asked and used."""
    return {
        "AnalysisLevel": arguments.analysis_level,
        "Selection": {
            "Participants": arguments.participant_label or "all",
            "Sessions": arguments.session_label or "all",
            "Suffixes": list(arguments.suffix or DEFAULT_SUFFIXES),
            "BIDSFilterFile": None if arguments.bids_filter_file is None else str(arguments.bids_filter_file),
            "Filters": {
                suffix: {entity: list(labels) or None for entity, labels in query.items()}
                for suffix, query in filters.items()
            },
        },
        "Request": {
            "Mode": request.mode,
            "InPlaneAxes": "auto" if request.axes is None else list(request.axes),
            "SampledFraction": "auto" if request.pf is None else request.pf,
            "PartiallySampledAxis": "auto" if request.pe_axis is None else request.pe_axis,
            "AcquiredMatrix": (
                request.acquired_matrix if isinstance(request.acquired_matrix, str) else list(request.acquired_matrix)
            ),
            "minW": request.min_w,
            "maxW": request.max_w,
            "nsh": request.nsh,
            "OutputDataType": request.dtype,
            "PhaseUnits": request.phase_units,
        },
        "Execution": {
            "Engine": "dask" if arguments.dask_scheduler else "local",
            "DaskScheduler": arguments.dask_scheduler,
            "Processes": context.processes,
            "ThreadsPerSeries": context.threads,
            "MemoryBytes": context.memory,
            "WorkDir": None if arguments.work_dir is None else str(arguments.work_dir.absolute()),
            "Force": arguments.force,
        },
        "Validation": validation,
    }


@contextlib.contextmanager
def engine(work, arguments, work_dir):
    """The run context decided here once (each series' thread cap; on this machine the processes and the memory
    budget too), and a function that runs the work, calling a report function with each Record. Entered before
    anything is written, so that an unreachable cluster leaves OUT_DIR as it was."""
    if arguments.dask_scheduler:
        try:
            from quorvel_tools.bids.cluster import connect, run_dask
        except ModuleNotFoundError as error:
            if error.name not in ("dask", "distributed"):
                raise
            raise UsageError("--dask-scheduler needs dask.distributed: pip install 'quorvel[cluster]'") from None
        context = RunContext(threads=arguments.nthreads or 1)
        with connect(arguments.dask_scheduler) as client:
            yield context, lambda report: run_dask(client, work, context, arguments.force, report, work_dir)
        return
    nthreads = arguments.nthreads or threads.cap_from_environment()
    shape = pool_shape(cpu_budget(), len(work), nthreads, arguments.nprocs)
    context = RunContext(threads=shape.threads, processes=shape.processes, memory=arguments.mem)
    if arguments.verbose and work:
        say(f"{shape.processes} worker process(es) of {shape.threads} correction thread(s) each")

    def run_work(report):
        if work:
            run_local(work, context, arguments.force, report, work_dir)

    yield context, run_work


def check_engine_options(arguments):
    """Refuses options of the local engine given with a cluster, whose workers and their memory Dask manages."""
    if arguments.dask_scheduler:
        for option, value in (("--nprocs", arguments.nprocs), ("--mem", arguments.mem)):
            if value is not None:
                raise UsageError(
                    f"{option} applies to this machine; with --dask-scheduler the cluster's workers decide it"
                )


def prepared_work_dir(work_dir, bids_dir):
    """The work folder, created if need be and checked writable; None without -w."""
    if work_dir is None:
        return None
    work_dir = work_dir.absolute()
    if work_dir.resolve().is_relative_to(bids_dir.resolve()):
        raise UsageError(f"--work-dir {work_dir} is inside BIDS_DIR {bids_dir}, which is never written to")
    try:
        work_dir.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        raise UsageError(f"--work-dir {work_dir} cannot be created: {error.strerror or error}") from None
    if not work_dir.is_dir():
        raise UsageError(f"--work-dir {work_dir} is not a folder")
    if not os.access(work_dir, os.W_OK | os.X_OK):
        raise UsageError(f"--work-dir {work_dir} cannot be written")
    return work_dir


def validate_input(bids_dir, arguments):
    """Checks BIDS_DIR with the BIDS validator, unless asked not to or it is not installed; returns what was done,
    for the run's records.

    Raises
    ------
    UsageError
        When the validator finds errors, after listing them.
    """
    if arguments.skip_bids_validation:
        return "skipped (--skip-bids-validation)"
    command = validator_command()
    if command is None:
        if arguments.verbose:
            say("the BIDS validator (bids-validator-deno) is not installed; BIDS_DIR is not validated")
        return "not run: bids-validator-deno is not installed"
    errors = validation_errors(bids_dir, command)
    if errors:
        for line in errors[:SHOWN_VALIDATION_ERRORS]:
            say(f"BIDS validator: {line}")
        if len(errors) > SHOWN_VALIDATION_ERRORS:
            say(f"BIDS validator: and {len(errors) - SHOWN_VALIDATION_ERRORS} more")
        raise UsageError(
            f"BIDS_DIR {bids_dir} is not valid BIDS ({len(errors)} error(s) from the BIDS validator); fix them, "
            "or give --skip-bids-validation"
        )
    return f"passed ({command})"


def summarise(work, failed, out_dir):
    """The group level: which selected series have whole outputs for their current sources and settings (by size
    and modification time; the participant level also compares contents). 0 when all do, else 1."""
    missing = [record.name for record in failed]
    for series, settings in work:
        try:
            current = is_current(series, settings, input_states(series, content=False))
        except OSError:
            current = False
        if not current:
            missing.append(series.name)
    total = len(work) + len(failed)
    say(f"{total - len(missing)} of {total} series have current outputs in {out_dir}")
    for name in sorted(missing):
        say(f"missing or out of date: {name}")
    return 1 if missing else 0


def run_bids(arguments, request):
    """quorvel bids.

    Parameters
    ----------
    arguments : argparse.Namespace
        The command's arguments: the folders, the selection, the engine and its options; argv, the arguments as
        given, for the records.
    request : Request
        What the options ask of every series; each series' metadata decides the rest.

    Returns
    -------
    int
        The exit status: 0 done, 1 a series failed, the run was interrupted or (group level) a series lacks
        current outputs.

    Raises
    ------
    UsageError, Failure
        Before any series runs, with nothing written.
    """
    started = time.perf_counter()
    participants = label_list(arguments.participant_label, "sub-", "--participant-label")
    sessions = label_list(arguments.session_label, "ses-", "--session-label")
    suffixes = label_list(arguments.suffix or DEFAULT_SUFFIXES, "", "--suffix")
    filters = read_filters(arguments.bids_filter_file, suffixes)
    check_request(request)
    check_engine_options(arguments)
    bids_dir, out_dir = arguments.bids_dir, arguments.out_dir
    check_folders(bids_dir, out_dir)
    participant_level = arguments.analysis_level == "participant"

    with stops_as_interrupts():
        # The group level only reads what earlier runs wrote.
        validation = validate_input(bids_dir, arguments) if participant_level else "not run at group level"
        dataset = Dataset(bids_dir, out_dir, participants, sessions, suffixes, notify=say)
        found = [item for item in dataset.series() if selected(item.name, filters)]
        work, failed = plan(found, request, out_dir)
        records = RunRecords(out_dir, command_line(arguments))
        generated_by = {**container(), "Description": f"quorvel bids, last run as: {records.command_line}"}
        description = description_to_write(out_dir, derivative_description(bids_dir, generated_by))
        ignored = bidsignore_to_write(out_dir)
        if not participant_level:
            for record in failed:
                say(f"failed {record.name}: {record.message}")
            return summarise(work, failed, out_dir)
        if not work and not failed:
            say(f"no series with suffix {', '.join(suffixes)} for the selected participants; nothing to do")
            return 0

        # Made only now, so that a run refused earlier leaves no folder behind.
        work_dir = prepared_work_dir(arguments.work_dir, bids_dir)
        with engine(work, arguments, work_dir) as (context, run_work):
            try:
                out_dir.mkdir(parents=True, exist_ok=True)
                with StagedOutputs(force=True) as outputs:
                    remove_leftovers([out_dir / DESCRIPTION_FILE, out_dir / BIDSIGNORE])
                    if description is not None:
                        write_json(outputs.stage(out_dir / DESCRIPTION_FILE), description)
                    if ignored is not None:
                        outputs.stage(out_dir / BIDSIGNORE).write_text(ignored, encoding="utf-8")
                    outputs.commit()
            except OSError as error:
                # The first files written: an error here is OUT_DIR's, whichever of its files it names.
                raise Failure(f"cannot write into OUT_DIR {out_dir}: {error.strerror or error}") from error
            crash_file = f"{LOG_FOLDER}/{records.crash.name}"
            progress = Progress(len(work) + len(failed), arguments.verbose, arguments.quiet, crash_file)
            interrupted = False
            try:
                for record in failed:
                    progress.add(record)
                run_work(progress.add)
            except KeyboardInterrupt:
                interrupted = True
            finally:
                progress.close()
        reported = {record.name for record in progress.records}
        unfinished = [series.name for series, _ in work if series.name not in reported]
        for name in unfinished:
            message = NOT_RUN_ON_A_CLUSTER if arguments.dask_scheduler else NOT_RUN
            progress.records.append(Record(name, "not run", 0.0, message))
            progress.counts["not run"] += 1
        settings = run_settings(arguments, request, filters, validation, context)
        log = records.write(settings, progress.records, methods_text(work, progress.records, request, context))
        write_subject_reports(out_dir, work, progress.records)

    counts = progress.counts
    summary = ", ".join(f"{counts[status]} {status}" for status in STATUSES if counts[status] or status in STATUSES[:3])
    if interrupted:
        summary = f"interrupted: {summary}"
    if not arguments.quiet or interrupted or counts["failed"]:
        say(f"{summary} in {time.perf_counter() - started:.1f} s; log {log}")
    return 1 if interrupted or counts["failed"] else 0
