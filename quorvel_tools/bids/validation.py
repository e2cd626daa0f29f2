"""The input dataset checked by the official BIDS validator before a run, as other BIDS Apps check it."""

import json
import shutil
import subprocess

from quorvel_tools.errors import Failure

VALIDATOR = "bids-validator-deno"


def validator_command():
    """The validator's command on PATH, or None when it is not installed."""
    return shutil.which(VALIDATOR)


def _first_line(text):
    lines = [line.strip() for line in (text or "").splitlines() if line.strip()]
    return lines[0] if lines else "nothing"


def validation_errors(bids_dir, command):
    """The errors the validator finds in a dataset (its derivatives/ left alone, as the validator leaves them).

    Parameters
    ----------
    bids_dir : pathlib.Path
    command : str
        The validator, as validator_command() found it.

    Returns
    -------
    list of str
        One line per error: its code, the file it concerns and the validator's reason.

    Raises
    ------
    Failure
        When the validator cannot be run or gives no report.
    """
    try:
        done = subprocess.run(
            [command, "--format", "json", "--ignoreWarnings", str(bids_dir)],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
        )
    except OSError as error:
        raise Failure(f"cannot run the BIDS validator {command}: {error.strerror or error}") from None
    try:
        issues = json.loads(done.stdout)["issues"]["issues"]
        errors = [issue for issue in issues if issue.get("severity") == "error"]
    except (ValueError, KeyError, TypeError, AttributeError):
        raise Failure(
            f"the BIDS validator {command} gave no report on BIDS_DIR {bids_dir} (exit status {done.returncode}): "
            f"{_first_line(done.stderr)}; give --skip-bids-validation to run without it"
        ) from None
    return [
        " ".join(
            part
            for part in (str(issue.get("code", "?")), issue.get("location") or "", _reason(issue))
            if part
        )
        for issue in errors
    ]


def _reason(issue):
    text = issue.get("issueMessage") or issue.get("subCode") or ""
    return f"({_first_line(text)})" if text else ""
