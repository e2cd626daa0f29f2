"""A BIDS dataset's series, found in one walk of its folders, with their inherited metadata, and the names and
description of their derivatives."""

import os
import re
from dataclasses import dataclass
from pathlib import Path, PurePosixPath

from quorvel_tools import __version__
from quorvel_tools.errors import Failure, UsageError
from quorvel_tools.io.inheritance import Inheritance, is_folder, name_parts
from quorvel_tools.io.names import NIFTI_SUFFIXES
from quorvel_tools.io.sidecar import read_json

DESCRIPTION_FILE = "dataset_description.json"
# Where each run writes its log, in OUT_DIR.
LOG_FOLDER = "logs"
# Files copied beside the derivatives of diffusion series.
DIFFUSION_SUFFIX = "dwi"
DIFFUSION_COMPANIONS = (".bval", ".bvec")

# The BIDS version whose derivative conventions (BIDS URIs, DatasetLinks) the outputs follow.
BIDS_VERSION = "1.9.0"
# The source dataset's name in the BIDS URIs of the outputs' Sources.
SOURCE_LINK = "raw"
OUTPUT_DESC = "unring"

# Top-level folders that hold no series, matched from the root as prefixes, as BIDS readers match them; the
# derivatives folder holds other datasets.
LEFT_OUT = re.compile(r"^/(?:code|models|sourcedata|stimuli)")
DERIVATIVES = "derivatives"
# The subject and session a file belongs to, from its path.
SUBJECT = re.compile(r"/sub-([A-Za-z0-9]+)")
SESSION = re.compile(r"[_/]ses-([A-Za-z0-9]+)")

LABEL = re.compile(r"[A-Za-z0-9]+")
PART_ENTITY = re.compile(r"(?:^|_)part-([A-Za-z0-9]+)(?=_|$)")
# The only places a series is taken from, and the only folders a derivative is written to: names of letters
# and digits, so that nothing found in a dataset can lead a path out of OUT_DIR.
SERIES_PATH = re.compile(
    r"(?P<folder>sub-[A-Za-z0-9]+/(?:ses-[A-Za-z0-9]+/)?[a-z0-9]+)/"
    r"(?P<entities>sub-[A-Za-z0-9]+(?:_[a-zA-Z]+-[A-Za-z0-9]+)*)_(?P<suffix>[A-Za-z0-9]+)(?P<extension>\.nii(?:\.gz)?)"
)


def label_list(labels, prefix, option):
    """Labels as BIDS Apps take them: with or without their prefix (sub-, ses-), letters and digits only."""
    cleaned = []
    for label in labels or ():
        bare = label.removeprefix(prefix)
        if not LABEL.fullmatch(bare):
            raise UsageError(f"{option} {label!r} is not a BIDS label (letters and digits)")
        cleaned.append(bare)
    return sorted(set(cleaned))


class LinksOut:
    """Finds links that lead out of OUT_DIR, for many paths in it, each folder on the way examined once."""

    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.root = out_dir.resolve()
        self._leads_out = {}

    def first(self, path):
        """The first link on the way from OUT_DIR to path (path included) that leads out of OUT_DIR, or None."""
        current = self.out_dir
        for part in path.relative_to(self.out_dir).parts:
            current = current / part
            if current not in self._leads_out:
                self._leads_out[current] = os.path.islink(current) and not current.resolve().is_relative_to(self.root)
            if self._leads_out[current]:
                return current
        return None


def link_out_of(out_dir, path):
    """The first link on the way from OUT_DIR to path (path included) that leads out of OUT_DIR, or None: nothing
    is written through one, so that a link planted in OUT_DIR cannot send outputs elsewhere."""
    return LinksOut(out_dir).first(path)


def check_folders(bids_dir, out_dir):
    """Refuses a BIDS_DIR that is not a dataset; an OUT_DIR that is BIDS_DIR, holds it, or lies inside it anywhere
    but BIDS_DIR/derivatives/<name>, or is a link to nothing; and a logs folder in OUT_DIR that leads out of it."""
    if not bids_dir.is_dir():
        raise UsageError(
            f"BIDS_DIR {bids_dir} is not a folder" if bids_dir.exists() else f"BIDS_DIR {bids_dir} not found"
        )
    if not (bids_dir / DESCRIPTION_FILE).is_file():
        raise UsageError(f"BIDS_DIR {bids_dir} has no {DESCRIPTION_FILE}; is it a BIDS dataset?")
    if out_dir.exists() and not out_dir.is_dir():
        raise UsageError(f"OUT_DIR {out_dir} is not a folder")
    if out_dir.is_symlink() and not out_dir.exists():
        raise UsageError(f"OUT_DIR {out_dir} is a link to {os.readlink(out_dir)}, which does not exist")
    link = link_out_of(out_dir, out_dir / LOG_FOLDER)
    if link is not None:
        raise UsageError(f"{link} is a link out of OUT_DIR {out_dir}; nothing is written through it")
    source, target = bids_dir.resolve(), out_dir.resolve()
    suggestion = f"derivatives go in a folder of their own, such as {bids_dir / 'derivatives' / 'quorvel'}"
    if target == source:
        raise UsageError(f"OUT_DIR {out_dir} is BIDS_DIR; {suggestion}")
    if source.is_relative_to(target):
        raise UsageError(f"OUT_DIR {out_dir} holds BIDS_DIR {bids_dir}; {suggestion}")
    if target.is_relative_to(source):
        inside = target.relative_to(source).parts
        if len(inside) != 2 or inside[0] != "derivatives":
            raise UsageError(f"OUT_DIR {out_dir} is inside BIDS_DIR {bids_dir}; {suggestion}")


def read_description(path, label):
    """A dataset_description.json's fields.

    Raises
    ------
    Failure
        As read_json, and when there is no such file.
    """
    try:
        return read_json(path, label)
    except FileNotFoundError as error:
        raise Failure(f"cannot read {label} {path}: {error.strerror}") from error


def derivative_description(bids_dir, generated_by=None):
    """OUT_DIR's dataset_description.json: a derivative of BIDS_DIR, generated by this version of quorvel, with the
    further GeneratedBy fields given (the run's Description, the Container)."""
    source = read_description(bids_dir / DESCRIPTION_FILE, "BIDS_DIR's")
    location = bids_dir.resolve().as_uri()
    origin = {"URL": location}
    if isinstance(source.get("DatasetDOI"), str):
        origin["DOI"] = source["DatasetDOI"]
    return {
        "Name": f"{source.get('Name') or bids_dir.resolve().name}, Gibbs ringing removed",
        "BIDSVersion": BIDS_VERSION,
        "DatasetType": "derivative",
        "GeneratedBy": [{"Name": "quorvel", "Version": __version__, **(generated_by or {})}],
        "SourceDatasets": [origin],
        "DatasetLinks": {SOURCE_LINK: location},
    }


def description_to_write(out_dir, wanted):
    """wanted, or None when OUT_DIR already has it; refuses an OUT_DIR of another pipeline or dataset."""
    path = out_dir / DESCRIPTION_FILE
    if not path.exists():
        return wanted
    present = read_description(path, "OUT_DIR's")
    generators = present.get("GeneratedBy")
    names = (
        [entry.get("Name") for entry in generators if isinstance(entry, dict)] if isinstance(generators, list) else []
    )
    if "quorvel" not in names:
        raise UsageError(f"OUT_DIR {out_dir} holds a dataset that quorvel did not generate ({path}); choose another")
    if present.get("SourceDatasets") != wanted["SourceDatasets"]:
        raise UsageError(
            f"OUT_DIR {out_dir} holds the derivatives of another dataset ({path} names "
            f"{present.get('SourceDatasets')}); choose another, or remove that file if the dataset has moved"
        )
    return None if present == wanted else wanted


def derivative_name(entities, suffix):
    """<entities>_desc-unring_<suffix>.nii.gz; a desc the input already has gets "unring" added to its label."""
    parts = entities.split("_")
    for index, part in enumerate(parts):
        if part.startswith("desc-"):
            parts[index] = part + OUTPUT_DESC
            break
    else:
        parts.append(f"desc-{OUTPUT_DESC}")
    return "_".join(parts) + f"_{suffix}.nii.gz"


def is_series_file(name, suffixes):
    """Whether a file's name makes it a series to correct: one of the suffixes, .nii or .nii.gz."""
    _, suffix, extension = name_parts(name)
    return suffix in suffixes and extension in NIFTI_SUFFIXES


def walk(root, left_out, top_folders, notify):
    """The folders of a dataset that may hold series, each with the names of its files, parents before children.

    Dotfiles, the derivatives folder and what left_out matches are passed over, and at the top level every
    folder that top_folders rejects. A link to a folder is followed only where it stays inside the dataset and
    does not lead back to a folder on its own way from the root; any other is passed over with one notice.

    Parameters
    ----------
    root : pathlib.Path
        BIDS_DIR, absolute.
    left_out : list of re.Pattern
        Matched against each path from the root, with a leading slash.
    top_folders : callable
        Whether a folder of the root, by name, is walked.
    notify : callable
        Takes each notice, one line.

    Yields
    ------
    folder : pathlib.Path
    relative : str
        Its path from the root with a leading slash; "" for the root.
    files : list of str

    Raises
    ------
    Failure
        When a folder cannot be listed, naming it.
    """
    real_root = os.path.realpath(root)
    status = os.stat(root)
    pending = [(root, "", ((status.st_dev, status.st_ino),))]
    while pending:
        folder, relative, way = pending.pop()
        try:
            with os.scandir(folder) as listing:
                entries = sorted(listing, key=lambda entry: entry.name)
        except FileNotFoundError:
            continue
        except OSError as error:
            raise Failure(f"cannot index BIDS_DIR {root}: cannot list {folder}: {error.strerror}") from error
        files, below = [], []
        for entry in entries:
            within = f"{relative}/{entry.name}"
            if entry.name.startswith(".") or any(pattern.search(within) for pattern in left_out):
                continue
            if not is_folder(entry):
                files.append(entry.name)
                continue
            if not relative and (entry.name == DERIVATIVES or not top_folders(entry.name)):
                continue
            try:
                status = os.stat(entry.path)
            except OSError:
                continue
            identity = (status.st_dev, status.st_ino)
            if entry.is_symlink():
                target = os.path.realpath(entry.path)
                if os.path.commonpath([target, real_root]) != real_root:
                    notify(f"{within[1:]} is a link out of BIDS_DIR (to {target}); not followed")
                    continue
                if identity in way:
                    notify(f"{within[1:]} is a link to a folder on its own way from BIDS_DIR (to {target}), a loop; "
                           "not followed")
                    continue
            elif identity in way:
                continue
            below.append((Path(entry.path), within, (*way, identity)))
        yield folder, relative, files
        pending.extend(reversed(below))


@dataclass(frozen=True)
class Found:
    """A series in the dataset: its path within it, where it goes within OUT_DIR, and what comes with it."""

    name: str
    path: Path
    derivative: PurePosixPath | None  # None when its path is not one a series is taken from
    metadata: dict
    companions: tuple  # (file, name of its copy in the derivative's folder)
    part: str | None = None  # the part entity: mag, phase, real or imag for complex data in two images
    problem: str | None = None  # why its metadata cannot be had: a sidecar that applies is unreadable


class Dataset:
    """The selected participants' part of a BIDS dataset, walked once; refuses labels it does not have.

    Only the selected subjects' folders and the files at the top level are read, so that a job array's task
    indexes its own subject. Metadata and gradients are resolved by BIDS inheritance, each folder's files once.
    """

    def __init__(self, bids_dir, out_dir, participants, sessions, suffixes, notify=None):
        self.root = bids_dir.absolute()
        self.participants, self.sessions, self.suffixes = participants, sessions, suffixes
        left_out = [LEFT_OUT]
        target = out_dir.absolute()
        if target.is_relative_to(self.root):
            left_out.append(re.compile("^/" + re.escape(target.relative_to(self.root).as_posix()) + "(/|$)"))
        selected = {f"sub-{label}" for label in participants}
        self.inheritance = Inheritance(self.root)
        self.images = []
        subjects, present = set(), set()
        walked = walk(self.root, left_out, (lambda name: name in selected) if participants else bool,
                      notify or (lambda line: None))
        for folder, relative, files in walked:
            self.inheritance.add_folder(folder, files)
            for name in files:
                within = f"{relative}/{name}"
                subject, session = SUBJECT.search(within), SESSION.search(within)
                if subject is not None:
                    subjects.add(subject[1])
                    if session is not None:
                        present.add(session[1])
                if is_series_file(name, suffixes):
                    self.images.append((within[1:], subject and subject[1], session and session[1]))
        unknown = sorted(set(participants) - subjects)
        if unknown:
            raise UsageError(f"no participant {', '.join(unknown)} in BIDS_DIR {self.root}")
        unknown = sorted(set(sessions) - present)
        if unknown:
            raise UsageError(f"no session {', '.join(unknown)} for the selected participants in {self.root}")

    def series(self):
        """The selected series in path order, each with its metadata and, for diffusion, its .bval and .bvec."""
        found = []
        for name, subject, session in self.images:
            if (self.participants and subject not in self.participants) or (
                self.sessions and session not in self.sessions
            ):
                continue
            path = self.root / name
            match = SERIES_PATH.fullmatch(name)
            if match is None:
                found.append(Found(name, path, None, {}, ()))
                continue
            derivative = PurePosixPath(match["folder"], derivative_name(match["entities"], match["suffix"]))
            companions = self._companions(path, match) if match["suffix"] == DIFFUSION_SUFFIX else ()
            part = PART_ENTITY.search(match["entities"])
            try:
                metadata, problem = self.inheritance.metadata(path)[0] or {}, None
            except Failure as error:
                metadata, problem = {}, str(error)
            found.append(
                Found(name, path, derivative, metadata, companions, None if part is None else part[1], problem)
            )
        return sorted(found, key=lambda item: item.name)

    def _companions(self, path, match):
        # Named as the input is: BIDS has no rule for a derivative's gradient files, and the copy applies to the
        # derivative (whose entities include its own) by inheritance, as the raw one applies to the input.
        stem = path.name.removesuffix(match["extension"])
        companions = []
        for extension in DIFFUSION_COMPANIONS:
            beside = path.with_name(stem + extension)
            # The file of the same name beside the image is always the nearest, whatever it is: one that cannot be
            # copied fails the series.
            source = beside if os.path.lexists(beside) else self.inheritance.nearest(path, extension)
            if source is not None:
                companions.append((source, stem + extension))
        return tuple(companions)
