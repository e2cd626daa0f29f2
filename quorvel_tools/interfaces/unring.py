"""The Nipype interface to quorvel unring."""

import os
import shlex
from hashlib import md5

try:
    from nipype.interfaces.base import CommandLine, CommandLineInputSpec, File, TraitedSpec, isdefined, traits
    from nipype.utils.filemanip import split_filename
except ImportError as error:
    raise ImportError(
        "quorvel_tools.interfaces.Unring needs Nipype: pip install 'quorvel[nipype]' (or pip install nipype)"
    ) from error

from quorvel_tools.interfaces.fields import INPUTS, OPTIONAL_OUTPUTS, OUTPUTS, metadata_outputs, quorvel_command_line
from quorvel_tools.io.inheritance import files_read_beside
from quorvel_tools.io.names import mif_stem
from quorvel_tools.parameters import FRACTION_NAMES, FRACTIONS, MODES, OUTPUT_DTYPES, PARAMETER_LIMIT, PHASE_UNITS

# Inputs that are paths, quoted for the shell that Nipype runs the command line in (Nipype before 1.11 does not
# quote them itself).
PATH_INPUTS = ("in_file", "out_file", "phase_file", "phase_out_file")

# The outputs named after an input by default.
NAME_SOURCES = {"out_file": "in_file", "phase_out_file": "phase_file"}


class UnringInputSpec(CommandLineInputSpec):
    in_file = File(exists=True, mandatory=True, argstr="%s", position=0, desc=INPUTS["in_file"])
    out_file = File(
        argstr="%s",
        position=1,
        name_source=["in_file"],
        name_template="%s_unring",
        keep_extension=True,
        desc=INPUTS["out_file"],
    )
    phase_file = File(exists=True, argstr="--phase %s", desc=INPUTS["phase_file"])
    phase_out_file = File(
        argstr="--phase-out %s",
        name_source=["phase_file"],
        name_template="%s_unring",
        keep_extension=True,
        requires=["phase_file"],
        desc=INPUTS["phase_out_file"],
    )
    phase_units = traits.Enum(*PHASE_UNITS, argstr="--phase-units %s", desc=INPUTS["phase_units"])
    mode = traits.Enum(*MODES, argstr="--mode %s", desc=INPUTS["mode"])
    axes = traits.Tuple(traits.Range(low=0), traits.Range(low=0), argstr="--axes %d,%d", desc=INPUTS["axes"])
    pf = traits.Enum("auto", *FRACTION_NAMES, *FRACTIONS, argstr="--pf %s", desc=INPUTS["pf"])
    pe_axis = traits.Either(
        traits.Enum("auto", "i", "j", "k", "i-", "j-", "k-"),
        traits.Range(low=0),
        argstr="--pe-axis %s",
        desc=INPUTS["pe_axis"],
    )
    acquired_matrix = traits.Either(
        traits.Enum("auto", "none"),
        traits.List(traits.Range(low=1), minlen=2, maxlen=3),
        argstr="--acquired-matrix %s",
        desc=INPUTS["acquired_matrix"],
    )
    min_w = traits.Range(low=0, high=PARAMETER_LIMIT, argstr="--minW %d", desc=INPUTS["min_w"])
    max_w = traits.Range(low=0, high=PARAMETER_LIMIT, argstr="--maxW %d", desc=INPUTS["max_w"])
    nsh = traits.Range(low=1, high=PARAMETER_LIMIT, argstr="--nsh %d", desc=INPUTS["nsh"])
    dtype = traits.Enum(*OUTPUT_DTYPES, argstr="--dtype %s", desc=INPUTS["dtype"])
    # One setting under two names: the command's, and the one Nipype's plugins read to reserve processors.
    # The worker count never changes the results, so neither is hashed.
    nthreads = traits.Range(
        low=1, value=1, usedefault=True, argstr="--nthreads %d", nohash=True, desc=INPUTS["nthreads"]
    )
    num_threads = traits.Range(
        low=1, value=1, usedefault=True, nohash=True, desc="the same as nthreads; a node's n_procs sets it"
    )
    report_file = traits.Either(traits.Bool, File(), argstr="--report %s", hash_files=False, desc=INPUTS["report_file"])
    preview_file = traits.Either(
        traits.Bool, File(), argstr="--preview %s", hash_files=False, desc=INPUTS["preview_file"]
    )
    no_metadata = traits.Bool(argstr="--no-metadata", desc=INPUTS["no_metadata"])
    force = traits.Bool(argstr="--force", nohash=True, desc=INPUTS["force"])
    verbose = traits.Bool(argstr="--verbose", nohash=True, desc=INPUTS["verbose"])

    def get_hashval(self, hash_method=None):
        """The inputs' hash, including the files the command reads beside them: the sidecars of in_file and
        phase_file, and the .bval and .bvec it copies beside out_file.

        A node one of whose files was edited, added or removed since it ran must run again rather than reuse its
        cached outputs.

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
        phases = [self.phase_file] if isdefined(self.phase_file) else []
        read = [str(path) for path in files_read_beside(images, phases)]

        def file_hash(path, with_path=False):
            # An absent sidecar counts as such, not by its path: Nipype's hashes leave paths out.
            return self._get_sorteddict(path, with_path, hash_method) if os.path.isfile(path) else None

        hashed.append(("files read beside the inputs", [file_hash(path, with_path=True) for path in read]))
        contents = [file_hash(path) for path in read]
        return hashed, md5(f"{value} {contents}".encode()).hexdigest()


class UnringOutputSpec(TraitedSpec):
    out_file = File(exists=True, desc=OUTPUTS["out_file"])
    phase_out_file = File(exists=True, desc=OUTPUTS["phase_out_file"])
    report_file = File(exists=True, desc=OUTPUTS["report_file"])
    preview_file = File(exists=True, desc=OUTPUTS["preview_file"])
    out_sidecar = File(exists=True, desc=OUTPUTS["out_sidecar"])
    out_bval = File(exists=True, desc=OUTPUTS["out_bval"])
    out_bvec = File(exists=True, desc=OUTPUTS["out_bvec"])


class Unring(CommandLine):
    """Removes Gibbs ringing with ``quorvel unring``, slice by slice or, for 3-D acquisitions, in 3-D.

    The settings left at ``auto`` (``mode``, ``pf``, ``pe_axis``) come from ``in_file``'s metadata, as on the
    command line: inside a BIDS dataset every sidecar that applies by inheritance, elsewhere the sidecar beside it,
    or an MRtrix image's header; without any the image is taken as full Fourier. Where the image has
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

    _cmd = quorvel_command_line("unring")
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

    def _filename_from_source(self, name, chain=None):
        # Nipype takes only .nii.gz as a two-part suffix: .mif.gz is kept whole here.
        source = getattr(self.inputs, NAME_SOURCES[name]) if name in NAME_SOURCES else None
        if isdefined(source) and not isdefined(getattr(self.inputs, name)) and str(source).endswith(".mif.gz"):
            return f"{mif_stem(os.path.basename(source))}_unring.mif.gz"
        return super()._filename_from_source(name, chain)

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
            written = metadata_outputs(self.inputs.in_file, outputs["out_file"])
            outputs |= {name: str(path) for name, path in written.items()}
        return outputs
