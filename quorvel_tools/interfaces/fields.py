"""What the pipeline interfaces to quorvel unring share, whichever framework runs them: the command, the
descriptions of their inputs and outputs, and the outputs written only when asked for."""

import shlex
import sys
from pathlib import Path

from quorvel_tools.cli.parser import build_parser
from quorvel_tools.io.images import gradient_paths
from quorvel_tools.io.names import is_mif
from quorvel_tools.parameters import DEFAULT_MAX_W, DEFAULT_MIN_W, DEFAULT_NSH
from quorvel_tools.pipeline.files import Inputs, Outputs
from quorvel_tools.pipeline.image import GRADIENT_SUFFIXES, with_metadata


def quorvel_executable():
    """The quorvel command of this installation.

    Returns
    -------
    str
        The ``quorvel`` beside the running interpreter (a virtual environment that is not activated leaves it off
        the PATH), else plain ``quorvel``, found on the PATH.
    """
    beside = Path(sys.executable).with_name("quorvel")
    return str(beside) if beside.is_file() else "quorvel"


def quorvel_command_line(command):
    """``quorvel COMMAND`` as one line for a shell, the executable quoted.

    Parameters
    ----------
    command : str
        The subcommand, such as ``unring``.

    Returns
    -------
    str
    """
    return f"{shlex.quote(quorvel_executable())} {command}"


def command_parser(command):
    """The argument parser of one of quorvel's commands.

    Parameters
    ----------
    command : str
        The subcommand, such as ``unring`` or ``bids``.

    Returns
    -------
    argparse.ArgumentParser
    """
    (commands,) = (action for action in build_parser()._actions if action.dest == "command")
    return commands.choices[command]


# The files quorvel unring writes beside out_file unless told not to, by their output names: its sidecar, and copies
# of in_file's gradients where it has them; and the suffix each takes in place of out_file's .nii or .nii.gz.
METADATA_OUTPUTS = {"out_sidecar": ".json"} | {"out" + suffix.replace(".", "_"): suffix for suffix in GRADIENT_SUFFIXES}


def metadata_outputs(in_file, out_file):
    """The files quorvel unring writes beside out_file unless told not to, by their output names.

    Parameters
    ----------
    in_file, out_file : path-like
        The image corrected, and the corrected image.

    Returns
    -------
    dict of str to pathlib.Path
        out_sidecar, and out_bval and out_bvec where in_file has a .bval and a .bvec (or, for an MRtrix in_file
        and a NIfTI out_file, a dw_scheme in its header).
    """
    written = with_metadata(Inputs(Path(in_file)), Outputs(Path(out_file)))
    names = {suffix: name for name, suffix in METADATA_OUTPUTS.items()}
    outputs = {"out_sidecar": written.sidecar} | {names[copy.suffix]: copy for _, copy in written.copies}
    # An MRtrix in_file's own gradients (its dw_scheme), where it has them.
    if is_mif(in_file) and not is_mif(out_file):
        outputs |= {names[path.suffix]: path for path in gradient_paths(Path(out_file)) if path.exists()}
    return outputs


# The outputs written only when asked for (True, or a path), and the suffix of their default names.
OPTIONAL_OUTPUTS = {"report_file": ".html", "preview_file": ".png"}

INPUTS = {
    "in_file": "image to correct (NIfTI or MRtrix: .nii, .nii.gz, .mif, .mif.gz; 2-D to 4-D); its metadata gives the "
    "settings left at auto: inside a BIDS dataset every sidecar that applies by inheritance, elsewhere the one "
    "beside it (same name, .json), or an MRtrix image's header",
    "out_file": "corrected image, NIfTI or MRtrix by its name (default <in_file stem>_unring with in_file's suffix, "
    "in the working directory)",
    "phase_file": "phase image of complex data",
    "phase_out_file": "corrected phase, in the units of phase_file (default <phase_file stem>_unring with its "
    "suffix)",
    "phase_units": "units of phase_file: radians; scanner, -4096..4095 standing for -pi..pi; scanner-unsigned, "
    "0..4095 standing for -pi..pi; auto (the command's default): radians where the phase's sidecar says Units rad, "
    "else from its stored values",
    "mode": "2d: slice by slice in the plane of axes; 3d: along all three axes, for 3-D acquisitions (full "
    "Fourier only); auto: 3d where the sidecar's MRAcquisitionType is 3D, else 2d",
    "axes": "the in-plane voxel axes (x, y) as stored, for mode 2d; (1, 2) for sagittal slices (default (0, 1))",
    "pf": "sampled partial-Fourier fraction, 1 for full Fourier; auto reads PartialFourier from the sidecar, "
    "full Fourier without one",
    "pe_axis": "the partially sampled voxel axis, one of the in-plane axes (a number, or i, j, k); auto reads "
    "PhaseEncodingDirection or PhaseEncodingAxis from the sidecar",
    "acquired_matrix": "the grid in_file was acquired on, for images the scanner interpolated: auto (the "
    "command's default) from the sidecar and the data; none, the stored grid; or the acquired sizes of voxel axes "
    "0, 1 (and 2)",
    "min_w": f"smallest window (default {DEFAULT_MIN_W})",
    "max_w": f"largest window (default {DEFAULT_MAX_W})",
    "nsh": f"subvoxel shifts each way (default {DEFAULT_NSH})",
    "dtype": "stored type of the outputs (default float32, or in_file's own type for a complex in_file)",
    "nthreads": "correction threads (default 1)",
    "report_file": "a page showing the series before and after correction: a path, or True for <in_file "
    "stem>_unring.html",
    "preview_file": "a picture of a middle slice before and after: a path, or True for <in_file stem>_unring.png",
    "no_metadata": "write neither out_file's sidecar (in_file's metadata and what was done) nor copies of in_file's "
    ".bval and .bvec beside out_file",
    "force": "replace existing outputs",
    "verbose": "show the correction's own messages",
}

OUTPUTS = {
    "out_file": "corrected image",
    "phase_out_file": "corrected phase, when phase_file was given",
    "report_file": "the page, when report_file was asked for",
    "preview_file": "the picture, when preview_file was asked for",
    "out_sidecar": "out_file's sidecar: in_file's metadata and what was done, unless no_metadata",
    "out_bval": "the copy of in_file's .bval beside out_file, or an MRtrix in_file's b-values from its dw_scheme, "
    "where it has one",
    "out_bvec": "the copy of in_file's .bvec beside out_file, or an MRtrix in_file's vectors from its dw_scheme, "
    "where it has one",
}
