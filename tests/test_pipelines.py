"""quorvel unring in Pydra workflows and through Boutiques: the same results as the command, its options in step
with its parser."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import nibabel as nib
import numpy as np
import pydra
import pytest

from quorvel_tools.interfaces import Unring, UnringTask, boutiques
from quorvel_tools.interfaces.fields import METADATA_OUTPUTS, command_parser
from quorvel_tools.interfaces.pydra import UNRING_INPUTS

BIN = Path(sys.executable).parent

# What a Pydra task gives besides the files it made.
READ_OUTPUTS = ("return_code", "stdout", "stderr")

# The Nipype interface's inputs (and outputs) named for what Boutiques calls them, the command's own names.
BOUTIQUES_IDS = {
    "in_file": "input",
    "out_file": "output",
    "phase_file": "phase",
    "phase_out_file": "phase_out",
    "report_file": "html_report",
    "preview_file": "preview",
}


def assert_same_image(path, reference):
    image, expected = nib.load(path), nib.load(reference)
    assert image.get_data_dtype() == expected.get_data_dtype()
    np.testing.assert_array_equal(np.asarray(image.dataobj), np.asarray(expected.dataobj))


def write_phase(path, shape):
    data = np.random.default_rng(7).integers(-4096, 4096, shape).astype(np.int16)
    nib.save(nib.Nifti1Image(data, np.diag([2.0, 2.0, 2.5, 1.0])), path)
    return path


def bosh(*arguments, cwd=None):
    """bosh from this environment, with this environment's quorvel first on the PATH."""
    environment = {**os.environ, "PATH": f"{BIN}{os.pathsep}{os.environ['PATH']}"}
    return subprocess.run(
        [BIN / "bosh", *map(str, arguments)], capture_output=True, text=True, cwd=cwd, env=environment
    )


def run_pydra(folder, inputs):
    """Runs the task in a cache under folder; its outputs {name: path} that were made."""
    task = UnringTask(cache_dir=folder / "cache", **inputs)
    outputs = vars(task().output)
    return {name: Path(value) for name, value in outputs.items() if name not in READ_OUTPUTS and value}


def run_boutiques(folder, inputs):
    """Launches the shipped descriptor with the inputs under their Boutiques names, the outputs named as the
    Nipype interface's defaults in folder; the outputs {name: path} that were made."""
    stem = Path(inputs["in_file"]).name.removesuffix(".nii.gz")
    defaults = {"out_file": f"{stem}_unring.nii.gz", "report_file": f"{stem}_unring.html"}
    defaults |= {"preview_file": f"{stem}_unring.png"}
    if "phase_file" in inputs:
        defaults["phase_out_file"] = Path(inputs["phase_file"]).name.replace(".nii.gz", "_unring.nii.gz")
    # Boutiques writes only the outputs named in the invocation, and the command needs --phase-out with --phase.
    asked = {"out_file": True, **({"phase_out_file": True} if "phase_file" in inputs else {}), **inputs}
    invocation = {}
    for name, value in asked.items():
        if value is True and name in defaults:
            value = str(folder / defaults[name])
        elif isinstance(value, (tuple, list)):
            value = list(value) if name == "axes" else ",".join(map(str, value))
        elif name in ("pf", "pe_axis"):
            value = value if isinstance(value, str) else format(value, "g")
        invocation[BOUTIQUES_IDS.get(name, name)] = value
    (folder / "invocation.json").write_text(json.dumps(invocation))
    done = bosh(
        "exec", "launch", "--skip-data-collection", boutiques.descriptor_path("unring"), "invocation.json", cwd=folder
    )
    if done.returncode != 0:
        raise RuntimeError(f"exit status {done.returncode}\n{done.stdout}")
    # bosh lists the output files it found, each as "\t- PATH (ID, Required)" or "(ID, Optional)", then the missing.
    found = done.stdout.partition("Output files")[2].partition("Missing files")[0]
    return {name: Path(path) for path, name in re.findall(r"^\t- (.+) \((\w+), (?:Required|Optional)\)$", found, re.M)}


RUNNERS = {"pydra": run_pydra, "boutiques": run_boutiques}


@pytest.fixture(params=list(RUNNERS))
def runner(request):
    """Each way of running quorvel unring other than Nipype: a Pydra task, a Boutiques launch."""
    return RUNNERS[request.param]


# What quorvel unring writes beside OUT for the first series, which has gradients, and for the second, which has none.
WITH_GRADIENTS = {"out_sidecar", "out_bval", "out_bvec"}
WITHOUT_GRADIENTS = {"out_sidecar"}

# (series, inputs as the Nipype interface takes them, the command's options that mean the same, a phase image given;
# outputs made besides out_file)
OPTIONS = [
    pytest.param(0, {}, [], False, WITH_GRADIENTS, id="settings from the sidecar"),
    pytest.param(
        0,
        dict(pf=0.75, pe_axis=1, axes=(0, 1), acquired_matrix="none"),
        ["--pf", "6/8", "--pe-axis", "1", "--axes", "0,1", "--acquired-matrix", "none"],
        False,
        WITH_GRADIENTS,
        id="numbers for pf and pe_axis, acquired matrix none",
    ),
    pytest.param(
        1,
        dict(axes=(1, 2), mode="2d", pf="7/8", pe_axis="k-", dtype="float64"),
        ["--axes", "1,2", "--mode", "2d", "--pf", "7/8", "--pe-axis", "k-", "--dtype", "float64"],
        False,
        WITHOUT_GRADIENTS,
        id="sagittal, 7/8 along k, float64",
    ),
    pytest.param(
        1,
        dict(mode="3d", nsh=8, min_w=0, max_w=2, nthreads=2, acquired_matrix=[14, 12, 10]),
        ["--mode", "3d", "--nsh", "8", "--minW", "0", "--maxW", "2", "--acquired-matrix", "14,12,10"],
        False,
        WITHOUT_GRADIENTS,
        id="3d with search options",
    ),
    pytest.param(
        1,
        dict(phase_units="scanner", dtype="int16", verbose=True),
        ["--phase-units", "scanner", "--dtype", "int16"],
        True,
        {*WITHOUT_GRADIENTS, "phase_out_file"},
        id="phase in scanner units",
    ),
    pytest.param(
        0,
        dict(report_file=True, preview_file=True, force=True),
        [],
        False,
        {*WITH_GRADIENTS, "report_file", "preview_file"},
        id="report and preview",
    ),
    pytest.param(0, dict(no_metadata=True), ["--no-metadata"], False, set(), id="no metadata"),
]


@pytest.mark.parametrize(("series", "inputs", "options", "with_phase", "extra_outputs"), OPTIONS)
def test_inputs_act_as_the_command_s_options(
    tmp_path, unring_series, command_result, runner, series, inputs, options, with_phase, extra_outputs
):
    in_file = unring_series[series]
    work = tmp_path / "work"
    work.mkdir()
    if with_phase:
        phase = write_phase(in_file.with_name("sub-02_phase.nii.gz"), nib.load(in_file).shape)
        inputs = {**inputs, "phase_file": str(phase)}
        options = [*options, "--phase", phase, "--phase-out", tmp_path / "expected_phase.nii.gz"]

    made = runner(work, {"in_file": str(in_file), **inputs})

    expected = command_result(in_file, *options)
    assert set(made) == {"out_file", *extra_outputs}
    assert made["out_file"].name == in_file.name.replace("_dwi", "_dwi_unring")
    assert all(path.is_relative_to(work) and path.is_file() for path in made.values())
    assert_same_image(made["out_file"], expected)
    if with_phase:
        assert_same_image(made["phase_out_file"], tmp_path / "expected_phase.nii.gz")
    # The sidecar and the copies beside out_file, named as it is, hold what the command's hold.
    for name in extra_outputs & set(METADATA_OUTPUTS):
        suffix = METADATA_OUTPUTS[name]
        assert made[name].name == made["out_file"].name.replace(".nii.gz", suffix)
        assert made[name].read_bytes() == expected.with_name(expected.name.replace(".nii.gz", suffix)).read_bytes()
    assert not list(tmp_path.rglob("injected"))


def corrupt(path):
    path.write_bytes(b"not an image" * 40)


def fifo(path):
    path.unlink()
    os.mkfifo(path)


# (the inputs; what becomes of in_file; the one-line message, a pattern, and the command's exit status). A FIFO is
# refused before Pydra hashes it, which would wait for a writer.
ERRORS = [
    pytest.param(dict(min_w=4, max_w=3), None, "error: --minW 4 is larger than --maxW 3", 2, id="usage error"),
    pytest.param(
        dict(mode="3d", pf="6/8"), None, "error: --pf 6/8: mode 3d corrects full-Fourier data only", 2, id="3d with pf"
    ),
    pytest.param({}, corrupt, "error: cannot read IN ", 1, id="unreadable in_file"),
    pytest.param({}, fifo, "error: (IN|in_file) .*sub-01_dwi.nii.gz is a FIFO, not a regular file", 1, id="FIFO"),
]


@pytest.mark.parametrize(("inputs", "spoil", "message", "status"), ERRORS)
def test_command_errors_fail_the_run_with_the_message(tmp_path, unring_series, runner, inputs, spoil, message, status):
    in_file = unring_series[0]
    if spoil is not None:
        spoil(in_file)
    (tmp_path / "work").mkdir()
    with pytest.raises((RuntimeError, OSError)) as raised:
        runner(tmp_path / "work", {"in_file": str(in_file), **inputs})
    assert re.search(f"quorvel unring: {message}", str(raised.value))
    if runner is run_boutiques:
        assert str(raised.value).startswith(f"exit status {status}\n")
    assert not list(tmp_path.rglob("*_unring.nii.gz"))


@pytest.mark.parametrize("plugin", ["serial", "cf"])
def test_pydra_workflow_gives_the_command_s_results(tmp_path, unring_series, command_result, plugin):
    workflow = pydra.Workflow(name="preprocess", input_spec=["in_file"], cache_dir=tmp_path / "cache")
    workflow.split("in_file", in_file=[str(path) for path in unring_series])
    workflow.add(UnringTask(name="unring", in_file=workflow.lzin.in_file))
    workflow.set_output([("out_file", workflow.unring.lzout.out_file)])
    with pydra.Submitter(plugin=plugin) as submitter:
        submitter(workflow)

    results = workflow.result()
    assert len(results) == len(unring_series)
    for in_file, result in zip(unring_series, results):
        assert not result.errored
        assert Path(result.output.out_file).name == in_file.name.replace("_dwi", "_dwi_unring")
        assert_same_image(result.output.out_file, command_result(in_file))


def test_pydra_task_mirrors_the_nipype_interface():
    nipype_inputs = Unring.input_spec.class_traits()
    nipype_names = set(Unring.input_spec.class_trait_names()) - set(Unring.input_spec.__base__.class_trait_names())
    pydra_inputs = {name: field.metadata["help_string"] for name, field in UNRING_INPUTS.fields}
    # num_threads is the name that only Nipype's plugins read.
    assert set(pydra_inputs) == nipype_names - {"num_threads"}
    assert pydra_inputs == {name: nipype_inputs[name].desc for name in pydra_inputs}
    pydra_outputs = {name for name, *_ in UnringTask(in_file=__file__).output_spec.fields}
    assert pydra_outputs - {"return_code", "stdout", "stderr"} == set(Unring.output_spec.class_editable_traits())


def options_named(command_line):
    return set(re.findall(r"(?<!\S)--[A-Za-z][\w-]*", command_line))


# Every input set: each of the command's options must then appear on the command line.
EVERY_INPUT = dict(
    phase_out_file="phase_out.nii.gz",
    phase_units="scanner",
    mode="2d",
    axes=(0, 1),
    pf="6/8",
    pe_axis="j",
    acquired_matrix="none",
    min_w=1,
    max_w=3,
    nsh=20,
    dtype="float32",
    nthreads=1,
    report_file=True,
    preview_file=True,
    no_metadata=True,
    force=True,
    verbose=True,
)


def nipype_command_line(folder, inputs):
    return Unring(**inputs).cmdline


def pydra_command_line(folder, inputs):
    return UnringTask(**inputs).cmdline


def boutiques_command_line(folder, inputs):
    invocation = {BOUTIQUES_IDS.get(name, name): value for name, value in inputs.items()}
    invocation |= dict(output="out.nii.gz", html_report="report.html", preview="preview.png", axes=[0, 1])
    (folder / "invocation.json").write_text(json.dumps(invocation))
    done = bosh("exec", "simulate", "-i", folder / "invocation.json", boutiques.descriptor_path("unring"))
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@pytest.mark.parametrize(
    "command_line",
    [nipype_command_line, pydra_command_line, boutiques_command_line],
    ids=["nipype", "pydra", "boutiques"],
)
def test_every_option_of_the_command_is_an_input(tmp_path, unring_series, command_line):
    unring = command_parser("unring")
    # --help and --version print and exit; every other option is something a run is given.
    options = {action.option_strings[0] for action in unring._actions if action.option_strings} - {"-h", "--version"}
    inputs = {**EVERY_INPUT, "in_file": str(unring_series[0]), "phase_file": str(unring_series[0])}
    assert options_named(command_line(tmp_path, inputs)) == options


@pytest.mark.parametrize("command", boutiques.COMMANDS)
def test_shipped_descriptors_are_the_parser_s_and_valid(command):
    shipped = boutiques.descriptor_path(command)
    assert json.loads(shipped.read_text()) == boutiques.descriptor(command)
    done = bosh("validate", shipped)
    assert done.returncode == 0 and done.stdout.strip() == "OK", done.stdout + done.stderr


# (an argument added to quorvel unring's parser; the start of the generator's refusal)
UNDESCRIBED = [
    pytest.param(
        dict(flag="--mask", type=Path), "['--mask']: name it among the paths", id="path neither read nor written"
    ),
    pytest.param(
        dict(flag="--scale", type=float),
        "['--scale']: no Boutiques type for values of <class 'float'>",
        id="value type without a Boutiques type",
    ),
]


@pytest.mark.parametrize(("argument", "message"), UNDESCRIBED)
def test_descriptor_refuses_arguments_it_cannot_describe(monkeypatch, argument, message):
    parser = command_parser("unring")
    parser.add_argument(argument["flag"], type=argument["type"])
    monkeypatch.setattr(boutiques, "command_parser", lambda command: parser)
    with pytest.raises(ValueError, match=re.escape(message)):
        boutiques.descriptor("unring")


def test_bosh_launch_of_quorvel_bids_gives_the_command_s_derivatives(tmp_path, bids_dataset):
    # The fixture is not valid BIDS on purpose (sub-03's image is corrupt), so both runs leave the validator out.
    arguments = dict(
        bids_dir=str(bids_dataset), analysis_level="participant", participant_label=["02"], skip_bids_validation=True
    )
    (tmp_path / "invocation.json").write_text(json.dumps({**arguments, "out_dir": str(tmp_path / "launched")}))
    launched = bosh(
        "exec", "launch", "--skip-data-collection", boutiques.descriptor_path("bids"), "invocation.json", cwd=tmp_path
    )
    command = [BIN / "quorvel", "bids", bids_dataset, tmp_path / "direct", "participant", "--participant-label", "02"]
    command.append("--skip-bids-validation")
    direct = subprocess.run(command, capture_output=True, text=True)

    assert launched.returncode == direct.returncode == 0, launched.stdout + direct.stderr
    made = sorted(path.relative_to(tmp_path / "launched") for path in (tmp_path / "launched").rglob("*.nii.gz"))
    assert made == sorted(path.relative_to(tmp_path / "direct") for path in (tmp_path / "direct").rglob("*.nii.gz"))
    assert len(made) == 2
    for path in made:
        assert_same_image(tmp_path / "launched" / path, tmp_path / "direct" / path)
