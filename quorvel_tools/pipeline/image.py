"""quorvel unring: one image corrected with the settings its metadata and the options give."""

from quorvel_tools.metadata import Metadata
from quorvel_tools.pipeline.files import check_outputs, check_part
from quorvel_tools.pipeline.series import notice, open_series, run_series
from quorvel_tools.settings import RunContext, check_request, resolve


def unring_image(
    request, inputs, outputs, context=RunContext(), *, force=False, notify=notice, progress=True, verbose=False
):
    """quorvel unring: corrects an image with the settings its sidecar and the request give.

    Parameters
    ----------
    request : Request
        What was asked; the sidecars beside the image and the phase image decide what it leaves open.
    inputs : Inputs
    outputs : Outputs
    context : RunContext
        What the machine gives the run (its thread cap).
    force, notify, progress, verbose
        As for run_series; notify also takes the lines saying what the sidecars or the phase's values chose.

    Raises
    ------
    UsageError
        A bad or conflicting request, a missing input, an IN that is half of complex data, an unusable or
        existing output; nothing is written.
    Failure
        An unreadable or unsupported input or sidecar, phase values in no known units, or a failure while
        correcting or writing; no output is left behind.
    """
    check_request(request, inputs.phase, outputs.phase)
    check_part(inputs.image)
    check_outputs(inputs, outputs, force)
    phase_metadata = Metadata.beside(inputs.phase) if inputs.phase is not None else None
    settings, chosen = resolve(request, Metadata.beside(inputs.image), phase_metadata)
    series, units = open_series(inputs, settings)
    for line in (chosen, units):
        if line is not None:
            notify(line)
    run_series(series, outputs, context, force=force, notify=notify, progress=progress, verbose=verbose)
