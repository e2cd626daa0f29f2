"""The quorvel command: parses the arguments, runs the command, and ends every error on one line with its exit
status."""

import shlex

from quorvel_tools.cli.entry import caused_by_interrupt
from quorvel_tools.cli.parser import build_parser
from quorvel_tools.errors import Failure, UsageError, one_line, stops_as_interrupts
from quorvel_tools.pipeline import Inputs, Outputs, unring_image, with_metadata
from quorvel_tools.settings import Request, RunContext


def request_from(arguments, axes_from_metadata=False):
    """The Request the options of unring or bids make."""
    return Request(
        mode=arguments.mode,
        axes=arguments.axes,
        axes_from_metadata=axes_from_metadata,
        pf=arguments.pf,
        pe_axis=arguments.pe_axis,
        min_w=arguments.min_w,
        max_w=arguments.max_w,
        nsh=arguments.nsh,
        dtype=arguments.dtype,
        phase_units=arguments.phase_units,
        acquired_matrix=arguments.acquired_matrix,
    )


def unring(arguments, command):
    inputs = Inputs(arguments.input, arguments.phase)
    outputs = Outputs(arguments.output, arguments.phase_out, arguments.preview, arguments.html_report)
    if not arguments.no_metadata:
        outputs = with_metadata(inputs, outputs)
    context = RunContext(threads=arguments.nthreads)
    unring_image(
        request_from(arguments), inputs, outputs, context, force=arguments.force, verbose=arguments.verbose,
        command=command,
    )


def run(arguments):
    """Runs the quorvel command on its arguments.

    Parameters
    ----------
    arguments : list of str
        The arguments after the program's name.

    Returns
    -------
    code : int
        The exit status: 0 done, 1 failure, 2 usage error (and --help's 0).
    line : str or None
        The one line to end on, on standard error: the error or the interruption.

    Raises
    ------
    KeyboardInterrupt
        When a signal comes while the arguments are parsed or the line is made.
    """
    parser = build_parser()
    try:
        parsed = parser.parse_args(arguments)
    except SystemExit as stop:
        # Usage errors and --help: argparse has printed them.
        return stop.code, None
    name = f"quorvel {parsed.command}"
    # As given, for the records of quorvel bids.
    parsed.argv = list(arguments)
    try:
        if parsed.command == "unring":
            with stops_as_interrupts():
                unring(parsed, shlex.join(["quorvel", *arguments]))
        elif parsed.command == "bids":
            # Imported here: the dataset mode and its engines take a moment to load, and only this command needs them.
            from quorvel_tools.bids.app import run_bids

            return run_bids(parsed, request_from(parsed, axes_from_metadata=True)), None
        else:
            with stops_as_interrupts():
                # Imported here: the phantoms and pictures take a moment to load, and only the demo needs them.
                from quorvel_tools.demo import run_demo

                run_demo(parsed.out)
    except (UsageError, Failure) as error:
        return error.exit_code, f"{name}: error: {error}"
    except Exception as error:
        if caused_by_interrupt(error):
            return 1, f"{name}: interrupted"
        # Anything unforeseen still ends on one line.
        return 1, f"{name}: error: {one_line(error)}"
    except KeyboardInterrupt:
        return 1, f"{name}: interrupted"
    return 0, None
