"""quorvel unring: one image corrected with the settings its metadata and the options give, its outputs carrying
that metadata forward."""

from dataclasses import replace

from quorvel_tools.io.names import sidecar_path
from quorvel_tools.metadata import Metadata
from quorvel_tools.pipeline.files import check_outputs, check_part
from quorvel_tools.pipeline.record import correction_record, input_state, output_sidecar
from quorvel_tools.pipeline.series import notice, open_series, run_series
from quorvel_tools.settings import RunContext, check_request, resolve

# Files beside an image that belong with it and travel with its correction: a diffusion series' gradients.
GRADIENT_SUFFIXES = (".bval", ".bvec")


def with_metadata(inputs, outputs):
    """outputs with OUT's sidecar and copies of IN's .bval and .bvec beside OUT, named as OUT is."""
    image, out = inputs.image, outputs.image
    stem, out_stem = sidecar_path(image).stem, sidecar_path(out).stem
    copies = tuple(
        (image.with_name(stem + suffix), out.with_name(out_stem + suffix))
        for suffix in GRADIENT_SUFFIXES
        if image.with_name(stem + suffix).exists()
    )
    return replace(outputs, sidecar=sidecar_path(out), copies=copies)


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
    metadata = Metadata.beside(inputs.image)
    phase_metadata = Metadata.beside(inputs.phase) if inputs.phase is not None else None
    settings, chosen = resolve(request, metadata, phase_metadata)
    series, units = open_series(inputs, settings)
    for line in (chosen, units):
        if line is not None:
            notify(line)
    describe = None
    if outputs.sidecar is not None:
        images = [inputs.image] + ([inputs.phase] if inputs.phase is not None else [])
        states = [input_state(path) for path in images]
        fields = metadata.fields or {}
        carried = [path for path in metadata.files if path.exists()]

        def describe(grid):
            said = "; ".join(line for line in (chosen, units) if line) or None
            record = correction_record(series.settings, states, inputs.phase is not None, grid, said)
            return output_sidecar(fields, [path.absolute().as_uri() for path in images], record), carried

    run_series(
        series, outputs, context, describe=describe, force=force, notify=notify, progress=progress, verbose=verbose
    )
