"""Boutiques descriptors of quorvel unring and quorvel bids, made from the command's own argument parser.

``python -m quorvel_tools.interfaces.boutiques DIR`` writes them into DIR; the package ships them, written so into
quorvel_tools/interfaces/descriptors.
"""

import argparse
import functools
import json
import re
from importlib import resources
from pathlib import Path

from quorvel_tools import __version__
from quorvel_tools.cli import options
from quorvel_tools.interfaces.fields import METADATA_OUTPUTS, OUTPUTS, command_parser
from quorvel_tools.io.names import IMAGE_SUFFIXES
from quorvel_tools.parameters import FRACTION_NAMES, PARAMETER_LIMIT

COMMANDS = ("unring", "bids")

SCHEMA_VERSION = "0.5"

# The path arguments of the commands: those quorvel reads, and those it writes, which Boutiques takes as text in
# the invocation and lists among the output files under the names given here (the Nipype interface's).
READ_PATHS = {"input", "phase", "bids_dir", "bids_filter_file"}
WRITTEN_PATHS = {
    "output": "out_file",
    "phase_out": "phase_out_file",
    "preview": "preview_file",
    "html_report": "report_file",
    "out_dir": "derivatives",
}

# The path arguments that are neither, the work folder: text to Boutiques.
OTHER_PATHS = {"work_dir"}

# The files written beside a path argument's file, with their suffixes in place of its image suffix.
WRITTEN_BESIDE = {"output": METADATA_OUTPUTS}

# The Boutiques input properties that the parser's own value types stand for.
VALUE_TYPES = {
    options.parse_fraction: {"type": "String", "value-choices": ["auto", *FRACTION_NAMES]},
    options.parse_axes: {
        "type": "Number",
        "integer": True,
        "minimum": 0,
        "list": True,
        "list-separator": ",",
        "min-list-entries": 2,
        "max-list-entries": 2,
    },
    options.parse_axes_or_auto: {"type": "String"},
    options.parse_pe_axis: {"type": "String"},
    options.parse_acquired_matrix: {"type": "String"},
    options.parse_positive_count: {"type": "Number", "integer": True, "minimum": 1},
    options.parse_memory_size: {"type": "String"},
}


def _value_type(action):
    """The Boutiques type and constraints of one argument's values."""
    if isinstance(action, argparse._StoreTrueAction):
        return {"type": "Flag"}
    if action.type is Path:
        if action.dest in READ_PATHS:
            return {"type": "File"}
        if action.dest in WRITTEN_PATHS or action.dest in OTHER_PATHS:
            return {"type": "String"}
        raise ValueError(f"{action.option_strings or action.metavar}: name it among the paths read or written")
    if action.choices is not None:
        return {"type": "String", "value-choices": list(action.choices)}
    if isinstance(action.type, functools.partial) and action.type.func is options.parse_whole_number:
        (lowest,) = action.type.args
        return {"type": "Number", "integer": True, "minimum": lowest, "maximum": PARAMETER_LIMIT}
    if action.type is None and action.nargs == "+":
        return {"type": "String", "list": True, "min-list-entries": 1}
    if action.type is None and action.nargs is None:
        return {"type": "String"}
    try:
        return dict(VALUE_TYPES[action.type])
    except KeyError:
        raise ValueError(f"{action.option_strings}: no Boutiques type for values of {action.type!r}") from None


def _flag(action):
    """An option's first long name (--verbose rather than -v), else its first; None for a positional argument."""
    return next(
        (text for text in action.option_strings if text.startswith("--")), next(iter(action.option_strings), None)
    )


def _input(action):
    value_key = f"[{action.dest.upper()}]"
    described = {
        "id": action.dest,
        "name": _flag(action) or action.metavar or action.dest,
        "description": action.help,
        "value-key": value_key,
        **_value_type(action),
        "optional": bool(action.option_strings) and not action.required,
    }
    if action.option_strings:
        described["command-line-flag"] = _flag(action)
    if action.default not in (None, False):
        described["default-value"] = str(action.default) if isinstance(action.default, Path) else action.default
    return described


def _outputs(action):
    """The output files of a path argument that quorvel writes: its own, and those written beside it."""
    value_key = f"[{action.dest.upper()}]"
    name = _flag(action) or action.metavar
    written = {
        "id": WRITTEN_PATHS[action.dest],
        "name": name,
        "description": action.help,
        "path-template": value_key,
        "optional": bool(action.option_strings),
    }
    beside = [
        {
            "id": output,
            "name": f"{name} {suffix}",
            "description": OUTPUTS[output],
            "path-template": value_key + suffix,
            # Longest first: Boutiques strips the first of them that the path ends with.
            "path-template-stripped-extensions": sorted(IMAGE_SUFFIXES, key=len, reverse=True),
            "optional": True,
        }
        for output, suffix in WRITTEN_BESIDE.get(action.dest, {}).items()
    ]
    return [written, *beside]


def _groups(parser):
    """The parser's groups of options that exclude one another, as Boutiques groups (none: no entry)."""
    groups = [
        {
            "id": "_or_".join(action.dest for action in group._group_actions),
            "name": " or ".join(action.option_strings[-1] for action in group._group_actions),
            "members": [action.dest for action in group._group_actions],
            "mutually-exclusive": True,
        }
        for group in parser._mutually_exclusive_groups
    ]
    return {"groups": groups} if groups else {}


def _error_codes(epilog):
    """The failing exit statuses that the help's last lines describe ("Exit status: 0 done; 2 ...; 1 ...")."""
    statuses = epilog.removeprefix("Exit status: ").rstrip(".").split("; ")
    codes = [re.fullmatch(r"(\d+) (.+)", status, re.S).groups() for status in statuses]
    return [{"code": int(code), "description": text} for code, text in codes if code != "0"]


def descriptor(command):
    """The Boutiques descriptor of one of quorvel's commands, made from its argument parser.

    Parameters
    ----------
    command : {"unring", "bids"}

    Returns
    -------
    dict
        The descriptor, as it is written in JSON.

    Raises
    ------
    ValueError
        For an argument whose values no Boutiques type is known for here.
    """
    parser = command_parser(command)
    # --help and --version print and exit: nothing a run is given.
    arguments = [
        action for action in parser._actions if not isinstance(action, (argparse._HelpAction, argparse._VersionAction))
    ]
    # Positional arguments first, so that no list option takes them for its own values.
    arguments.sort(key=lambda action: bool(action.option_strings))
    return {
        "name": f"quorvel_{command}",
        "tool-version": __version__,
        "schema-version": SCHEMA_VERSION,
        "description": parser.description,
        "command-line": " ".join([f"quorvel {command}", *(f"[{action.dest.upper()}]" for action in arguments)]),
        "inputs": [_input(action) for action in arguments],
        "output-files": [output for action in arguments if action.dest in WRITTEN_PATHS for output in _outputs(action)],
        "error-codes": _error_codes(parser.epilog),
        **_groups(parser),
    }


def descriptor_path(command):
    """The descriptor of one of quorvel's commands that this package ships, as a JSON file.

    Parameters
    ----------
    command : {"unring", "bids"}

    Returns
    -------
    pathlib.Path
    """
    return Path(str(resources.files(__package__) / "descriptors" / f"quorvel_{command}.json"))


def write_descriptors(folder):
    """Writes the descriptors of quorvel's commands into a folder, as quorvel_<command>.json.

    Parameters
    ----------
    folder : path-like

    Returns
    -------
    list of pathlib.Path
        The files written.
    """
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    written = []
    for command in COMMANDS:
        path = folder / f"quorvel_{command}.json"
        path.write_text(json.dumps(descriptor(command), indent=2) + "\n")
        written.append(path)
    return written


def main(arguments=None):
    """Writes the descriptors into the folder the command line names.

    Parameters
    ----------
    arguments : list of str, optional
        The command line's arguments; sys.argv's by default.
    """
    parser = argparse.ArgumentParser(
        prog="python -m quorvel_tools.interfaces.boutiques",
        description="Writes the Boutiques descriptors of quorvel unring and quorvel bids, made from their options.",
    )
    parser.add_argument(
        "folder",
        type=Path,
        help="where to write quorvel_unring.json and quorvel_bids.json (quorvel_tools/"
        "interfaces/descriptors in the source tree updates the ones the package ships)",
    )
    for path in write_descriptors(parser.parse_args(arguments).folder):
        print(path)


if __name__ == "__main__":
    main()
