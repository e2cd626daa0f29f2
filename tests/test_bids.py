import contextlib
import csv
import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import nibabel as nib
import numpy as np
import pytest

from quorvel_tools import __version__
from quorvel_tools.bids import app, local
from quorvel_tools.bids.local import PoolShape, pool_shape
from quorvel_tools.bids.series import input_state
from quorvel_tools.cli import main
from quorvel_tools.errors import Failure

# Each corrected series of the fixture: its output, the options that make quorvel unring correct it alike, the
# metadata its sidecar carries (inheritance applied), and the .bval its output gets.
SERIES = {
    "sub-01/dwi/sub-01_dwi.nii.gz": (
        "sub-01/dwi/sub-01_desc-unring_dwi",
        ["--pf", "1", "--axes", "1,2"],
        {"EchoTime": 0.07, "PartialFourier": 1, "PhaseEncodingDirection": "j", "SliceEncodingDirection": "i"},
        "0 700 700\n",
    ),
    "sub-02/ses-1/dwi/sub-02_ses-1_dwi.nii.gz": (
        "sub-02/ses-1/dwi/sub-02_ses-1_desc-unring_dwi",
        ["--pf", "1", "--axes", "0,1"],
        {"EchoTime": 0.08, "PartialFourier": 1, "PhaseEncodingDirection": "j", "TotalReadoutTime": 0.05},
        "0 1000 1000\n",
    ),
    "sub-02/ses-2/dwi/sub-02_ses-2_acq-pf_dwi.nii.gz": (
        "sub-02/ses-2/dwi/sub-02_ses-2_acq-pf_desc-unring_dwi",
        ["--pf", "6/8", "--pe-axis", "0", "--axes", "0,1"],
        {"EchoTime": 0.08, "PartialFourier": 0.75, "PhaseEncodingDirection": "i", "TotalReadoutTime": 0.05},
        "0 1000 1000\n",
    ),
}
CORRUPT = "sub-03/dwi/sub-03_dwi.nii.gz"


def run(capfd, *arguments):
    code = main([str(argument) for argument in arguments])
    out, err = capfd.readouterr()
    return code, out, err


def snapshot(folder):
    """Every file under folder, with what changes when it is rewritten."""
    return {
        path.relative_to(folder).as_posix(): (path.stat().st_ino, path.stat().st_mtime_ns)
        for path in sorted(folder.rglob("*"))
        if path.is_file()
    }


def temporary_files(*folders):
    return [path for folder in folders for path in folder.rglob(".*") if path.name != ".bidsignore"]


def read_log(out_dir):
    (log,) = (out_dir / "logs").glob("*.tsv")
    with log.open(newline="") as handle:
        return {row["file"]: row for row in csv.DictReader(handle, delimiter="\t")}


def read_run_record(out_dir):
    (record,) = (out_dir / "logs").glob("*.json")
    return json.loads(record.read_text())


def report_page(out_dir, subject):
    return (out_dir / f"docs/reports/sub-{subject}.html").read_text()


@pytest.mark.parametrize("engine", ["local", "dask"])
def test_engines_write_the_derivatives_of_quorvel_unring(tmp_path, capfd, monkeypatch, request, bids_dataset, engine):
    # IntendedFor names raw files, by paths the derivative dataset does not have: left out of its sidecars.
    sidecar = bids_dataset / "sub-01/dwi/sub-01_dwi.json"
    sidecar.write_text(json.dumps({**json.loads(sidecar.read_text()), "IntendedFor": ["bids::sub-01/anat/x.nii"]}))
    monkeypatch.setenv("QUORVEL_CONTAINER", "quorvel:test")
    before = snapshot(bids_dataset)
    out_dir = tmp_path / "derivatives"
    extra = ["--dask-scheduler", request.getfixturevalue("dask_scheduler")] if engine == "dask" else []
    code, out, err = run(capfd, "bids", bids_dataset, out_dir, "participant", "--verbose", *extra)

    assert (code, out) == (1, "")
    failures = [line for line in err.splitlines() if line.startswith("quorvel bids: failed")]
    assert len(failures) == 1 and failures[0].startswith(f"quorvel bids: failed {CORRUPT}: cannot read IN"), err
    assert "3 done, 0 skipped, 1 failed" in err.splitlines()[-1]
    assert all(f"done {name}" in err for name in SERIES)

    for name, (stem, options, metadata, bval) in SERIES.items():
        reference = tmp_path / "reference.nii.gz"
        assert main(["unring", str(bids_dataset / name), str(reference), "--force", *options]) == 0
        capfd.readouterr()
        corrected = np.asarray(nib.load(out_dir / f"{stem}.nii.gz").dataobj)
        np.testing.assert_array_equal(corrected, np.asarray(nib.load(reference).dataobj), err_msg=name)

        sidecar = json.loads((out_dir / f"{stem}.json").read_text())
        record = sidecar.pop("QuorvelUnring")
        assert sidecar == {
            "SkullStripped": False,
            **metadata,
            "Description": "Gibbs ringing removed by quorvel (local subvoxel shifts)",
            "Sources": [f"bids:raw:{name}"],
        }
        assert record["Version"] == __version__
        assert record["Input"]["Size"] == (bids_dataset / name).stat().st_size
        fraction = 0.75 if "6/8" in options else 1.0
        assert record["Settings"] == {
            "Mode": "2d",
            "SampledFraction": fraction,
            "PartiallySampledAxis": 0 if fraction < 1 else None,
            "InPlaneAxes": [int(axis) for axis in options[options.index("--axes") + 1].split(",")],
            "minW": 1,
            "maxW": 3,
            "nsh": 20,
            "OutputDataType": None,
            "AcquiredMatrix": "auto",
        }
        grid = record["AcquiredGrid"]
        assert grid["VoxelAxes"] == record["Settings"]["InPlaneAxes"]
        assert grid["AcquiredMatrix"] == grid["StoredMatrix"]
        # Named as the input is, so that it applies to the derivative by inheritance.
        assert (out_dir / name.replace(".nii.gz", ".bval")).read_text() == bval

    description = json.loads((out_dir / "dataset_description.json").read_text())
    assert description["DatasetType"] == "derivative"
    (generated_by,) = description["GeneratedBy"]
    assert generated_by["Name"] == "quorvel" and generated_by["Version"] == __version__
    assert generated_by["Container"] == {"Type": "docker", "Tag": "quorvel:test"}
    assert generated_by["Description"].endswith(f"{out_dir} participant --verbose {' '.join(extra)}".strip())
    record = read_run_record(out_dir)
    assert record["CommandLine"] == generated_by["Description"].split(": ", 1)[1]
    assert (record["Version"], record["Container"]) == (__version__, generated_by["Container"])
    assert record["Series"] == {"done": 3, "skipped": 0, "failed": 1, "interrupted": 0, "not run": 0}
    assert record["Execution"]["Engine"] == engine and record["Request"]["nsh"] == 20
    methods = (out_dir / "logs" / record["Methods"]).read_text()
    assert "from 3 image series (dwi) with quorvel bids, version" in methods and "6/8 partial Fourier" in methods
    assert methods.count("Reference:") == 1 and f"Reference: quorvel (version {__version__})" in methods
    assert description["SourceDatasets"] == [{"URL": bids_dataset.resolve().as_uri()}]
    assert description["DatasetLinks"] == {"raw": bids_dataset.resolve().as_uri()}
    log = read_log(out_dir)
    assert {name: row["status"] for name, row in log.items()} == {**dict.fromkeys(SERIES, "done"), CORRUPT: "failed"}
    assert log[CORRUPT]["message"].startswith("cannot read IN")
    assert not [path for path in (out_dir / "sub-03").rglob("*") if path.is_file()]
    # A page per subject: a section per corrected series, and the failure linked to its message.
    pages = {subject: report_page(out_dir, subject) for subject in ("01", "02", "03")}
    for name, (stem, *_) in SERIES.items():
        assert f'<section class="series" id="{Path(stem).name}">' in pages[name[4:6]], name
    assert pages["02"].count('<section class="series"') == 2
    assert '<a href="#failure-1">' in pages["03"] and "cannot read IN" in pages["03"]
    assert temporary_files(out_dir, bids_dataset) == []
    assert snapshot(bids_dataset) == before


def test_a_rerun_builds_again_only_the_pages_whose_sections_or_failures_changed(tmp_path, capfd, bids_dataset):
    out_dir = tmp_path / "derivatives"
    run(capfd, "bids", bids_dataset, out_dir, "participant")
    pages = {subject: out_dir / f"docs/reports/sub-{subject}.html" for subject in ("01", "02", "03")}
    section = out_dir / f"docs/reports/sub-02/{Path(SERIES[SES1][0]).name}.html"
    # Edited in place, its size kept: the series' outputs are still current.
    section.write_text(section.read_text().replace("</section>", "</SECTION>"))
    stamps = lambda: {s: (page.stat().st_ino, page.stat().st_mtime_ns) for s, page in pages.items()}  # noqa: E731
    before = stamps()

    run(capfd, "bids", bids_dataset, out_dir, "participant")

    after = stamps()
    # sub-03's failure is the same as before: its page stays, as sub-01's.
    assert [subject for subject in pages if after[subject] != before[subject]] == ["02"]
    assert "</SECTION>" in report_page(out_dir, "02")
    assert "cannot read IN" in report_page(out_dir, "03")


def touch(path):
    os.utime(path, ns=(path.stat().st_atime_ns, path.stat().st_mtime_ns + 10**9))


def rewrite_keeping_size_and_time(path, content=None):
    """Other contents of the same size and modification time; by default new bytes in the gzip header's time
    stamp, which readers ignore: the same image."""
    status = path.stat()
    if content is None:
        content = bytearray(path.read_bytes())
        content[4:8] = bytes(255 - byte for byte in content[4:8])
    assert len(content) == status.st_size
    path.write_bytes(content)
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))


def cut_short(path):
    path.write_bytes(path.read_bytes()[: path.stat().st_size // 2])


def record_of_an_older_version(sidecar):
    """A sidecar as quorvel wrote it before it recorded the sources of the copies and the sizes of the outputs."""
    fields = json.loads(sidecar.read_text())
    del fields["QuorvelUnring"]["Copies"], fields["QuorvelUnring"]["OutputSizes"]
    sidecar.write_text(json.dumps(fields))


SUB01, SES1, SES2 = SERIES


def as_an_earlier_version_wrote_it(out):
    """sub-01's derivative as versions before the validator-clean layout wrote it: .bval/.bvec named after the
    output, and a sidecar without SkullStripped and Description."""
    stem = out / SERIES[SUB01][0]
    for ending in (".bval", ".bvec"):
        (out / SUB01.replace(".nii.gz", ending)).rename(f"{stem}{ending}")
    sidecar = json.loads(Path(f"{stem}.json").read_text())
    del sidecar["SkullStripped"], sidecar["Description"]
    Path(f"{stem}.json").write_text(json.dumps(sidecar))


# (change before the second run, its extra arguments, the series it redoes, the series whose sidecar and gradient
# copies it brings up to date without correcting them again)
RERUN_CASES = [
    pytest.param(None, [], [], [], id="nothing-changed-skips-all"),
    pytest.param(None, ["--nsh", "10"], [SUB01, SES1, SES2], [], id="changed-setting"),
    pytest.param(None, ["--force"], [SUB01, SES1, SES2], [], id="force"),
    pytest.param(lambda root, out: touch(root / SES1), [], [SES1], [], id="touched-input"),
    pytest.param(lambda root, out: rewrite_keeping_size_and_time(root / SES1), [], [SES1], [], id="same-size-and-time"),
    pytest.param(
        lambda root, out: (root / "dwi.json").write_text('{"PartialFourier": 1, "PhaseEncodingDirection": "j"}'),
        [],
        [SES1, SES2],
        [],
        id="changed-inherited-metadata",
    ),
    pytest.param(
        lambda root, out: (out / (SERIES[SUB01][0] + ".json")).unlink(), [], [SUB01], [], id="image-without-its-sidecar"
    ),
    pytest.param(
        lambda root, out: (out / SUB01.replace(".nii.gz", ".bvec")).unlink(), [], [], [SUB01], id="missing-bvec-copy"
    ),
    pytest.param(lambda root, out: as_an_earlier_version_wrote_it(out), [], [], [SUB01], id="earlier-layout"),
    pytest.param(None, ["--acquired-matrix", "none"], [SUB01, SES1, SES2], [], id="changed-acquired-matrix"),
    pytest.param(
        lambda root, out: recorded_before_acquired_matrix(out / (SERIES[SES2][0] + ".json")), [], [SES2], [],
        id="recorded-before-acquired-matrix",
    ),
    pytest.param(
        lambda root, out: rewrite_keeping_size_and_time(root / "sub-01/dwi/sub-01_dwi.bval", b"0 900 900\n"),
        [],
        [],
        [SUB01],
        id="changed-bval-same-size-and-time",
    ),
    pytest.param(
        lambda root, out: (root / "dwi.bvec").write_text("0 0 1\n0 1 0\n1 0 0\n"),
        [],
        [],
        [SES1, SES2],
        id="changed-inherited-bvec",
    ),
    pytest.param(
        lambda root, out: cut_short(out / (SERIES[SUB01][0] + ".nii.gz")), [], [SUB01], [], id="image-cut-short"
    ),
    pytest.param(
        lambda root, out: cut_short(out / SES1.replace(".nii.gz", ".bval")), [], [], [SES1], id="copy-cut-short"
    ),
    pytest.param(
        lambda root, out: cut_short(out / "docs/reports/sub-02/sub-02_ses-1_desc-unring_dwi.html"), [], [SES1], [],
        id="report-section-cut-short",
    ),
    pytest.param(
        lambda root, out: record_of_an_older_version(out / (SERIES[SES2][0] + ".json")), [], [SES2], [],
        id="record-of-an-older-version",
    ),
]


def recorded_before_acquired_matrix(sidecar):
    """A derivative's sidecar as written before the acquired grid was recorded."""
    fields = json.loads(sidecar.read_text())
    del fields["QuorvelUnring"]["Settings"]["AcquiredMatrix"], fields["QuorvelUnring"]["AcquiredGrid"]
    sidecar.write_text(json.dumps(fields))


@pytest.mark.parametrize("change, arguments, redone, finished", RERUN_CASES)
def test_a_second_run_redoes_only_what_changed(tmp_path, capfd, bids_dataset, change, arguments, redone, finished):
    out_dir = tmp_path / "derivatives"
    selection = ["--participant-label", "01", "sub-02"]
    assert run(capfd, "bids", bids_dataset, out_dir, "participant", *selection)[0] == 0
    expected = snapshot(out_dir)
    if change is not None:
        change(bids_dataset, out_dir)
    before = snapshot(out_dir)

    code, _, err = run(capfd, "bids", bids_dataset, out_dir, "participant", *selection, *arguments)
    assert code == 0, err
    assert f"{len(redone)} done, {3 - len(redone)} skipped, 0 failed" in err
    after = snapshot(out_dir)
    written = {path for path in after if before.get(path) != after[path]}
    # The run's settings, its table of series and its methods text.
    logs = {path for path in written if path.startswith("logs/")}
    assert len(logs) == 3
    copies = {name.replace(".nii.gz", ending) for name in redone + finished for ending in (".bval", ".bvec")}
    sidecars = {f"{SERIES[name][0]}.json" for name in redone + finished}
    images = {f"{SERIES[name][0]}.nii.gz" for name in redone}
    sections = {f"docs/reports/{name[:6]}/{Path(SERIES[name][0]).name}.html" for name in redone}
    # A subject's page is rewritten only when what it shows changed; the dataset's description when the options did.
    pages = {f"docs/reports/{name[:6]}.html" for name in redone}
    described = {"dataset_description.json"} if arguments else set()
    outputs = copies | sidecars | images | sections | logs
    assert outputs <= written <= outputs | pages | described
    assert set(after) - logs == set(expected)
    assert temporary_files(out_dir) == []


def describe(out_dir, fields):
    out_dir.mkdir()
    (out_dir / "dataset_description.json").write_text(json.dumps(fields))


# (arguments after the command name, with {bids} and {out} standing for the two folders; set-up; words)
REFUSAL_CASES = [
    pytest.param(["{bids}", "{bids}", "participant"], None, "is BIDS_DIR", id="out-is-bids"),
    pytest.param(["{bids}", "{bids}/sub-01/..", "participant"], None, "is BIDS_DIR", id="out-is-bids-spelt-otherwise"),
    pytest.param(
        ["{bids}", "{out}", "participant"],
        lambda bids, out: out.symlink_to(bids),
        "is BIDS_DIR",
        id="out-links-to-bids",
    ),
    pytest.param(
        ["{bids}", "{bids}/sub-02/ses-1/out", "participant"], None, "is inside BIDS_DIR", id="out-inside-subject"
    ),
    pytest.param(["{bids}", "{bids}/code/out", "participant"], None, "is inside BIDS_DIR", id="out-inside-bids"),
    pytest.param(["{bids}", "{bids}/derivatives", "participant"], None, "is inside BIDS_DIR", id="out-is-derivatives"),
    pytest.param(
        ["{bids}", "{bids}/derivatives/quorvel/more", "participant"],
        None,
        "is inside BIDS_DIR",
        id="out-below-a-derivative",
    ),
    pytest.param(["{bids}", "{bids}/..", "participant"], None, "holds BIDS_DIR", id="out-holds-bids"),
    pytest.param(
        ["{bids}", "{out}", "participant", "-w", "{bids}/work"], None, "--work-dir", id="work-dir-inside-bids"
    ),
    pytest.param(
        ["{bids}", "{out}", "participant", "--nprocs", "0"],
        None,
        "argument --nprocs/--n-cpus/--n_cpus: '0' is not a positive",
        id="nprocs-zero",
    ),
    pytest.param(
        ["{bids}", "{out}", "participant", "--mem", "lots"],
        None,
        "argument --mem/--mem-mb/--mem_mb: 'lots' is not a memory size",
        id="mem-not-a-size",
    ),
    pytest.param(
        ["{bids}", "{out}", "participant", "--mem", "8G", "--dask-scheduler", "tcp://127.0.0.1:1"],
        None,
        "--mem applies to this machine",
        id="mem-with-a-cluster",
    ),
    pytest.param(
        ["{bids}", "{out}", "participant", "--bids-filter-file", "{bids}/none.json"],
        None,
        "--bids-filter-file",
        id="filter-file-missing",
    ),
    pytest.param(
        ["{bids}", "{out}", "participant", "--bids-filter-file", "{bids}/dwi.bval"],
        None,
        "is not JSON",
        id="filter-file-not-json",
    ),
    pytest.param(
        ["{bids}", "{out}", "participant", "--bids-filter-file", "{bids}/filter.json"],
        lambda bids, out: (bids / "filter.json").write_text('{"dwi": {"acq": "b"}}'),
        "query 'dwi' has unknown entities acq",
        id="filter-short-entity",
    ),
    pytest.param(
        ["{bids}", "{out}", "participant", "--bids-filter-file", "{bids}/filter.json"],
        lambda bids, out: (bids / "filter.json").write_text('{"dwi": {"run": {"a": 1}}}'),
        "dwi.run: {\"a\": 1} is not a label",
        id="filter-value-not-a-label",
    ),
    pytest.param(["{out}", "{bids}/derivatives", "participant"], None, "not found", id="missing-bids-dir"),
    pytest.param(
        ["{bids}", "{out}", "participant"],
        lambda bids, out: (bids / "dataset_description.json").unlink(),
        "has no dataset_description.json",
        id="no-dataset-description",
    ),
    pytest.param(
        ["{bids}", "{out}", "participant", "--participant-label", "01", "07", "sub-08"],
        None,
        "no participant 07, 08",
        id="unknown-participants",
    ),
    pytest.param(
        ["{bids}", "{out}", "participant", "--participant-label", "01", "--session-label", "1"],
        None,
        "no session 1",
        id="unknown-session",
    ),
    pytest.param(
        ["{bids}", "{out}", "participant", "--participant-label", "../01"],
        None,
        "not a BIDS label",
        id="label-with-a-path",
    ),
    pytest.param(["{bids}", "{out}", "subject"], None, "invalid choice", id="bad-analysis-level"),
    pytest.param(
        ["{bids}", "{out}", "participant", "--minW", "4"], None, "--minW 4 is larger than --maxW 3", id="windows"
    ),
    pytest.param(
        ["{bids}", "{out}", "participant"],
        lambda bids, out: describe(out, {"Name": "x", "GeneratedBy": [{"Name": "fmriprep"}]}),
        "that quorvel did not generate",
        id="out-of-another-pipeline",
    ),
    pytest.param(
        ["{bids}", "{out}", "participant"],
        lambda bids, out: describe(
            out, {"GeneratedBy": [{"Name": "quorvel"}], "SourceDatasets": [{"URL": "file:///elsewhere"}]}
        ),
        "the derivatives of another dataset",
        id="out-of-another-dataset",
    ),
]


@pytest.mark.parametrize("arguments, setup, words", REFUSAL_CASES)
def test_refusals_report_one_line_and_write_nothing(tmp_path, capfd, bids_dataset, arguments, setup, words):
    out_dir = tmp_path / "out"
    if setup is not None:
        setup(bids_dataset, out_dir)
    before = snapshot(tmp_path)
    filled = [argument.format(bids=bids_dataset, out=out_dir) for argument in arguments]

    code, out, err = run(capfd, "bids", *filled)

    assert (code, out) == (2, "")
    assert err.count("\n") == 1 and words in err, err
    assert snapshot(tmp_path) == before


def write_image(path, shape):
    path.parent.mkdir(parents=True, exist_ok=True)
    nib.save(nib.Nifti1Image(np.ones(shape, dtype=np.float32), np.eye(4)), path)


# (files added to sub-01's folder, whose series inherit SliceEncodingDirection i: name -> metadata (fields, or
# text) or None for an image; the failure's words)
UNRUNNABLE_CASES = [
    pytest.param(
        {"sub-01_acq-b_dwi.nii.gz": None, "sub-01_acq-b_dwi.json": {"PartialFourier": 0.5}},
        "PartialFourier 0.5, which is not supported",
        id="unsupported-fraction",
    ),
    pytest.param(
        {
            "sub-01_acq-b_dwi.nii.gz": None,
            "sub-01_acq-b_dwi.json": {"PartialFourier": 0.75, "PhaseEncodingDirection": "i"},
        },
        "is not one of the in-plane axes 1,2",
        id="phase-encoding-across-slices",
    ),
    pytest.param(
        {"sub-01_acq-b_dwi.nii.gz": None, "sub-01_acq-b_dwi.json": {"SliceEncodingDirection": "z"}},
        "SliceEncodingDirection 'z'",
        id="bad-slice-direction",
    ),
    pytest.param(
        {"sub-01_acq-b_dwi.nii.gz": None, "sub-01_acq-b_dwi.nii": None},
        "would both give sub-01/dwi/sub-01_acq-b_desc-unring_dwi.nii.gz",
        id="nii-beside-nii-gz",
    ),
    pytest.param({"sub-01_acq-b_extra_dwi.nii.gz": None}, "not a series path", id="not-a-bids-name"),
    pytest.param(
        {"sub-01_acq-b_dwi.nii.gz": None, "sub-01_acq-b_dwi.json": "[0.75]"},
        "sub-01/dwi/sub-01_acq-b_dwi.json is not a JSON object",
        id="own-sidecar-not-an-object",
    ),
]


@pytest.mark.parametrize("files, words", UNRUNNABLE_CASES)
def test_series_that_cannot_be_run_fail_alone(tmp_path, capfd, bids_dataset, files, words):
    folder = bids_dataset / "sub-01/dwi"
    for name, metadata in files.items():
        if metadata is None:
            write_image(folder / name, (8, 8, 2))
        else:
            (folder / name).write_text(metadata if isinstance(metadata, str) else json.dumps(metadata))
    out_dir = tmp_path / "derivatives"

    code, _, err = run(capfd, "bids", bids_dataset, out_dir, "participant", "--participant-label", "01")

    images = [name for name, metadata in files.items() if metadata is None]
    failures = [line for line in err.splitlines() if line.startswith("quorvel bids: failed")]
    assert code == 1
    assert len(failures) == len(images) and all(words in line for line in failures), err
    assert f"1 done, 0 skipped, {len(images)} failed" in err
    assert sorted(path.name for path in (out_dir / "sub-01/dwi").iterdir()) == [
        "sub-01_desc-unring_dwi.json",
        "sub-01_desc-unring_dwi.nii.gz",
        "sub-01_dwi.bval",
        "sub-01_dwi.bvec",
    ]


def private_bval_through_a_link(root, out_dir, request):
    private = root.parent / "private" / "b.bval"
    private.parent.mkdir()
    private.write_text("0 700 700\n")
    private.chmod(0o600)
    bval = root / "sub-01/dwi/sub-01_dwi.bval"
    bval.unlink()
    bval.symlink_to(private)


def subject_folder_linked_out(root, out_dir, request):
    elsewhere = root.parent / "elsewhere"
    elsewhere.mkdir()
    out_dir.mkdir()
    (out_dir / "sub-01").symlink_to(elsewhere)


def logs_linked_out(root, out_dir, request):
    elsewhere = root.parent / "elsewhere"
    elsewhere.mkdir()
    out_dir.mkdir()
    (out_dir / "logs").symlink_to(elsewhere)


def private_image(root, out_dir, request):
    (root / "sub-01/dwi/sub-01_dwi.nii.gz").chmod(0o440)


def out_dir_linked_to_nothing(root, out_dir, request):
    out_dir.symlink_to(root.parent / "gone")


def binary_sidecar(root, out_dir, request):
    (root / "sub-01/dwi/sub-01_dwi.json").write_bytes(b"\xff\xfe{\x00}")


def fifo_sidecar_of_another_participant(root, out_dir, request):
    # Never opened: only the selected participants' folders are read.
    os.mkfifo(root / "sub-02/ses-1/dwi/sub-02_ses-1_dwi.json")


def too_large_for_a_small_disk(root, out_dir, request):
    noise = np.random.default_rng(1).random((40, 40, 6, 2)).astype(np.float32)
    nib.save(nib.Nifti1Image(noise, np.eye(4)), root / "sub-01/dwi/sub-01_dwi.nii.gz")
    return request.getfixturevalue("small_disk")


def read_only_out_dir(root, out_dir, request):
    return request.getfixturevalue("read_only_folder")


def outside(folder, out_dir):
    """Everything under folder but OUT_DIR: each file's bytes and mode, each link's target."""
    return {
        path: os.readlink(path) if path.is_symlink() else (path.read_bytes(), path.stat().st_mode)
        for path in folder.rglob("*")
        if not path.is_relative_to(out_dir) and (path.is_file() or path.is_symlink())
    }


# (set-up of the dataset and OUT_DIR, returning another OUT_DIR or None; exit status; words in the messages)
BIDS_HOSTILE_CASES = [
    pytest.param(private_bval_through_a_link, 0, "1 done, 0 skipped, 0 failed", id="bval-a-link-to-a-private-file"),
    pytest.param(private_image, 0, "1 done, 0 skipped, 0 failed", id="private-image"),
    pytest.param(
        subject_folder_linked_out, 1, "sub-01 is a link out of OUT_DIR; nothing is written through it",
        id="subject-folder-a-link-out",
    ),
    pytest.param(logs_linked_out, 2, "logs is a link out of OUT_DIR", id="logs-a-link-out"),
    pytest.param(out_dir_linked_to_nothing, 2, "gone, which does not exist", id="out-dir-a-dangling-link"),
    pytest.param(binary_sidecar, 1, "sub-01/dwi/sub-01_dwi.json", id="binary-sidecar"),
    pytest.param(fifo_sidecar_of_another_participant, 0, "1 done, 0 skipped, 0 failed", id="fifo-of-another-subject"),
    pytest.param(
        too_large_for_a_small_disk, 1, "sub-01_desc-unring_dwi.nii.gz: No space left on device", id="disk-full"
    ),
    pytest.param(
        read_only_out_dir, 1, "error: cannot write into OUT_DIR {out_dir}: Read-only file system", id="out-dir-read-only"
    ),
]


@pytest.mark.parametrize("setup, code, words", BIDS_HOSTILE_CASES)
def test_hostile_datasets_and_out_dirs_end_cleanly(tmp_path, capfd, request, bids_dataset, setup, code, words):
    out_dir = setup(bids_dataset, tmp_path / "derivatives", request) or tmp_path / "derivatives"
    before = outside(tmp_path, out_dir)

    result, out, err = run(capfd, "bids", bids_dataset, out_dir, "participant", "--participant-label", "01")

    assert (result, out) == (code, ""), err
    assert words.format(out_dir=out_dir) in err, err
    assert all(line.startswith("quorvel bids: ") for line in err.splitlines()), err
    # Nothing written outside OUT_DIR, no input changed, nothing left half-written.
    assert outside(tmp_path, out_dir) == before
    assert temporary_files(tmp_path) == []
    # Whoever may not read the image may read none of its outputs; a copy has at most its source's permissions.
    image_mode = (bids_dataset / "sub-01/dwi/sub-01_dwi.nii.gz").stat().st_mode
    for path in filter(Path.is_file, out_dir.glob("sub-01/**/*")):
        mode = path.stat().st_mode
        assert all(mode & access == 0 for read, access in ((0o040, 0o070), (0o004, 0o007)) if not image_mode & read)
        if path.suffix == ".bval":
            assert mode & ~(bids_dataset / "sub-01/dwi/sub-01_dwi.bval").stat().st_mode & 0o777 == 0, path


def links_back_up(root):
    """Two loops in sub-01's folder and a link out of the dataset, as a copied tree may hold them."""
    (root / "sub-01/dwi/up").symlink_to("..")
    (root / "sub-01/dwi/self").symlink_to(".")
    (root / "sub-01/elsewhere").symlink_to(root.parent)
    return ["sub-01/dwi/self", "sub-01/dwi/up", "sub-01/elsewhere"]


@pytest.mark.parametrize(
    "level, code, summary",
    [
        pytest.param("participant", 0, "1 done, 0 skipped, 0 failed", id="participant"),
        pytest.param("group", 1, "0 of 1 series have current outputs", id="group"),
    ],
)
def test_links_that_loop_or_lead_out_are_passed_over_with_one_notice_each(
    tmp_path, capfd, bids_dataset, level, code, summary
):
    links = links_back_up(bids_dataset)

    result, out, err = run(capfd, "bids", bids_dataset, tmp_path / "out", level, "--participant-label", "01")

    assert (result, out) == (code, ""), err
    assert summary in err and "not a series path" not in err, err
    notices = [line for line in err.splitlines() if "not followed" in line]
    assert sorted(line.split()[2] for line in notices) == links, err


def test_a_folder_linked_inside_the_dataset_is_followed(tmp_path, capfd, bids_dataset):
    (bids_dataset / "sub-04").mkdir()
    (bids_dataset / "sub-04/dwi").symlink_to(bids_dataset / "sub-01/dwi")
    (bids_dataset / "sub-01/dwi/sub-01_dwi.nii.gz").rename(bids_dataset / "sub-01/dwi/sub-04_dwi.nii.gz")

    code, _, err = run(capfd, "bids", bids_dataset, tmp_path / "out", "participant", "--participant-label", "04")

    assert code == 0 and "1 done, 0 skipped, 0 failed" in err, err
    assert (tmp_path / "out/sub-04/dwi/sub-04_desc-unring_dwi.nii.gz").is_file()


def test_group_level_says_which_series_lack_current_outputs(tmp_path, capfd, bids_dataset):
    out_dir = tmp_path / "derivatives"
    run(capfd, "bids", bids_dataset, out_dir, "participant", "--participant-label", "01", "02")
    before = snapshot(out_dir)

    code, _, err = run(capfd, "bids", bids_dataset, out_dir, "group")
    assert code == 1
    assert "3 of 4 series have current outputs" in err and f"missing or out of date: {CORRUPT}" in err

    code, _, err = run(capfd, "bids", bids_dataset, out_dir, "group", "--participant-label", "01", "02")
    assert (code, err) == (0, f"quorvel bids: 3 of 3 series have current outputs in {out_dir}\n")

    code, _, err = run(capfd, "bids", bids_dataset, out_dir, "group", "--participant-label", "01", "--nsh", "5")
    assert code == 1 and f"missing or out of date: {SUB01}" in err
    assert snapshot(out_dir) == before

    cut_short(out_dir / (SERIES[SES1][0] + ".nii.gz"))
    (bids_dataset / "sub-01/dwi/sub-01_dwi.bval").write_text("0 900 900\n")
    code, _, err = run(capfd, "bids", bids_dataset, out_dir, "group", "--participant-label", "01", "02")
    assert code == 1 and "1 of 3 series have current outputs" in err
    assert f"missing or out of date: {SUB01}" in err and f"missing or out of date: {SES1}" in err


# (the filter file's queries, the series they select)
FILTER_CASES = [
    pytest.param({"dwi": {"session": "2"}}, [SES2], id="a-session"),
    pytest.param({"dwi": {"session": None}}, [SUB01, CORRUPT], id="null-without-the-entity"),
    pytest.param({"DWI": {"acquisition": ["pf", "x"]}}, [SES2], id="any-label-of-a-list"),
    pytest.param({"dwi": {"acquisition": "*", "subject": "02"}}, [SES2], id="star-any-label"),
    pytest.param({"dwi": {"subject": ["01", "03"]}, "t1w": {"session": "9"}}, [SUB01, CORRUPT], id="other-suffix"),
    pytest.param({"dwi": {"run": 1}}, [], id="entity-no-series-has"),
]


@pytest.mark.parametrize("queries, selected", FILTER_CASES)
def test_a_bids_filter_file_selects_the_series(tmp_path, capfd, bids_dataset, queries, selected):
    filter_file = tmp_path / "filter.json"
    filter_file.write_text(json.dumps(queries))

    code, _, err = run(capfd, "bids", bids_dataset, tmp_path / "out", "group", "--bids-filter-file", filter_file)

    missing = [line.rsplit(": ", 1)[1] for line in err.splitlines() if "missing or out of date" in line]
    assert (code, sorted(missing)) == (1 if selected else 0, sorted(selected)), err


@pytest.fixture
def other_file_system(tmp_path):
    """A folder on another file system than tmp_path's, when there is one."""
    shm = Path("/dev/shm")
    if not shm.is_dir() or shm.stat().st_dev == tmp_path.stat().st_dev:
        pytest.skip("no second file system to stage on")
    folder = shm / f"quorvel-test-{os.getpid()}-{tmp_path.name}"
    yield folder
    subprocess.run(["rm", "-rf", folder], check=True)


@pytest.mark.parametrize("where", ["beside-the-outputs", "work-dir", "work-dir-on-another-file-system"])
def test_a_run_removes_the_staged_leftovers_of_a_killed_run_and_nothing_else(
    tmp_path, capfd, request, bids_dataset, where
):
    out_dir = tmp_path / "derivatives"
    work_dir = {
        "beside-the-outputs": None,
        "work-dir": tmp_path / "work",
        "work-dir-on-another-file-system": request.getfixturevalue("other_file_system") if "another" in where else None,
    }[where]
    arguments = ["bids", bids_dataset, out_dir, "participant", "--participant-label", "01"]
    arguments += [] if work_dir is None else ["-w", work_dir]
    code, _, err = run(capfd, *arguments)
    assert code == 0, err
    assert work_dir is None or list(work_dir.iterdir()) == []
    folder = out_dir / "sub-01/dwi"
    # As mkstemp names them, and as a run killed with its workers (kill -9 of the process group) leaves them.
    staged = [
        folder / ".sub-01_desc-unring_dwi.nii.gz.k3j_x9q2.nii.gz",
        folder / ".sub-01_dwi.bval.ab12cd34.bval",
        out_dir / "docs/reports/.sub-01.html.zz99yy88.html",
        out_dir / "docs/reports/sub-01/.sub-01_desc-unring_dwi.html.a1b2c3d4.html",
    ]
    if work_dir is not None:
        staged.append(work_dir / ".sub-01_desc-unring_dwi.json.q1w2e3r4.json")
    kept = [
        folder / ".sub-01_desc-unring_dwi.nii.gz.notes.txt",
        folder / ".sub-01_desc-unring_dwi.nii.gz.1234567.nii.gz",
        folder / ".sub-02_desc-unring_dwi.nii.gz.ab12cd34.nii.gz",
        folder / "sub-01_desc-unring_dwi.nii.gz.ab12cd34.nii.gz",
    ]
    for path in staged + kept:
        path.write_bytes(b"partial")

    code, _, err = run(capfd, *arguments)

    assert code == 0 and "0 done, 1 skipped, 0 failed" in err, err
    assert [path for path in staged if path.exists()] == []
    assert all(path.read_bytes() == b"partial" for path in kept)


def test_mem_fails_the_series_that_cannot_fit_and_runs_the_others(tmp_path, capfd, bids_dataset):
    # One volume's estimate: 6 float64 copies; 34,560 bytes for sub-01's 12x10x6, 23,040 for ses-1's 10x12x4,
    # 36,864 for ses-2's 16x12x4; sub-03's header cannot be read, and its worker says why.
    out_dir = tmp_path / "derivatives"
    code, _, err = run(capfd, "bids", bids_dataset, out_dir, "participant", "--mem", "0.03MB", "-q", "--nprocs", "1")

    assert code == 1
    too_large = {name for name, row in read_log(out_dir).items() if "more than --mem 30.7 KB" in row["message"]}
    assert too_large == {SUB01, SES2}
    assert read_log(out_dir)[SES1]["status"] == "done"
    # Quiet: the failures and the summary only.
    assert len(err.splitlines()) == 4 and "1 done, 0 skipped, 3 failed" in err.splitlines()[-1], err
    execution = read_run_record(out_dir)["Execution"]
    assert (execution["Processes"], execution["MemoryBytes"]) == (1, 31457)


@pytest.mark.parametrize(
    "budget, series, nthreads, nprocs, shape",
    [
        pytest.param(2, 16, None, None, PoolShape(2, 1), id="a-process-per-cpu"),
        pytest.param(2, 1, None, None, PoolShape(1, 2), id="one-series-gets-every-cpu"),
        pytest.param(8, 3, None, None, PoolShape(3, 2), id="spare-cpus-go-to-threads"),
        pytest.param(64, 100, 4, None, PoolShape(16, 4), id="nthreads-sets-the-threads"),
        pytest.param(2, 16, 4, None, PoolShape(1, 4), id="nthreads-above-the-budget"),
        pytest.param(1, 5, None, None, PoolShape(1, 1), id="one-cpu"),
        pytest.param(8, 16, None, 2, PoolShape(2, 4), id="nprocs-caps-the-processes-the-rest-to-threads"),
        pytest.param(8, 16, 1, 3, PoolShape(3, 1), id="nprocs-and-nthreads"),
        pytest.param(2, 16, None, 8, PoolShape(2, 1), id="nprocs-above-the-budget"),
    ],
)
def test_processes_times_threads_stay_within_the_budget(budget, series, nthreads, nprocs, shape):
    assert pool_shape(budget, series, nthreads, nprocs) == shape


def test_the_engine_budgets_the_cpus_the_correction_counts(monkeypatch):
    from quorvel_tools._workers import allowed_cpus

    monkeypatch.setenv("QUORVEL_NUM_THREADS", "1")
    assert local.cpu_budget() == allowed_cpus() <= len(os.sched_getaffinity(0))


@pytest.mark.parametrize(
    "address, code, words",
    [
        pytest.param("tcp://127.0.0.1:1", 1, "cannot reach the Dask scheduler at tcp://127.0.0.1:1", id="unreachable"),
        pytest.param("scheduler", 2, "--dask-scheduler scheduler: missing port number", id="not-an-address"),
    ],
)
def test_a_dask_scheduler_that_cannot_be_used_fails_on_one_line_before_writing(
    tmp_path, capfd, bids_dataset, address, code, words
):
    dask = pytest.importorskip("dask")
    pytest.importorskip("distributed")
    out_dir = tmp_path / "out"
    with dask.config.set({"distributed.comm.timeouts.connect": "1s"}):
        result, _, err = run(capfd, "bids", bids_dataset, out_dir, "participant", "--dask-scheduler", address)
    assert result == code
    assert err.count("\n") == 1 and words in err, err
    assert not out_dir.exists()


@pytest.fixture
def slow_dataset(tmp_path):
    """Enough series, each taking long enough, to stop a run in the middle."""
    root = tmp_path / "slow"
    root.mkdir()
    (root / "dataset_description.json").write_text('{"Name": "slow", "BIDSVersion": "1.9.0"}')
    for subject in range(1, 9):
        write_image(root / f"sub-{subject:02d}/dwi/sub-{subject:02d}_dwi.nii.gz", (40, 40, 6, 2))
    return root


def start_slow_run(dataset, out_dir):
    command = [Path(sys.executable).parent / "quorvel", "bids", dataset, out_dir, "participant", "--nsh", "400"]
    return command, subprocess.Popen(command, stderr=subprocess.PIPE, text=True, start_new_session=True)


def worker_processes(processes, main):
    """The pids of the worker processes of a quorvel bids process."""
    pids = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit() and processes.status(entry.name).get("PPid") == str(main):
            with contextlib.suppress(OSError):
                if b"--multiprocessing-fork" in (entry / "cmdline").read_bytes():
                    pids.append(int(entry.name))
    return pids


def image_read_by(pids, dataset):
    """(a process, the dataset's image it is reading, as its path in the dataset), or None."""
    for pid in pids:
        for descriptor in Path(f"/proc/{pid}/fd").glob("*"):
            with contextlib.suppress(OSError):
                target = Path(os.readlink(descriptor))
                if target.is_relative_to(dataset) and target.name.endswith(".nii.gz"):
                    return pid, target.relative_to(dataset).as_posix()
    return None


@contextlib.contextmanager
def caught_with_a_series(processes, process, dataset, out_dir):
    """Holds (SIGSTOP) the workers of a quorvel bids run, once a series is done, at a moment when one of them is
    reading a series, which then cannot finish; yields (that worker, the series, every worker)."""
    processes.wait_until(lambda: any(out_dir.rglob("*_dwi.json")), "a series is done")
    workers = lambda: worker_processes(processes, process.pid)  # noqa: E731
    reading = lambda pids: image_read_by(pids, dataset)  # noqa: E731
    with processes.caught(workers, reading, "a worker reading a series") as (pids, (worker, name)):
        yield worker, name, pids


def derivative_of(out_dir, name):
    return out_dir / name.replace("_dwi.nii.gz", "_desc-unring_dwi.nii.gz")


# Each stops a run and returns the workers that are then sent SIGTERM before any other goes on.
def interrupt_group(process, worker, workers):
    os.killpg(process.pid, signal.SIGINT)
    return workers


def terminate_main(process, worker, workers):
    process.send_signal(signal.SIGTERM)
    return workers


def hang_up_main(process, worker, workers):
    process.send_signal(signal.SIGHUP)
    return workers


def terminate_a_worker(process, worker, workers):
    os.kill(worker, signal.SIGTERM)
    return [worker]


@pytest.mark.parametrize(
    "stop",
    [
        pytest.param(interrupt_group, id="ctrl-c"),
        pytest.param(terminate_main, id="sigterm"),
        pytest.param(hang_up_main, id="sighup"),
        pytest.param(terminate_a_worker, id="sigterm-to-a-worker"),
    ],
)
def test_a_stopped_run_leaves_only_complete_outputs_and_the_next_one_finishes(
    tmp_path, processes, slow_dataset, stop
):
    out_dir = tmp_path / "derivatives"
    command, process = start_slow_run(slow_dataset, out_dir)
    with caught_with_a_series(processes, process, slow_dataset, out_dir) as (worker, name, workers):
        stopped = stop(process, worker, workers)
        # Told to stop before it goes on, the worker abandons the series caught in progress.
        pending = lambda: all(processes.signal_pending(pid, signal.SIGTERM) for pid in stopped)  # noqa: E731
        processes.wait_until(pending, "the workers are told to stop")
    _, err = process.communicate(timeout=120)

    assert process.returncode == 1, err
    assert err.splitlines()[-1].startswith("quorvel bids: interrupted: "), err
    assert temporary_files(out_dir) == []
    # Every series has its row: the one caught in progress interrupted, those never started not run.
    log = read_log(out_dir)
    assert len(log) == 8 and log[name]["status"] == "interrupted", log
    assert {row["status"] for row in log.values()} <= {"done", "interrupted", "not run"}
    images = sorted(out_dir.rglob("*.nii.gz"))
    assert 1 <= len(images) < 8 and not derivative_of(out_dir, name).exists()
    for image in images:
        assert np.asarray(nib.load(image).dataobj).shape == (40, 40, 6, 2)

    # An image without its sidecar may be left: complete, but redone, since nothing records what it is.
    recorded = len(list(out_dir.rglob("*_dwi.json")))
    finished = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert finished.returncode == 0, finished.stderr
    assert f"{8 - recorded} done, {recorded} skipped, 0 failed" in finished.stderr


def test_a_killed_worker_fails_only_its_series_and_the_run_ends(tmp_path, processes, slow_dataset):
    out_dir = tmp_path / "derivatives"
    _, process = start_slow_run(slow_dataset, out_dir)
    with caught_with_a_series(processes, process, slow_dataset, out_dir) as (worker, name, workers):
        os.kill(worker, signal.SIGKILL)
    _, err = process.communicate(timeout=300)

    assert process.returncode == 1, err
    failures = [line for line in err.splitlines() if line.startswith("quorvel bids: failed")]
    assert failures == [f"quorvel bids: failed {name}: its worker process ended by SIGKILL (out of memory?)"], err
    assert "7 done, 0 skipped, 1 failed" in err.splitlines()[-1]
    log = read_log(out_dir)
    assert len(log) == 8 and log[name]["status"] == "failed"
    assert temporary_files(out_dir) == []
    assert all(processes.gone(pid) for pid in workers)


def test_when_no_worker_is_left_the_remaining_series_fail_at_once(tmp_path, capfd, monkeypatch, slow_dataset):
    # Every worker process is killed as it starts, before it can correct anything.
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "sitecustomize.py").write_text(
        "import os, signal, sys\nif '--multiprocessing-fork' in sys.argv:\n    os.kill(os.getpid(), signal.SIGKILL)\n"
    )
    monkeypatch.setenv("PYTHONPATH", str(tmp_path / "site"))
    monkeypatch.setattr(app, "cpu_budget", lambda: 1)
    monkeypatch.setattr(local, "REPLACEMENTS", 1)
    out_dir = tmp_path / "derivatives"

    code, _, err = run(capfd, "bids", slow_dataset, out_dir, "participant")

    assert code == 1
    assert "0 done, 0 skipped, 8 failed" in err.splitlines()[-1]
    lost = "its worker process ended by SIGKILL (out of memory?)"
    none_left = "not run: no worker process left (2 ended abruptly)"
    messages = [row["message"] for row in read_log(out_dir).values()]
    assert set(messages) <= {lost, none_left} and messages.count(none_left) >= 6, messages
    assert temporary_files(out_dir) == []


def test_an_unexpected_error_leaves_its_traceback_in_the_crash_file_its_row_names(
    tmp_path, capfd, monkeypatch, bids_dataset
):
    # A fault of quorvel's own in every worker, where the correction would run.
    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "sitecustomize.py").write_text(
        "import sys\n"
        "if '--multiprocessing-fork' in sys.argv:\n"
        "    import quorvel_tools.bids.series as series\n"
        "    def broken(*arguments, **options):\n"
        "        raise RuntimeError('a fault of its own')\n"
        "    series.run_series = broken\n"
    )
    monkeypatch.setenv("PYTHONPATH", str(tmp_path / "site"))
    out_dir = tmp_path / "derivatives"

    code, _, err = run(capfd, "bids", bids_dataset, out_dir, "participant", "--participant-label", "01", "02")

    assert code == 1
    crash_file = read_run_record(out_dir)["CrashFile"]
    message = f"RuntimeError: a fault of its own (traceback in logs/{crash_file})"
    assert {row["message"] for row in read_log(out_dir).values()} == {message}
    assert f"failed {SUB01}: {message}" in err
    tracebacks = (out_dir / "logs" / crash_file).read_text()
    assert tracebacks.count("Traceback (most recent call last):") == 3
    assert all(name in tracebacks for name in SERIES) and "in unring_series" in tracebacks


def test_workers_leave_cleanly_when_the_main_process_is_killed(tmp_path, processes, slow_dataset):
    out_dir = tmp_path / "derivatives"
    _, process = start_slow_run(slow_dataset, out_dir)
    with caught_with_a_series(processes, process, slow_dataset, out_dir) as (_, name, workers):
        process.kill()
        process.wait()
    processes.wait_until(lambda: all(processes.gone(pid) for pid in workers), "the workers have left")
    process.communicate()

    assert temporary_files(out_dir) == []
    assert not derivative_of(out_dir, name).exists()


def test_a_3d_acquisition_is_corrected_in_3d_mode(tmp_path, capfd, bids_dataset):
    (bids_dataset / "sub-03/anat/sub-03_T1w.json").write_text(json.dumps({"MRAcquisitionType": "3D"}))
    out_dir = tmp_path / "derivatives"
    code, _, err = run(capfd, "bids", bids_dataset, out_dir, "participant", "--participant-label", "03", "--suffix", "T1w")
    assert code == 0, err

    reference = tmp_path / "reference.nii.gz"
    assert main(["unring", str(bids_dataset / "sub-03/anat/sub-03_T1w.nii.gz"), str(reference), "--mode", "3d"]) == 0
    capfd.readouterr()
    stem = out_dir / "sub-03/anat/sub-03_desc-unring_T1w"
    np.testing.assert_array_equal(
        np.asarray(nib.load(f"{stem}.nii.gz").dataobj), np.asarray(nib.load(reference).dataobj)
    )
    settings = json.loads(Path(f"{stem}.json").read_text())["QuorvelUnring"]["Settings"]
    assert (settings["Mode"], settings["InPlaneAxes"]) == ("3d", None)


def test_an_interpolated_series_is_corrected_on_its_acquired_grid_and_says_so(tmp_path, capfd, bids_dataset):
    from quorvel_tools.phantom import ellipse_image, interpolated_acquisition

    stored, _ = interpolated_acquisition(ellipse_image(512), (64, 64), (128, 128))
    volume = np.repeat(np.abs(stored).T[:, :, None, None], 3, axis=2)
    nib.save(nib.Nifti1Image(volume.astype(np.float32), np.eye(4)), bids_dataset / "sub-03/anat/sub-03_T1w.nii.gz")
    metadata = {"PhaseEncodingDirection": "j", "AcquisitionMatrixPE": 64, "ReconMatrixPE": 128}
    (bids_dataset / "sub-03/anat/sub-03_T1w.json").write_text(json.dumps(metadata))
    out_dir = tmp_path / "derivatives"
    selection = ["--participant-label", "03", "--suffix", "T1w"]
    code, _, err = run(capfd, "bids", bids_dataset, out_dir, "participant", *selection)
    assert code == 0, err

    record = json.loads((out_dir / "sub-03/anat/sub-03_desc-unring_T1w.json").read_text())["QuorvelUnring"]
    grid = record["AcquiredGrid"]
    assert (grid["VoxelAxes"], grid["StoredMatrix"], grid["AcquiredMatrix"]) == ([0, 1], [128, 128], [64, 64])
    assert grid["From"][1] == "AcquisitionMatrixPE 64, ReconMatrixPE 128" and "Remarks" not in grid
    message = read_log(out_dir)["sub-03/anat/sub-03_T1w.nii.gz"]["message"]
    assert "; interpolated image, acquired on 64x64 of the stored 128x128, voxel axes 0,1 (axis 0: band" in message


def test_an_input_that_became_a_fifo_after_planning_fails_by_name(tmp_path):
    fifo = tmp_path / "sub-01_dwi.nii.gz"
    os.mkfifo(fifo)
    with pytest.raises(Failure, match=f"^{re.escape(str(fifo))} is a FIFO, not a regular file$"):
        input_state(fifo)
