"""--bids-filter-file: queries in the JSON format other BIDS Apps take, one per suffix, each a set of entities a
series must have.

    {"dwi": {"acquisition": "multiband", "run": [1, 2], "session": null}}

A query applies to the series whose suffix is its name (case aside): queries for suffixes quorvel does not
correct (t1w, bold) are left alone, so that one file can serve several apps. A value is a label, a list of labels
(any of them), null (the entity absent) or "*" (present, whatever its label).
"""

import json
from pathlib import PurePosixPath

from quorvel_tools.errors import UsageError
from quorvel_tools.io.files import NotRegularFile, TooLarge, read_bounded

# A filter file is a few lines; anything larger is not one.
MAX_FILTER_BYTES = 1 << 20
OPTION = "--bids-filter-file"

# The entities a query names, as pybids names them, with the keys they have in file names.
ENTITY_KEYS = {
    "subject": "sub",
    "session": "ses",
    "sample": "sample",
    "task": "task",
    "tracksys": "tracksys",
    "acquisition": "acq",
    "nucleus": "nuc",
    "volume": "voi",
    "ceagent": "ce",
    "tracer": "trc",
    "staining": "stain",
    "reconstruction": "rec",
    "direction": "dir",
    "run": "run",
    "modality": "mod",
    "echo": "echo",
    "flip": "flip",
    "inversion": "inv",
    "mtransfer": "mt",
    "part": "part",
    "processing": "proc",
    "chunk": "chunk",
    "space": "space",
    "description": "desc",
}
# Entities that are not key-value pairs of the name.
PATH_ENTITIES = ("datatype", "suffix", "extension")
ANY = "*"


def _label(value, where):
    if isinstance(value, bool) or not isinstance(value, (str, int)):
        raise UsageError(f"{OPTION} {where}: {json.dumps(value)} is not a label, a list of labels, null or \"*\"")
    return str(value)


def _values(value, where):
    """A query's value as a tuple of labels; () for null."""
    if value is None:
        return ()
    if isinstance(value, list):
        if not value:
            raise UsageError(f"{OPTION} {where}: an empty list matches nothing")
        return tuple(_label(item, where) for item in value)
    return (_label(value, where),)


def read_filters(path, suffixes):
    """The queries of a filter file for the suffixes being corrected.

    Parameters
    ----------
    path : pathlib.Path or None
        The file; None for no filter.
    suffixes : list of str
        The suffixes being corrected.

    Returns
    -------
    dict
        {suffix: {entity: tuple of labels, () for absent}}; a suffix without a query is not filtered.

    Raises
    ------
    UsageError
        A file that cannot be read, is not JSON, or holds a query that is not one, naming the option and the file.
    """
    if path is None:
        return {}
    try:
        queries = json.loads(read_bounded(path, MAX_FILTER_BYTES))
    except (NotRegularFile, TooLarge) as error:
        raise UsageError(f"{OPTION} {path}: it {error}") from None
    except OSError as error:
        raise UsageError(f"{OPTION} {path}: {error.strerror or error}") from None
    except ValueError as error:
        raise UsageError(f"{OPTION} {path} is not JSON: {error}") from None
    if not isinstance(queries, dict):
        raise UsageError(f"{OPTION} {path} is not a JSON object of queries, such as {{\"dwi\": {{\"run\": 1}}}}")
    wanted = {suffix.lower(): suffix for suffix in suffixes}
    filters = {}
    for name, query in queries.items():
        if not isinstance(query, dict):
            raise UsageError(f"{OPTION} {path}: query {name!r} is not a JSON object of entities")
        unknown = sorted(set(query) - set(ENTITY_KEYS) - set(PATH_ENTITIES))
        if unknown:
            raise UsageError(f"{OPTION} {path}: query {name!r} has unknown entities {', '.join(unknown)}")
        if name.lower() in wanted:
            filters[wanted[name.lower()]] = {
                entity: _values(value, f"{name}.{entity}") for entity, value in query.items()
            }
    return filters


def _same(label, wanted):
    # Numbers as pybids takes them: run 1 is run-01.
    if label.isdigit() and wanted.isdigit():
        return int(label) == int(wanted)
    return label == wanted


def entities_of(name):
    """The entities of a series' path in the dataset (sub-01/dwi/sub-01_acq-b_dwi.nii.gz): its key-value pairs by
    key, and datatype, suffix and extension."""
    path = PurePosixPath(name)
    stem, dot, extension = path.name.partition(".")
    *pairs, suffix = stem.split("_")
    found = dict(pair.split("-", 1) for pair in pairs if "-" in pair)
    found.update(datatype=path.parent.name, suffix=suffix, extension=dot + extension)
    return found


def selected(name, filters):
    """Whether the series at name passes the query of its suffix (True when there is none)."""
    present = entities_of(name)
    query = filters.get(present["suffix"])
    if not query:
        return True
    for entity, labels in query.items():
        label = present.get(ENTITY_KEYS.get(entity, entity))
        if not labels:
            if label is not None:
                return False
        elif label is None or not (ANY in labels or any(_same(label, wanted) for wanted in labels)):
            return False
    return True
