"""quorvel unring: one image corrected with the settings its metadata and the options give."""

from dataclasses import replace

from quorvel_tools.io.images import gradient_paths
from quorvel_tools.io.mrtrix import MrtrixVolumes
from quorvel_tools.io.names import is_mif
from quorvel_tools.metadata import Metadata
from quorvel_tools.pipeline.files import check_outputs, check_part
from quorvel_tools.pipeline.series import notice, open_series, run_series
from quorvel_tools.settings import RunContext, check_request, resolve


def metadata_of(image, label):
    """The acquisition metadata of an image: an MRtrix image's header (read now), a NIfTI image's sidecar (read
    on first use).

    Raises
    ------
    UsageError, Failure
        As MrtrixVolumes raises them, for an MRtrix image.
    """
    if is_mif(image):
        return Metadata(f"the header of {image}", fields=MrtrixVolumes(image, label).fields)
    return Metadata.beside(image)


def unring_image(
    request, inputs, outputs, context=RunContext(), *, force=False, notify=notice, progress=True, verbose=False,
    command="quorvel unring",
):
    """quorvel unring: corrects an image with the settings its sidecar (an MRtrix image's header) and the request
    give. A NIfTI output of an MRtrix image with a dw_scheme gets its .bval and .bvec beside it.

    Parameters
    ----------
    request : Request
        What was asked; the sidecars beside the image and the phase image decide what it leaves open.
    inputs : Inputs
    outputs : Outputs
    context : RunContext
        What the machine gives the run (its thread cap).
    force, notify, progress, verbose, command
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
    phase_metadata = metadata_of(inputs.phase, "PHASE_IN") if inputs.phase is not None else None
    settings, chosen = resolve(request, metadata_of(inputs.image, "IN"), phase_metadata)
    series, units = open_series(inputs, settings)
    image = series.reader.image
    if isinstance(image, MrtrixVolumes) and not is_mif(outputs.image) and image.header.values("dw_scheme"):
        bval, bvec = gradient_paths(outputs.image)
        outputs = replace(outputs, bval=bval, bvec=bvec)
        check_outputs(inputs, outputs, force)
    for line in (chosen, units):
        if line is not None:
            notify(line)
    run_series(
        series, outputs, context, force=force, notify=notify, progress=progress, verbose=verbose, command=command
    )
