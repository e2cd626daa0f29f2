"""The quorvel command: parses the arguments, runs the command, and ends every error on one line with its exit
status."""

import sys

from quorvel_tools.cli.parser import build_parser
from quorvel_tools.demo import run_demo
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


def unring(arguments):
    inputs = Inputs(arguments.input, arguments.phase)
    outputs = Outputs(arguments.output, arguments.phase_out, arguments.preview, arguments.html_report)
    if not arguments.no_metadata:
        outputs = with_metadata(inputs, outputs)
    context = RunContext(threads=arguments.nthreads)
    unring_image(request_from(arguments), inputs, outputs, context, force=arguments.force, verbose=arguments.verbose)


def main(argv=None):
    """Runs the quorvel command.

    Parameters
    ----------
    argv : list of str, optional
        The arguments after the program's name; by default those of the process.

    Returns
    -------
    int
        The exit status: 0 done, 1 failure, 2 usage error (and --help's 0).
    """
    parser = build_parser()
    try:
        arguments = parser.parse_args(argv)
    except SystemExit as stop:
        # Usage errors and --help: the status, not an exception, for callers of main().
        return stop.code
    try:
        if arguments.command == "unring":
            with stops_as_interrupts():
                unring(arguments)
        elif arguments.command == "bids":
            # Imported here: the BIDS library takes a moment to load, and only this command needs it.
            from quorvel_tools.bids.app import run_bids

            return run_bids(arguments, request_from(arguments, axes_from_metadata=True))
        else:
            with stops_as_interrupts():
                run_demo(arguments.out)
    except (UsageError, Failure) as error:
        print(f"quorvel {arguments.command}: error: {error}", file=sys.stderr)
        return error.exit_code
    except KeyboardInterrupt:
        print(f"quorvel {arguments.command}: interrupted", file=sys.stderr)
        return 1
    except Exception as error:
        # Anything unforeseen still ends on one line.
        print(f"quorvel {arguments.command}: error: {one_line(error)}", file=sys.stderr)
        return 1
    return 0
