"""quorvel bids: corrects the series of a BIDS dataset into BIDS derivatives, as a BIDS App, on this machine or on
a Dask cluster, skipping the series whose outputs are current."""

import contextlib
import datetime
import secrets
import sys
import time
from collections import Counter

from tqdm import tqdm

from quorvel_tools import threads
from quorvel_tools.bids.dataset import (
    DESCRIPTION_FILE,
    LOG_FOLDER,
    Dataset,
    check_folders,
    derivative_description,
    description_to_write,
    label_list,
)
from quorvel_tools.bids.local import cpu_budget, pool_shape, run_local
from quorvel_tools.bids.plan import plan
from quorvel_tools.bids.series import input_states, is_current, write_json
from quorvel_tools.errors import UsageError, stops_as_interrupts
from quorvel_tools.io.names import nifti_stem
from quorvel_tools.io.staged import StagedOutputs, writing
from quorvel_tools.report import read_section, subject_page, write_page
from quorvel_tools.settings import RunContext, check_request

DEFAULT_SUFFIXES = ("dwi",)
LOG_COLUMNS = ("file", "status", "seconds", "message")

# What OUT_DIR holds that BIDS has no rule for, each with the comment that says why it is there. The validator
# takes a folder's pattern without a trailing slash.
BIDSIGNORE = ".bidsignore"
IGNORED = (
    ("sub-*.html", "The subjects' report pages, sub-<label>.html: BIDS has no rule for reports."),
    ("figures", "The report sections kept for those pages, sub-<label>/figures/<output>.html."),
    (LOG_FOLDER, "The log of each run, logs/quorvel-bids_<time>_<random>.tsv."),
)


def say(message):
    tqdm.write(f"quorvel bids: {message}", file=sys.stderr)


class Progress:
    """One bar over series on a terminal, a line per failure, with --verbose a line per series; keeps the Records."""

    def __init__(self, total, verbose):
        self.records = []
        self.counts = Counter()
        self.verbose = verbose
        self.bar = tqdm(total=total, unit="series", desc="quorvel bids", file=sys.stderr, disable=None)

    def add(self, record):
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
    """OUT_DIR/sub-<label>.html for every subject of the run: the section of each of its series that has one
    (written now or by an earlier run), and the failures of this run with their messages."""
    sections, failures = {}, {}
    for series, _ in work:
        label = subject_of(series.name)
        sections.setdefault(label, [])
        if series.section is not None and series.section.exists():
            sections[label].append(read_section(series.section, nifti_stem(series.output.name)))
    for record in records:
        label = subject_of(record.name)
        if record.status == "failed" and label is not None:
            failures.setdefault(label, []).append((record.name, record.message))
    for label in sorted(set(sections) | set(failures)):
        path = out_dir / f"sub-{label}.html"
        page = subject_page(label, sections.get(label, []), failures.get(label, []))
        # A run that changed nothing of a subject leaves its page as it was; a link is replaced, never read.
        if path.is_symlink() or not path.exists() or path.read_text(encoding="utf-8") != page:
            with writing("report", path):
                write_page(path, page)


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


def write_log(out_dir, records):
    """A new TSV log in OUT_DIR/logs, one line per series: file, status, seconds, message."""
    folder = out_dir / LOG_FOLDER
    folder.mkdir(exist_ok=True)
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    # Tasks of a job array may finish in the same second: a random part keeps their logs apart.
    path = folder / f"quorvel-bids_{stamp}_{secrets.token_hex(3)}.tsv"
    lines = ["\t".join(LOG_COLUMNS)]
    for record in sorted(records, key=lambda record: record.name):
        lines.append("\t".join(map(tsv_field, (record.name, record.status, f"{record.seconds:.3f}", record.message))))
    with writing("log", path), StagedOutputs(force=False) as outputs:
        outputs.stage(path).write_text("\n".join(lines) + "\n", encoding="utf-8")
        outputs.commit()
    return path


@contextlib.contextmanager
def engine(work, arguments):
    """A function that runs the work, calling a report function with each Record, in the run context decided here
    once (each series' thread cap). Entered before anything is written, so that an unreachable cluster leaves
    OUT_DIR as it was."""
    if arguments.dask_scheduler:
        try:
            from quorvel_tools.bids.cluster import connect, run_dask
        except ModuleNotFoundError as error:
            if error.name not in ("dask", "distributed"):
                raise
            raise UsageError("--dask-scheduler needs dask.distributed: pip install 'quorvel[cluster]'") from None
        context = RunContext(threads=arguments.nthreads or 1)
        with connect(arguments.dask_scheduler) as client:
            yield lambda report: run_dask(client, work, context, arguments.force, report)
        return
    shape = pool_shape(cpu_budget(), len(work), arguments.nthreads or threads.cap_from_environment())
    if arguments.verbose and work:
        say(f"{shape.processes} worker process(es) of {shape.threads} correction thread(s) each")
    yield lambda report: run_local(work, shape, arguments.force, report) if work else None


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
        The command's arguments: the folders, the selection, the engine and its options.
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
    check_request(request)
    bids_dir, out_dir = arguments.bids_dir, arguments.out_dir
    check_folders(bids_dir, out_dir)

    with stops_as_interrupts():
        dataset = Dataset(bids_dir, out_dir, participants, sessions, suffixes)
        work, failed = plan(dataset.series(), request, out_dir)
        description = description_to_write(out_dir, derivative_description(bids_dir))
        ignored = bidsignore_to_write(out_dir)
        if arguments.analysis_level == "group":
            for record in failed:
                say(f"failed {record.name}: {record.message}")
            return summarise(work, failed, out_dir)
        if not work and not failed:
            say(f"no series with suffix {', '.join(suffixes)} for the selected participants; nothing to do")
            return 0

        with engine(work, arguments) as run_work:
            out_dir.mkdir(parents=True, exist_ok=True)
            with writing("into OUT_DIR", out_dir), StagedOutputs(force=True) as outputs:
                if description is not None:
                    write_json(outputs.stage(out_dir / DESCRIPTION_FILE), description)
                if ignored is not None:
                    outputs.stage(out_dir / BIDSIGNORE).write_text(ignored, encoding="utf-8")
                outputs.commit()
            progress = Progress(len(work) + len(failed), arguments.verbose)
            interrupted = False
            try:
                for record in failed:
                    progress.add(record)
                run_work(progress.add)
            except KeyboardInterrupt:
                interrupted = True
            finally:
                progress.close()
        log = write_log(out_dir, progress.records)
        write_subject_reports(out_dir, work, progress.records)

    counts = progress.counts
    summary = f"{counts['done']} done, {counts['skipped']} skipped, {counts['failed']} failed"
    if interrupted:
        summary = f"interrupted: {summary}, {len(work) + len(failed) - len(progress.records)} not run"
    say(f"{summary} in {time.perf_counter() - started:.1f} s; log {log}")
    return 1 if interrupted or counts["failed"] else 0
