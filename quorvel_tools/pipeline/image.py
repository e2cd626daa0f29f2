"""quorvel unring: one image corrected with the settings its metadata and the options give, its outputs carrying
that metadata forward."""

from dataclasses import replace

from quorvel_tools.io.images import gradient_paths
from quorvel_tools.io.inheritance import companion_file
from quorvel_tools.io.mrtrix import MrtrixVolumes
from quorvel_tools.io.names import is_mif, sidecar_path
from quorvel_tools.io.staged import remove_leftovers
from quorvel_tools.metadata import Metadata
from quorvel_tools.pipeline.files import check_outputs, check_part
from quorvel_tools.pipeline.record import correction_record, input_state, output_sidecar
from quorvel_tools.pipeline.series import notice, open_series, run_series
from quorvel_tools.settings import RunContext, check_request, resolve

# Files beside an image that belong with it and travel with its correction: a diffusion series' gradients.
GRADIENT_SUFFIXES = (".bval", ".bvec")


def with_metadata(inputs, outputs):
    """outputs with OUT's sidecar and copies of IN's .bval and .bvec (its own, else inside a BIDS dataset the ones
    it inherits) beside OUT, named as OUT is."""
    out_stem = sidecar_path(outputs.image).stem
    sources = [(companion_file(inputs.image, suffix), suffix) for suffix in GRADIENT_SUFFIXES]
    copies = tuple(
        (source, outputs.image.with_name(out_stem + suffix)) for source, suffix in sources if source is not None
    )
    return replace(outputs, sidecar=sidecar_path(outputs.image), copies=copies)


def metadata_of(image, label):
    """The acquisition metadata of an image: an MRtrix image's header (read now), a NIfTI image's sidecar (read
    on first use).

    Raises
    ------
    UsageError, Failure
        As MrtrixVolumes raises them, for an MRtrix image.
    """
    if is_mif(image):
        return Metadata(f"the header of {image}", fields=MrtrixVolumes(image, label).fields, files=(image,))
    return Metadata.of_image(image)


def unring_image(
    request, inputs, outputs, context=RunContext(), *, force=False, notify=notice, progress=True, verbose=False,
    command="quorvel unring",
):
    """quorvel unring: corrects an image with the settings its metadata (its sidecars, BIDS inheritance applied
    inside a dataset, or an MRtrix image's header) and the request give. With OUT's sidecar asked for, a NIfTI
    output of an MRtrix image with a dw_scheme gets its .bval and .bvec beside it.

    Parameters
    ----------
    request : Request
        What was asked; the metadata of the image and of the phase image decide what it leaves open: inside a
        BIDS dataset every sidecar that applies by inheritance, elsewhere the sidecar beside each.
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

    Notes
    -----
    The temporary files that an earlier run, killed while writing these outputs, left beside them are removed
    first.
    """
    check_request(request, inputs.phase, outputs.phase)
    check_part(inputs.image)
    check_outputs(inputs, outputs, force)
    # What an earlier run killed while writing these outputs left beside them.
    remove_leftovers(path for _, path in outputs.labelled())
    metadata = metadata_of(inputs.image, "IN")
    phase_metadata = metadata_of(inputs.phase, "PHASE_IN") if inputs.phase is not None else None
    settings, chosen = resolve(request, metadata, phase_metadata)
    series, units = open_series(inputs, settings)
    image = series.reader.image
    with_gradients = outputs.sidecar is not None and not is_mif(outputs.image) and isinstance(image, MrtrixVolumes)
    if with_gradients and image.header.values("dw_scheme"):
        # The header's gradients are the image's own: they take the place of copies of files beside it.
        bval, bvec = gradient_paths(outputs.image)
        copies = tuple((source, copy) for source, copy in outputs.copies if copy not in (bval, bvec))
        outputs = replace(outputs, bval=bval, bvec=bvec, copies=copies)
        check_outputs(inputs, outputs, force)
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
        series, outputs, context, describe=describe, force=force, notify=notify, progress=progress, verbose=verbose,
        command=command,
    )
