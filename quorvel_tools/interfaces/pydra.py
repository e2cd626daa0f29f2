"""The Pydra task that runs quorvel unring: the Nipype interface's inputs and outputs, for Pydra workflows."""

import hashlib
import os
import shlex
import typing as ty
from pathlib import Path

try:
    import attr
    from pydra import ShellCommandTask
    from pydra.engine.specs import File, LazyField, ShellOutSpec, ShellSpec, SpecInfo
except ImportError as error:
    raise ImportError(
        "quorvel_tools.interfaces.UnringTask needs Pydra: pip install 'quorvel[pydra]' (or pip install 'pydra<1')"
    ) from error

from quorvel_tools.interfaces.fields import INPUTS, OPTIONAL_OUTPUTS, OUTPUTS, metadata_outputs, quorvel_executable
from quorvel_tools.io.files import NotRegularFile, not_regular
from quorvel_tools.io.inheritance import files_read_beside
from quorvel_tools.parameters import FRACTION_NAMES, FRACTIONS, MODES, OUTPUT_DTYPES, PHASE_UNITS


def _pf_text(pf):
    return pf if isinstance(pf, str) else format(pf, "g")


def _sizes_text(sizes):
    return sizes if isinstance(sizes, str) else ",".join(map(str, sizes))


def _formatter(flag, render):
    """The command-line words of an input's value, quoted: Pydra splits them as a shell would, and a path may
    hold spaces or quotes."""

    def format_value(field):
        if field is None or field is False:
            return ""
        return " ".join([*([flag] if flag else []), shlex.quote(render(field))])

    return format_value


def _field(name, kind, default=attr.NOTHING, flag=None, render=str, **metadata):
    how = {"argstr": flag} if kind is bool else {"formatter": _formatter(flag, render)}
    return name, attr.ib(type=kind, default=default, metadata={"help_string": INPUTS[name], **how, **metadata})


def _asked_output(name, flag):
    """An output written when its input is True (under the default name) or a path."""
    template = f"{{in_file}}_unring{OPTIONAL_OUTPUTS[name]}"
    return _field(name, ty.Union[Path, bool], False, flag, output_file_template=template)


class _RegularFileInputs(ShellSpec):
    """Inputs whose files are regular files before Pydra hashes them: it reads a file input whole to hash it, and
    reading a FIFO would wait for a writer that may never come. Their hash also covers the files the command reads
    beside them (sidecars, .bval, .bvec), so that editing one runs the task again instead of reusing its cache."""

    @property
    def hash(self):
        images = {}
        for name in ("in_file", "phase_file"):
            value = getattr(self, name)
            if value is attr.NOTHING or isinstance(value, LazyField):
                continue
            reason = not_regular(value)
            if reason is not None:
                raise NotRegularFile(f"quorvel unring: error: {name} {os.fspath(value)} {reason}")
            images[name] = value
        digest = super().hash
        if "in_file" not in images:
            return digest
        beside = files_read_beside([images["in_file"]], [images["phase_file"]] if "phase_file" in images else [])
        contents = [(os.fspath(path), _content_digest(path)) for path in beside]
        return hashlib.sha256(f"{digest} {contents}".encode()).hexdigest()


def _content_digest(path):
    """The SHA-256 of a regular file's content; None for an absent file or another kind."""
    if not os.path.isfile(path):
        return None
    try:
        with open(path, "rb") as handle:
            return hashlib.file_digest(handle, "sha256").hexdigest()
    except OSError:
        return None


UNRING_INPUTS = SpecInfo(
    name="UnringInputs",
    fields=[
        _field("in_file", File, position=1, mandatory=True),
        _field("out_file", Path, position=2, output_file_template="{in_file}_unring", keep_extension=True),
        _field("phase_file", File, flag="--phase"),
        _field(
            "phase_out_file",
            Path,
            flag="--phase-out",
            output_file_template="{phase_file}_unring",
            keep_extension=True,
            requires=["phase_file"],
        ),
        _field("phase_units", str, flag="--phase-units", allowed_values=list(PHASE_UNITS)),
        _field("mode", str, flag="--mode", allowed_values=list(MODES)),
        _field("axes", ty.Tuple[int, int], flag="--axes", render=_sizes_text),
        _field(
            "pf",
            ty.Union[str, float],
            flag="--pf",
            render=_pf_text,
            allowed_values=["auto", *FRACTION_NAMES, *FRACTIONS],
        ),
        _field("pe_axis", ty.Union[str, int], flag="--pe-axis"),
        _field("acquired_matrix", ty.Union[str, ty.List[int]], flag="--acquired-matrix", render=_sizes_text),
        _field("min_w", int, flag="--minW"),
        _field("max_w", int, flag="--maxW"),
        _field("nsh", int, flag="--nsh"),
        _field("dtype", str, flag="--dtype", allowed_values=list(OUTPUT_DTYPES)),
        # One thread unless asked, as for a Nipype node: a workflow runs several tasks at once.
        _field("nthreads", int, 1, flag="--nthreads"),
        _asked_output("report_file", "--report"),
        _asked_output("preview_file", "--preview"),
        _field("no_metadata", bool, False, flag="--no-metadata"),
        _field("force", bool, False, flag="--force"),
        _field("verbose", bool, False, flag="--verbose"),
    ],
    bases=(_RegularFileInputs,),
)


def _metadata_output(name):
    """An output that quorvel unring writes beside out_file unless no_metadata."""

    def written(inputs):
        if inputs.no_metadata:
            return attr.NOTHING
        return metadata_outputs(inputs.in_file, inputs.out_file).get(name, attr.NOTHING)

    return name, attr.ib(type=File, metadata={"help_string": OUTPUTS[name], "callable": written})


# The outputs besides those named by the inputs' templates, which Pydra adds itself.
UNRING_OUTPUTS = SpecInfo(
    name="UnringOutputs",
    fields=[_metadata_output(name) for name in ("out_sidecar", "out_bval", "out_bvec")],
    bases=(ShellOutSpec,),
)


class UnringTask(ShellCommandTask):
    """Removes Gibbs ringing with ``quorvel unring`` as a Pydra task.

    Its inputs and outputs are those of the Nipype interface ``quorvel_tools.interfaces.Unring``, but for
    ``num_threads``, which only Nipype's plugins read: ``nthreads`` (1 unless set) is the correction's threads.
    The settings left unset, or ``auto``, come from the BIDS sidecar beside ``in_file``, as on the command line.
    The outputs are written in the task's folder of the cache: ``out_file`` and, unless ``no_metadata``, its
    sidecar ``out_sidecar`` and the copies ``out_bval`` and ``out_bvec`` of in_file's gradients where it has them;
    ``phase_out_file``, ``report_file`` and ``preview_file`` when asked for.

    Examples
    --------
    >>> from quorvel_tools.interfaces import UnringTask
    >>> task = UnringTask(in_file="sub-01_dwi.nii.gz", pf="6/8", pe_axis="j")  # doctest: +SKIP
    >>> task()  # doctest: +SKIP
    """

    input_spec = UNRING_INPUTS
    output_spec = UNRING_OUTPUTS
    executable = [quorvel_executable(), "unring"]
