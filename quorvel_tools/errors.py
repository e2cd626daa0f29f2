"""The two ways a command can fail, each with its exit status, and the signals that stop it as Ctrl-C does."""

import contextlib
import signal
import threading

# Signals that stop a command as Ctrl-C does: kill and a cluster's time limit (SIGTERM), a closed terminal (SIGHUP).
STOP_SIGNALS = (signal.SIGTERM, signal.SIGHUP)


class UsageError(Exception):
    """The command cannot run as given: a bad or conflicting option, a missing input, an existing output."""

    exit_code = 2


class Failure(Exception):
    """The command ran and failed: an unreadable or unsupported input, or the correction or writing failed."""

    exit_code = 1


def one_line(error):
    """An unforeseen exception as one line of a message; OSError already names the file involved."""
    return str(error) if isinstance(error, OSError) else f"{type(error).__name__}: {error}"


@contextlib.contextmanager
def stops_as_interrupts():
    """SIGTERM and SIGHUP raise KeyboardInterrupt in the main thread, as Ctrl-C does, so that a stopped command
    removes what it has staged; the handlers are restored after. A signal the process was started ignoring (as
    nohup starts it) stays ignored."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {number: signal.getsignal(number) for number in STOP_SIGNALS}
    for number, handler in previous.items():
        if handler is not signal.SIG_IGN:
            signal.signal(number, signal.default_int_handler)
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
