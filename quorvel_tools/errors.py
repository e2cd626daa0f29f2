"""The two ways a command can fail, each with its exit status."""


class UsageError(Exception):
    """The command cannot run as given: a bad or conflicting option, a missing input, an existing output."""

    exit_code = 2


class Failure(Exception):
    """The command ran and failed: an unreadable or unsupported input, or the correction or writing failed."""

    exit_code = 1


def one_line(error):
    """An unforeseen exception as one line of a message; OSError already names the file involved."""
    return str(error) if isinstance(error, OSError) else f"{type(error).__name__}: {error}"
