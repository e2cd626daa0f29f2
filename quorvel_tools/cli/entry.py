"""The quorvel program's entry: catches Ctrl-C, SIGTERM and SIGHUP before the modules a command needs are loaded
(most of a second), so that a signal at any moment ends the command with its one-line "interrupted" and exit
status 1."""

import sys

# The C module that signal wraps, loaded with the interpreter: signal itself first loads enum and collections,
# a tenth of a second on a busy machine during which a signal would not be caught yet.
import _signal

COMMANDS = ("unring", "bids", "demo")

# Ctrl-C and errors.STOP_SIGNALS.
CAUGHT = (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP)

# How long after a stop that a finalizer swallowed it is raised again.
RETRY_SECONDS = 0.05


class _Stops:
    """Ctrl-C, SIGTERM and SIGHUP raise KeyboardInterrupt until the command's outcome is settled, and do nothing
    after, so that the outcome printed is the one the exit status gives. A signal the process was started
    ignoring (as nohup starts it) stays ignored."""

    def __init__(self):
        self.settled = False
        self.previous = {number: _signal.getsignal(number) for number in CAUGHT}
        self.previous_alarm = _signal.getsignal(_signal.SIGALRM)
        self.previous_hook = sys.unraisablehook

    def catch(self):
        sys.unraisablehook = self._unraisable
        _signal.signal(_signal.SIGALRM, self._stop)
        for number, handler in self.previous.items():
            if handler != _signal.SIG_IGN:
                _signal.signal(number, self._stop)

    def _unraisable(self, unraisable):
        # A signal handled while a finalizer runs (a __del__ that collection calls during an import) raises there,
        # where the exception is only reported and dropped. An alarm raises it again a little later: by then the
        # finalizer has most likely returned, else this comes again. The kernel delivers the alarm even while a
        # correction holds the interpreter lock, and the correction's own check of signals then stops it.
        if issubclass(unraisable.exc_type, KeyboardInterrupt) and not self.settled:
            _signal.setitimer(_signal.ITIMER_REAL, RETRY_SECONDS)
            return
        self.previous_hook(unraisable)

    def _stop(self, signum, frame):
        if not self.settled:
            raise KeyboardInterrupt

    def settle(self):
        self.settled = True
        _signal.setitimer(_signal.ITIMER_REAL, 0)

    def restore(self):
        _signal.setitimer(_signal.ITIMER_REAL, 0)
        _signal.signal(_signal.SIGALRM, self.previous_alarm)
        for number, handler in self.previous.items():
            _signal.signal(number, handler)
        sys.unraisablehook = self.previous_hook

    def ignore(self):
        # The process is ending: ignored, unlike caught, the signals stay harmless while the interpreter shuts down.
        _signal.setitimer(_signal.ITIMER_REAL, 0)
        for number, handler in self.previous.items():
            if handler != _signal.SIG_IGN:
                _signal.signal(number, _signal.SIG_IGN)


def caused_by_interrupt(error):
    """Whether an exception is KeyboardInterrupt or came of one: raised while handling it, or wrapping it (Python
    3.11 turns one raised while a class is made into RuntimeError).

    Parameters
    ----------
    error : BaseException

    Returns
    -------
    bool
    """
    seen = set()
    while error is not None and id(error) not in seen:
        if isinstance(error, KeyboardInterrupt):
            return True
        seen.add(id(error))
        error = error.__cause__ or error.__context__
    return False


def _name(arguments):
    """The command as messages name it, from the arguments alone (they may not have been parsed yet)."""
    words = [argument for argument in arguments if not argument.startswith("-")]
    return f"quorvel {words[0]}" if words and words[0] in COMMANDS else "quorvel"


def _run(arguments, stops):
    try:
        stops.catch()
        # Imported only now that the signals are caught.
        from quorvel_tools.cli.run import run

        code, line = run(arguments)
        stops.settle()
    except BaseException as error:
        stops.settle()
        if not caused_by_interrupt(error):
            raise
        code, line = 1, f"{_name(arguments)}: interrupted"
    if line is not None:
        print(line, file=sys.stderr)
    return code


def main(argv=None):
    """Runs the quorvel command; the signal handlers it sets are restored before it returns.

    Parameters
    ----------
    argv : list of str, optional
        The arguments after the program's name; by default those of the process.

    Returns
    -------
    int
        The exit status: 0 done, 1 failure or interrupted, 2 usage error (and --help's 0).
    """
    arguments = sys.argv[1:] if argv is None else list(argv)
    stops = _Stops()
    try:
        return _run(arguments, stops)
    finally:
        stops.restore()


def command():
    """The quorvel program: runs the command on the process's arguments and exits with its status; once the outcome
    is printed, the signals that stop it are ignored until the process has ended."""
    stops = _Stops()
    code = _run(sys.argv[1:], stops)
    stops.ignore()
    sys.exit(code)
