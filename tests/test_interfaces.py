"""The Nipype interface: nodes of real workflows give what quorvel unring gives on the same files."""

import json
import re
import subprocess
import sys
from pathlib import Path

import nibabel as nib
import nipype.pipeline.engine as pe
import numpy as np
import pytest
from nipype.interfaces import utility as niu
from nipype.utils.filemanip import loadcrash

from quorvel_tools.interfaces import Unring, UnringTask
from quorvel_tools.io.mrtrix import MrtrixVolumes

QUORVEL = Path(sys.executable).with_name("quorvel")

# Shell characters and a space in a folder name: the paths reach the command whole, and nothing runs.
AWKWARD_FOLDER = "my scans; touch injected $(touch injected)"


def write_image(path, shape=(16, 12, 4, 2), seed=5, sidecar=None, dtype=np.float32, values=(0.0, 100.0)):
    path.parent.mkdir(parents=True, exist_ok=True)
    data = np.random.default_rng(seed).uniform(*values, shape)
    nib.save(nib.Nifti1Image(data.astype(dtype), np.diag([2.0, 2.0, 2.5, 1.0])), path)
    if sidecar is not None:
        path.with_name(path.name.removesuffix(".nii.gz") + ".json").write_text(json.dumps(sidecar))
    return path


def quorvel_unring(*arguments):
    done = subprocess.run([QUORVEL, "unring", *map(str, arguments)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


def assert_same_image(path, reference):
    image, expected = nib.load(path), nib.load(reference)
    assert image.get_data_dtype() == expected.get_data_dtype()
    np.testing.assert_array_equal(np.asarray(image.dataobj), np.asarray(expected.dataobj))


def unring_workflow(base_dir, in_files, **inputs):
    """An input node iterating over in_files, feeding an Unring node."""
    workflow = pe.Workflow(name="preprocess", base_dir=str(base_dir))
    workflow.config["execution"]["crashdump_dir"] = str(base_dir)
    source = pe.Node(niu.IdentityInterface(fields=["in_file"]), name="inputnode")
    source.iterables = ("in_file", [str(path) for path in in_files])
    unring = pe.Node(Unring(**inputs), name="unring", n_procs=1)
    workflow.connect(source, "in_file", unring, "in_file")
    return workflow


def unring_results(graph):
    """{in_file: outputs} of the graph's Unring nodes."""
    return {node.inputs.in_file: node.result.outputs for node in graph.nodes() if node.name == "unring"}


@pytest.fixture
def series(tmp_path):
    """Two series: one 6/8 partial Fourier along j as its sidecar says, one without a sidecar."""
    partial = write_image(
        tmp_path / "data/sub-01_dwi.nii.gz", sidecar={"PartialFourier": 0.75, "PhaseEncodingDirection": "j"}
    )
    return partial, write_image(tmp_path / "data/sub-02_dwi.nii.gz", shape=(12, 14, 3), seed=6)


@pytest.mark.parametrize("plugin", ["Linear", "MultiProc"])
def test_workflow_gives_the_command_s_results(tmp_path, series, plugin):
    graph = unring_workflow(tmp_path / "work", series).run(plugin=plugin, plugin_args={"n_procs": 2})
    results = unring_results(graph)
    assert sorted(results) == sorted(map(str, series))
    for in_file in series:
        outputs = results[str(in_file)]
        expected = tmp_path / f"{in_file.name.removesuffix('.nii.gz')}_expected.nii.gz"
        quorvel_unring(in_file, expected)
        assert Path(outputs.out_file).name == in_file.name.replace("_dwi", "_dwi_unring")
        assert Path(outputs.out_file).is_relative_to(tmp_path / "work")
        assert_same_image(outputs.out_file, expected)


@pytest.mark.parametrize("top_level", [False, True], ids=["sidecar beside", "top-level sidecar of a dataset"])
@pytest.mark.parametrize("mapped", [False, True], ids=["Node", "MapNode over in_file"])
def test_edited_sidecar_runs_the_node_again(tmp_path, series, mapped, top_level):
    in_file = series[0]
    sidecar_path = in_file.with_name("sub-01_dwi.json")
    if top_level:
        (in_file.parent / "dataset_description.json").write_text(json.dumps({"Name": "d", "BIDSVersion": "1.9.0"}))
        sidecar_path = sidecar_path.rename(in_file.parent / "dwi.json")

    def out_file():
        """Runs the node as a pipeline run again would: a new node in the same folder."""
        if mapped:
            node = pe.MapNode(Unring(), iterfield=["in_file"], name="unring", base_dir=str(tmp_path / "work"))
            node.inputs.in_file = [str(in_file)]
            return node.run().outputs.out_file[0]
        node = pe.Node(Unring(in_file=str(in_file)), name="unring", base_dir=str(tmp_path / "work"))
        return node.run().outputs.out_file

    first = nib.load(out_file()).get_fdata()
    sidecar = {"PartialFourier": 0.875, "PhaseEncodingDirection": "i"}
    sidecar_path.write_text(json.dumps(sidecar))
    again = out_file()
    quorvel_unring(in_file, tmp_path / "expected.nii.gz")
    assert_same_image(again, tmp_path / "expected.nii.gz")
    assert not np.array_equal(first, nib.load(again).get_fdata())


HASHES = {
    "nipype": lambda in_file, phase: Unring(in_file=str(in_file), phase_file=str(phase)).inputs.get_hashval()[1],
    "pydra": lambda in_file, phase: UnringTask(in_file=in_file, phase_file=phase).inputs.hash,
}


@pytest.mark.parametrize("edited", ["phase_file's sidecar", "in_file's .bval", "a .bvec added"])
@pytest.mark.parametrize("cache", HASHES)
def test_files_read_beside_the_inputs_are_in_the_cache_s_hash(tmp_path, series, cache, edited):
    in_file = series[0]
    phase = write_image(tmp_path / "data/sub-01_phase.nii.gz", sidecar={"Units": "rad"}, values=(-3.0, 3.0))
    in_file.with_name("sub-01_dwi.bval").write_text("0 1000\n")
    hashed = HASHES[cache]
    before = hashed(in_file, phase)

    changed = {
        "phase_file's sidecar": tmp_path / "data/sub-01_phase.json",
        "in_file's .bval": in_file.with_name("sub-01_dwi.bval"),
        "a .bvec added": in_file.with_name("sub-01_dwi.bvec"),
    }[edited]
    changed.write_text((changed.read_text() if changed.exists() else "0 1\n0 0\n0 0") + "\n")

    assert hashed(in_file, phase) != before


@pytest.mark.parametrize("sidecar", ["dwi.json", "sub-01/sub-01_dwi.json"], ids=["top-level", "subject-level"])
def test_inherited_metadata_gives_every_entry_point_the_same_output(tmp_path, sidecar):
    root = tmp_path / "bids"
    image = write_image(root / "sub-01/dwi/sub-01_dwi.nii.gz")
    (root / "dataset_description.json").write_text(json.dumps({"Name": "d", "BIDSVersion": "1.9.0"}))
    (root / sidecar).write_text(json.dumps({"PartialFourier": 0.75, "PhaseEncodingDirection": "j"}))
    (root / "dwi.bval").write_text("0 1000\n")
    done = subprocess.run([QUORVEL, "bids", root, tmp_path / "out", "participant"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    from_bids = tmp_path / "out/sub-01/dwi/sub-01_desc-unring_dwi.nii.gz"

    done = subprocess.run([QUORVEL, "unring", image, tmp_path / "unring.nii.gz"], capture_output=True, text=True)
    # The notice names the sidecar the settings came from.
    assert done.returncode == 0 and "partial Fourier 6/8" in done.stderr, done.stderr
    assert f"in {root / sidecar})" in done.stderr, done.stderr
    # The inherited gradients travel with the output, as quorvel bids copies them.
    assert (tmp_path / "unring.bval").read_text() == (tmp_path / "out/sub-01/dwi/sub-01_dwi.bval").read_text()
    node = pe.Node(Unring(in_file=str(image)), name="unring", base_dir=str(tmp_path / "work"))

    assert_same_image(tmp_path / "unring.nii.gz", from_bids)
    assert_same_image(node.run().outputs.out_file, from_bids)
    quorvel_unring(image, tmp_path / "full.nii.gz", "--pf", "1")
    assert not np.array_equal(nib.load(tmp_path / "full.nii.gz").get_fdata(), nib.load(from_bids).get_fdata())


# (the interface's inputs; the command's options that mean the same; a phase image given; outputs made)
OPTIONS = [
    pytest.param(
        dict(pf=0.75, pe_axis=1, acquired_matrix="none"), ["--pf", "6/8", "--pe-axis", "1", "--acquired-matrix", "none"],
        False, {}, id="pf and pe_axis as numbers, acquired matrix none"
    ),
    pytest.param(
        dict(axes=(1, 2), mode="2d", pf="7/8", pe_axis="k-", dtype="float64"),
        ["--axes", "1,2", "--mode", "2d", "--pf", "7/8", "--pe-axis", "k-", "--dtype", "float64"],
        False,
        {},
        id="sagittal, 7/8 along k, float64",
    ),
    pytest.param(
        dict(mode="3d", nsh=8, min_w=0, max_w=2, nthreads=2, acquired_matrix=[14, 12, 10]),
        ["--mode", "3d", "--nsh", "8", "--minW", "0", "--maxW", "2", "--acquired-matrix", "14,12,10"],
        False,
        {},
        id="3d with search options",
    ),
    pytest.param(
        dict(phase_units="scanner", dtype="int16"),
        ["--phase-units", "scanner", "--dtype", "int16"],
        True,
        {"phase_out_file": "sub-01_phase_unring.nii.gz"},
        id="phase in scanner units",
    ),
    pytest.param(
        dict(report_file=True, preview_file="middle slice; touch injected.png"),
        [],
        False,
        {"report_file": "sub-01_dwi_unring.html", "preview_file": "middle slice; touch injected.png"},
        id="report and preview",
    ),
]


@pytest.mark.parametrize(("inputs", "options", "with_phase", "extra_outputs"), OPTIONS)
def test_inputs_act_as_the_command_s_options(tmp_path, monkeypatch, inputs, options, with_phase, extra_outputs):
    folder = tmp_path / AWKWARD_FOLDER
    in_file = write_image(folder / "sub-01_dwi.nii.gz", shape=(14, 12, 10, 2))
    expected = [tmp_path / "expected.nii.gz"]
    if with_phase:
        phase = write_image(folder / "sub-01_phase.nii.gz", (14, 12, 10, 2), dtype=np.int16, values=(-4096, 4095))
        inputs = {**inputs, "phase_file": str(phase)}
        expected.append(tmp_path / "expected_phase.nii.gz")
        options = [*options, "--phase", phase, "--phase-out", expected[1]]
    work = tmp_path / "node"
    work.mkdir()
    monkeypatch.chdir(work)

    outputs = Unring(in_file=str(in_file), **inputs).run().outputs.get()

    quorvel_unring(in_file, expected[0], *options)
    made = {name: Path(path) for name, path in outputs.items() if isinstance(path, str)}
    named = {"out_file": "sub-01_dwi_unring.nii.gz", "out_sidecar": "sub-01_dwi_unring.json", **extra_outputs}
    assert {name: path.name for name, path in made.items()} == named
    assert all(path.parent == work and path.is_file() for path in made.values())
    for name, reference in zip(("out_file", "phase_out_file"), expected):
        assert_same_image(made[name], reference)
    assert not list(tmp_path.rglob("injected"))


# (the node's inputs, or a broken in_file; the command's one-line message that the crash report carries)
ERRORS = [
    pytest.param(dict(min_w=4, max_w=3), None, "error: --minW 4 is larger than --maxW 3", id="usage error"),
    pytest.param(
        dict(mode="3d", pf="6/8"), None, "error: --pf 6/8: mode 3d corrects full-Fourier data only", id="3d with pf"
    ),
    pytest.param({}, b"not an image" * 40, "error: cannot read IN ", id="unreadable in_file"),
]


@pytest.mark.parametrize(("inputs", "content", "message"), ERRORS)
def test_command_errors_fail_the_node_with_the_message(tmp_path, inputs, content, message):
    in_file = write_image(tmp_path / "data/sub-01_dwi.nii.gz")
    if content is not None:
        in_file.write_bytes(content)
    line = f"quorvel unring: {message}"
    with pytest.raises(RuntimeError, match=re.escape(line)):
        unring_workflow(tmp_path / "work", [in_file], **inputs).run()
    (crash,) = (tmp_path / "work").glob("crash-*.pklz")
    report = "".join(loadcrash(str(crash))["traceback"])
    assert line in report and f"Return code: {1 if content else 2}" in report
    assert not list((tmp_path / "work").rglob("*_unring.nii.gz"))


# (the interface's inputs, the node's arguments, then node.inputs set afterwards; the threads the command gets,
# which the node reserves too)
THREADS = [
    pytest.param({}, {}, {}, 1, id="default"),
    pytest.param({"nthreads": 3}, {}, {}, 3, id="nthreads"),
    pytest.param({"num_threads": 2}, {}, {}, 2, id="num_threads"),
    pytest.param({}, {"n_procs": 4}, {}, 4, id="node n_procs"),
    pytest.param({"nthreads": 3}, {"n_procs": 2}, {}, 2, id="node n_procs over nthreads"),
    pytest.param({}, {}, {"nthreads": 2}, 2, id="nthreads set on the node"),
]


@pytest.mark.parametrize(("interface_inputs", "node_arguments", "later", "threads"), THREADS)
def test_threads_are_what_the_node_reserves(interface_inputs, node_arguments, later, threads):
    node = pe.Node(Unring(in_file=__file__, **interface_inputs), name="unring", **node_arguments)
    for name, value in later.items():
        setattr(node.inputs, name, value)
    assert f"--nthreads {threads} " in node.interface.cmdline + " "
    assert node.n_procs == threads


@pytest.mark.parametrize("name, option", [("mode", "--mode"), ("phase_units", "--phase-units")])
def test_choices_are_the_command_s(name, option):
    shown = subprocess.run([QUORVEL, "unring", "--help"], capture_output=True, text=True, check=True).stdout
    choices = re.search(re.escape(option) + r" \{([^}]*)\}", shown).group(1).split(",")
    assert list(Unring.input_spec().trait(name).trait_type.values) == choices


# (the framework left out; the interface that needs it, and its message; the interface that imports all the same)
WITHOUT = [
    pytest.param(
        "nipype",
        "Unring",
        "quorvel_tools.interfaces.Unring needs Nipype: pip install 'quorvel[nipype]' (or pip install nipype)",
        "UnringTask",
        id="without Nipype",
    ),
    pytest.param(
        "pydra",
        "UnringTask",
        "quorvel_tools.interfaces.UnringTask needs Pydra: pip install 'quorvel[pydra]' (or pip install 'pydra<1')",
        "Unring",
        id="without Pydra",
    ),
]


@pytest.mark.parametrize(("absent", "needing", "message", "other"), WITHOUT)
def test_without_a_framework_its_import_says_what_to_install(absent, needing, message, other):
    script = (
        f"import sys; sys.modules[{absent!r}] = None; from quorvel_tools.interfaces import {other}; "
        f"from quorvel_tools.interfaces import {needing}"
    )
    done = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == f"ImportError: {message}"



@pytest.mark.parametrize("suffix", [".mif", ".mif.gz"])
def test_mrtrix_images_keep_their_format_through_the_node(tmp_path, monkeypatch, suffix):
    source = tmp_path / f"sub-01_dwi{suffix}"
    quorvel_unring(write_image(tmp_path / "nifti" / "sub-01_dwi.nii.gz"), source, "--pf", "1")
    expected = tmp_path / f"expected{suffix}"
    quorvel_unring(source, expected, "--pf", "1")
    monkeypatch.chdir(tmp_path)

    outputs = Unring(in_file=str(source), pf="1").run().outputs

    assert Path(outputs.out_file).name == f"sub-01_dwi_unring{suffix}"
    made, reference = (list(MrtrixVolumes(Path(path), "OUT").iter_volumes()) for path in (outputs.out_file, expected))
    np.testing.assert_array_equal(np.stack(made), np.stack(reference))
