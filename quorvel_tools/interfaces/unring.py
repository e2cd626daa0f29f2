"""The Nipype interface to quorvel unring."""

import os
import shlex
import sys
from hashlib import md5
from pathlib import Path

from nipype.interfaces.base import CommandLine, CommandLineInputSpec, File, TraitedSpec, isdefined, traits
from nipype.utils.filemanip import split_filename

from quorvel_tools.io.names import sidecar_path
from quorvel_tools.pipeline.files import Inputs, Outputs
from quorvel_tools.pipeline.image import with_metadata
from quorvel_tools.parameters import (
    DEFAULT_MAX_W,
    DEFAULT_MIN_W,
    DEFAULT_NSH,
    FRACTION_NAMES,
    FRACTIONS,
    MODES,
    OUTPUT_DTYPES,
    PARAMETER_LIMIT,
    PHASE_UNITS,
)

# Inputs that are paths, quoted for the shell that Nipype runs the command line in (Nipype before 1.11 does not
# quote them itself).
PATH_INPUTS = ("in_file", "out_file", "phase_file", "phase_out_file")

# The outputs that are written only when asked for, and the suffix of their default names.
OPTIONAL_OUTPUTS = {"report_file": ".html", "preview_file": ".png"}


def _command():
    """quorvel unring from this installation: the quorvel beside the running interpreter (a virtual environment
    that is not activated leaves it off the PATH), else the PATH's."""
    beside = Path(sys.executable).with_name("quorvel")
    return f"{shlex.quote(str(beside)) if beside.is_file() else 'quorvel'} unring"


class UnringInputSpec(CommandLineInputSpec):
    in_file = File(
        exists=True,
        mandatory=True,
        argstr="%s",
        position=0,
        desc="image to correct (NIfTI, 2-D to 4-D); its BIDS sidecar beside it (same name, .json) gives the "
        "settings left at auto",
    )
    out_file = File(
        argstr="%s",
        position=1,
        name_source=["in_file"],
        name_template="%s_unring",
        keep_extension=True,
        desc="corrected image (default <in_file stem>_unring.nii.gz, in the working directory)",
    )
    phase_file = File(exists=True, argstr="--phase %s", desc="phase image of complex data")
    phase_out_file = File(
        argstr="--phase-out %s",
        name_source=["phase_file"],
        name_template="%s_unring",
        keep_extension=True,
        requires=["phase_file"],
        desc="corrected phase, in the units of phase_file (default <phase_file stem>_unring.nii.gz)",
    )
    phase_units = traits.Enum(
        *PHASE_UNITS,
        argstr="--phase-units %s",
        desc="units of phase_file: radians; scanner, -4096..4095 standing for -pi..pi; scanner-unsigned, 0..4095 "
        "standing for -pi..pi; auto (the command's default): radians where the phase's sidecar says Units rad, "
        "else from its stored values",
    )
    mode = traits.Enum(
        *MODES,
        argstr="--mode %s",
        desc="2d: slice by slice in the plane of axes; 3d: along all three axes, for 3-D acquisitions (full "
        "Fourier only); auto: 3d where the sidecar's MRAcquisitionType is 3D, else 2d",
    )
    axes = traits.Tuple(
        traits.Range(low=0),
        traits.Range(low=0),
        argstr="--axes %d,%d",
        desc="the in-plane voxel axes (x, y) as stored, for mode 2d; (1, 2) for sagittal slices (default (0, 1))",
    )
    pf = traits.Enum(
        "auto",
        *FRACTION_NAMES,
        *FRACTIONS,
        argstr="--pf %s",
        desc="sampled partial-Fourier fraction, 1 for full Fourier; auto reads PartialFourier from the sidecar, "
        "full Fourier without one",
    )
    pe_axis = traits.Either(
        traits.Enum("auto", "i", "j", "k", "i-", "j-", "k-"),
        traits.Range(low=0),
        argstr="--pe-axis %s",
        desc="the partially sampled voxel axis, one of the in-plane axes (a number, or i, j, k); auto reads "
        "PhaseEncodingDirection or PhaseEncodingAxis from the sidecar",
    )
    acquired_matrix = traits.Either(
        traits.Enum("auto", "none"),
        traits.List(traits.Range(low=1), minlen=2, maxlen=3),
        argstr="--acquired-matrix %s",
        desc="the grid in_file was acquired on, for images the scanner interpolated: auto (the command's default) "
        "from the sidecar and the data; none, the stored grid; or the acquired sizes of voxel axes 0, 1 (and 2)",
    )
    min_w = traits.Range(
        low=0, high=PARAMETER_LIMIT, argstr="--minW %d", desc=f"smallest window (default {DEFAULT_MIN_W})"
    )
    max_w = traits.Range(
        low=0, high=PARAMETER_LIMIT, argstr="--maxW %d", desc=f"largest window (default {DEFAULT_MAX_W})"
    )
    nsh = traits.Range(
        low=1, high=PARAMETER_LIMIT, argstr="--nsh %d", desc=f"subvoxel shifts each way (default {DEFAULT_NSH})"
    )
    dtype = traits.Enum(
        *OUTPUT_DTYPES,
        argstr="--dtype %s",
        desc="stored type of the outputs (default float32, or in_file's own type for a complex in_file)",
    )
    # One setting under two names: the command's, and the one Nipype's plugins read to reserve processors.
    # The worker count never changes the results, so neither is hashed.
    nthreads = traits.Range(
        low=1, value=1, usedefault=True, argstr="--nthreads %d", nohash=True, desc="correction threads (default 1)"
    )
    num_threads = traits.Range(
        low=1, value=1, usedefault=True, nohash=True, desc="the same as nthreads; a node's n_procs sets it"
    )
    report_file = traits.Either(
        traits.Bool,
        File(),
        argstr="--report %s",
        hash_files=False,
        desc="a page showing the series before and after correction: a path, or True for <in_file stem>_unring.html",
    )
    preview_file = traits.Either(
        traits.Bool,
        File(),
        argstr="--preview %s",
        hash_files=False,
        desc="a picture of a middle slice before and after: a path, or True for <in_file stem>_unring.png",
    )
    no_metadata = traits.Bool(
        argstr="--no-metadata",
        desc="write neither out_file's sidecar (in_file's metadata and what was done) nor copies of in_file's .bval "
        "and .bvec beside out_file",
    )
    force = traits.Bool(argstr="--force", nohash=True, desc="replace existing outputs")
    verbose = traits.Bool(argstr="--verbose", nohash=True, desc="show the correction's own messages")

    def get_hashval(self, hash_method=None):
        """The inputs' hash, including the sidecar beside in_file.

        The command reads the sidecar, so a node whose sidecar was edited, added or removed since it ran must
        run again rather than reuse its cached outputs.

        Parameters
        ----------
        hash_method : {"timestamp", "content"}, optional
            How files are hashed; Nipype's configured method by default.

        Returns
        -------
        list
            (name, value) pairs of the hashed inputs, files with their hashes.
        str
            The hash of the inputs.
        """
        hashed, value = super().get_hashval(hash_method=hash_method)
        if not isdefined(self.in_file):
            return hashed, value
        # A MapNode iterating over in_file hashes the list of them.
        images = self.in_file if isinstance(self.in_file, list) else [self.in_file]
        sidecars = [str(sidecar_path(image)) for image in images]

        def file_hash(path, with_path=False):
            # An absent sidecar counts as such, not by its path: Nipype's hashes leave paths out.
            return self._get_sorteddict(path, with_path, hash_method) if os.path.isfile(path) else None

        hashed.append(("in_file sidecars", [file_hash(path, with_path=True) for path in sidecars]))
        contents = [file_hash(path) for path in sidecars]
        return hashed, md5(f"{value} {contents}".encode()).hexdigest()


class UnringOutputSpec(TraitedSpec):
    out_file = File(exists=True, desc="corrected image")
    phase_out_file = File(exists=True, desc="corrected phase, when phase_file was given")
    report_file = File(exists=True, desc="the page, when report_file was asked for")
    preview_file = File(exists=True, desc="the picture, when preview_file was asked for")
    out_sidecar = File(exists=True, desc="out_file's sidecar: in_file's metadata and what was done, unless no_metadata")
    out_bval = File(exists=True, desc="the copy of in_file's .bval beside out_file, where it has one")
    out_bvec = File(exists=True, desc="the copy of in_file's .bvec beside out_file, where it has one")


class Unring(CommandLine):
    """Removes Gibbs ringing with ``quorvel unring``, slice by slice or, for 3-D acquisitions, in 3-D.

    The settings left at ``auto`` (``mode``, ``pf``, ``pe_axis``) come from the BIDS sidecar beside
    ``in_file``, as on the command line; without one the image is taken as full Fourier. Where the image has
    no sidecar beside it (a file made by an earlier node), give them explicitly. The command runs with
    ``num_threads`` threads (1 unless the node's ``n_procs`` or ``nthreads`` says otherwise), which is what
    Nipype's MultiProc plugin reserves for the node.

    Examples
    --------
    >>> from quorvel_tools.interfaces import Unring
    >>> unring = Unring(in_file="sub-01_dwi.nii.gz", pf="6/8", pe_axis="j")  # doctest: +SKIP
    >>> unring.cmdline  # doctest: +SKIP
    'quorvel unring sub-01_dwi.nii.gz sub-01_dwi_unring.nii.gz --nthreads 1 --pe-axis j --pf 6/8'
    """

    _cmd = _command()
    input_spec = UnringInputSpec
    output_spec = UnringOutputSpec

    def __init__(self, **inputs):
        super().__init__(**inputs)
        if "num_threads" in inputs and "nthreads" not in inputs:
            self.inputs.nthreads = self.inputs.num_threads
        else:
            self.inputs.num_threads = self.inputs.nthreads
        self.inputs.on_trait_change(self._threads_changed, "nthreads")
        self.inputs.on_trait_change(self._threads_changed, "num_threads")

    def _threads_changed(self, name, new):
        setattr(self.inputs, "num_threads" if name == "nthreads" else "nthreads", new)

    def _run_interface(self, runtime, correct_return_codes=(0,)):
        runtime = super()._run_interface(runtime, correct_return_codes)
        if runtime.returncode not in correct_return_codes:
            # The command's own one-line message and exit status, rather than a complaint about missing outputs.
            self.raise_exception(runtime)
        return runtime

    def _optional_output(self, name):
        """The path of report_file or preview_file, or None when it is not asked for."""
        value = getattr(self.inputs, name)
        if not isdefined(value) or value is False:
            return None
        if value is True:
            _, stem, _ = split_filename(self.inputs.in_file)
            return os.path.abspath(f"{stem}_unring{OPTIONAL_OUTPUTS[name]}")
        return os.path.abspath(value)

    def _format_arg(self, name, spec, value):
        if name in OPTIONAL_OUTPUTS:
            value = self._optional_output(name)
            return None if value is None else spec.argstr % shlex.quote(value)
        if name in PATH_INPUTS:
            return spec.argstr % shlex.quote(str(value))
        if name == "acquired_matrix" and not isinstance(value, str):
            return spec.argstr % ",".join(map(str, value))
        if name == "pf" and not isinstance(value, str):
            return spec.argstr % f"{value:g}"
        return super()._format_arg(name, spec, value)

    def _list_outputs(self):
        outputs = super()._list_outputs()
        for name in OPTIONAL_OUTPUTS:
            path = self._optional_output(name)
            if path is not None:
                outputs[name] = path
        if not self.inputs.no_metadata:
            written = with_metadata(Inputs(Path(self.inputs.in_file)), Outputs(Path(outputs["out_file"])))
            outputs["out_sidecar"] = str(written.sidecar)
            for _, copy in written.copies:
                outputs["out" + copy.suffix.replace(".", "_")] = str(copy)
        return outputs
