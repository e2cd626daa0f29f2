import json
import subprocess
import sys
from pathlib import Path

import nibabel as nib
import numpy as np
import pytest

from quorvel_tools.cli import main

SHAPE = (10, 8, 3, 2)


def magnitude(seed=1):
    return (np.random.default_rng(seed).random(SHAPE) * 100.0 + 1.0).astype(np.float32)


def radians(seed=2):
    return np.random.default_rng(seed).uniform(-np.pi, np.pi, SHAPE).astype(np.float32)


def scanner_units(seed=3):
    return np.random.default_rng(seed).integers(-4096, 4096, SHAPE).astype(np.int16)


def read(path):
    return np.asarray(nib.load(path).dataobj)


def run(capfd, *arguments):
    code = main([str(argument) for argument in arguments])
    _, err = capfd.readouterr()
    return code, err


STEM = "sub-01/dwi/sub-01_acq-a_part-{}"


def input_path(root, part):
    return root / f"{STEM.format(part)}_dwi.nii.gz"


def output_path(out_dir, part):
    return out_dir / f"{STEM.format(part)}_desc-unring_dwi.nii.gz"


# (the images of the series: part -> (data, sidecar fields); the phase units expected and what decided them; the
# engine)
PAIR_CASES = [
    pytest.param(
        {"mag": (magnitude(), None), "phase": (radians(), {"Units": "rad"})},
        ("radians", "metadata"),
        "local",
        id="radians-with-units",
    ),
    pytest.param(
        {"mag": (magnitude(), None), "phase": (scanner_units(), None)},
        ("scanner", "values"),
        "local",
        id="scanner-int16",
    ),
    pytest.param(
        {"mag": (magnitude(), None), "phase": ((scanner_units() + 4096) // 2, None)},
        ("scanner-unsigned", "values"),
        "local",
        id="scanner-unsigned-0-to-4095",
    ),
    pytest.param(
        {"real": (magnitude(4) - 50.0, None), "imag": (magnitude(5) - 50.0, None)}, None, "local", id="real-imag"
    ),
    pytest.param(
        {"mag": (magnitude(), None), "phase": (scanner_units(), None)},
        ("scanner", "values"),
        "dask",
        id="scanner-int16-on-dask",
    ),
]


@pytest.mark.parametrize("images, units, engine", PAIR_CASES)
def test_a_pair_is_corrected_as_quorvel_unring_corrects_complex_data(
    tmp_path, capfd, request, complex_series, images, units, engine
):
    root = complex_series("pairs", {"a": images})
    out_dir = tmp_path / "derivatives"
    extra = ["--dask-scheduler", request.getfixturevalue("dask_scheduler")] if engine == "dask" else []
    code, err = run(capfd, "bids", root, out_dir, "participant", "--verbose", *extra)
    assert code == 0, err
    first, second = images
    assert f"done {STEM.format(first)}_dwi.nii.gz with sub-01_acq-a_part-{second}_dwi.nii.gz" in err

    reference = tmp_path / "reference"
    reference.mkdir()
    if second == "phase":
        code, err = run(
            capfd, "unring", input_path(root, "mag"), reference / "mag.nii.gz", "--phase", input_path(root, "phase"),
            "--phase-out", reference / "phase.nii.gz", "--dtype", "input",
        )
        assert code == 0, err
        assert f"phase in {units[0]}" in err
        expected = {part: read(reference / f"{part}.nii.gz") for part in images}
    else:
        combined = read(input_path(root, "real")) + 1j * read(input_path(root, "imag"))
        nib.save(nib.Nifti1Image(combined.astype(np.complex64), np.diag([2.0, 2.0, 2.5, 1.0])), reference / "c.nii")
        assert run(capfd, "unring", reference / "c.nii", reference / "out.nii")[0] == 0
        corrected = read(reference / "out.nii")
        expected = {"real": corrected.real, "imag": corrected.imag}

    for part, (data, _) in images.items():
        written = nib.load(output_path(out_dir, part))
        assert written.get_data_dtype() == data.dtype, part
        np.testing.assert_array_equal(np.asarray(written.dataobj), expected[part], err_msg=part)
        sidecar = json.loads(output_path(out_dir, part).with_suffix("").with_suffix(".json").read_text())
        assert sidecar["Sources"] == [f"bids:raw:{STEM.format(p)}_dwi.nii.gz" for p in images]
        assert sidecar["SkullStripped"] is False
        record = sidecar["QuorvelUnring"]
        assert record["PairedInput"]["Size"] == input_path(root, second).stat().st_size
        if units is not None:
            assert (record["Settings"]["PhaseUnits"], record["Settings"]["PhaseUnitsFrom"]) == units
        if part == "phase":
            assert sidecar["Units"] == ("rad" if units[0] == "radians" else "arbitrary")
        assert (out_dir / f"{STEM.format(part)}_dwi.bval").read_text() == "0 1000\n"

    # One report section for the pair, with the phase's pictures.
    assert "<h3>Phase" in (out_dir / f"docs/reports/sub-01/sub-01_acq-a_part-{first}_desc-unring_dwi.html").read_text()

    # Both inputs are recorded: the next run skips the pair, and redoes it when either input changes.
    assert "0 done, 1 skipped" in run(capfd, "bids", root, out_dir, "participant")[1]
    phase = input_path(root, second)
    phase.write_bytes(phase.read_bytes())
    assert "1 done, 0 skipped" in run(capfd, "bids", root, out_dir, "participant")[1]


# (the images of the series, the words of the one failure line)
UNPAIRED_CASES = [
    pytest.param(
        {"phase": (radians(), {"Units": "rad"})},
        "sub-01_acq-a_part-phase_dwi.nii.gz is the phase image of complex data without its magnitude image "
        "sub-01_acq-a_part-mag_dwi.nii.gz; it is never corrected alone",
        id="lone-phase",
    ),
    pytest.param(
        {"imag": (magnitude(), None)},
        "is the imaginary part of complex data without its real part sub-01_acq-a_part-real_dwi.nii.gz",
        id="lone-imaginary",
    ),
    pytest.param(
        {"mag": (magnitude(), None), "phase": (radians()[:, :6], {"Units": "rad"})},
        "has shape (10, 6, 3, 2), IN ",
        id="mismatched-shapes",
    ),
    pytest.param(
        {"mag": (magnitude(), None), "phase": (np.round(radians()).astype(np.int16), None)},
        "int16, PHASE_IN's type, cannot hold phases in radians; give --dtype float32",
        id="radians-in-integers",
    ),
    pytest.param(
        {"real": (magnitude(), None), "imag": (magnitude().astype(np.complex64), None)},
        "is complex; an imaginary part holds real numbers",
        id="complex-imaginary-part",
    ),
    pytest.param(
        {"real": (magnitude().astype(np.complex64), None), "imag": (magnitude(), None)},
        "is complex and holds its own phase; an imaginary part goes with a real part",
        id="complex-real-part",
    ),
    pytest.param(
        {"mag": (magnitude(), None), "phase": (np.where(radians() > 0, 10.5, -10.5).astype(np.float32), None)},
        "holds values from -10.5 to 10.5: neither radians (within ±3.1416) nor the scanner's whole numbers",
        id="phase-in-no-known-units",
    ),
]


@pytest.mark.parametrize("images, words", UNPAIRED_CASES)
def test_half_of_complex_data_is_never_corrected_alone(tmp_path, capfd, complex_series, images, words):
    root = complex_series("unpaired", {"a": images})
    out_dir = tmp_path / "derivatives"
    code, err = run(capfd, "bids", root, out_dir, "participant")
    failures = [line for line in err.splitlines() if line.startswith("quorvel bids: failed")]
    assert code == 1
    assert len(failures) == 1 and words in failures[0], err
    assert not (out_dir / "sub-01/dwi").exists() or not any((out_dir / "sub-01/dwi").iterdir())


def test_a_pair_with_different_affines_fails_naming_both(tmp_path, capfd, complex_series):
    root = complex_series("affines", {"a": {"mag": (magnitude(), None), "phase": (radians(), {"Units": "rad"})}})
    phase = input_path(root, "phase")
    image = nib.load(phase)
    nib.save(nib.Nifti1Image(np.asarray(image.dataobj), np.diag([2.0, 2.0, 3.0, 1.0])), phase)
    code, err = run(capfd, "bids", root, tmp_path / "derivatives", "participant")
    assert code == 1
    assert f"PHASE_IN {phase} and IN {input_path(root, 'mag')} have different affines" in err


def test_a_part_stored_twice_fails_the_pair_naming_both_files(tmp_path, capfd, complex_series):
    root = complex_series("twice", {"a": {"mag": (magnitude(), None), "phase": (radians(), {"Units": "rad"})}})
    phase = input_path(root, "phase")
    nib.save(nib.load(phase), phase.with_name(phase.name.removesuffix(".gz")))
    out_dir = tmp_path / "derivatives"

    code, err = run(capfd, "bids", root, out_dir, "participant")

    both = "sub-01/dwi/sub-01_acq-a_part-phase_dwi.nii and sub-01/dwi/sub-01_acq-a_part-phase_dwi.nii.gz"
    failures = sorted(line for line in err.splitlines() if line.startswith("quorvel bids: failed"))
    assert code == 1
    assert failures == [
        "quorvel bids: failed sub-01/dwi/sub-01_acq-a_part-mag_dwi.nii.gz: its phase image is ambiguous, stored as "
        f"both {both}; it is not corrected alone",
        *(
            f"quorvel bids: failed sub-01/dwi/sub-01_acq-a_part-phase_dwi.{suffix}: {both} would both give "
            "sub-01/dwi/sub-01_acq-a_part-phase_desc-unring_dwi.nii.gz; neither is corrected"
            for suffix in ("nii.gz", "nii")
        ),
    ], err
    assert not (out_dir / "sub-01/dwi").exists() or not any((out_dir / "sub-01/dwi").iterdir())


def validate(folder, recursive=False):
    """The validator's errors for a dataset folder, and with recursive for the datasets in its derivatives/ too, as
    (code, location)."""
    validator = Path(sys.executable).parent / "bids-validator-deno"
    command = [validator, "--format", "json", *(["--recursive"] if recursive else []), folder]
    result = subprocess.run(command, capture_output=True, text=True, timeout=300)
    report = json.loads(result.stdout)
    issues = report["issues"]["issues"]
    for name, derivative in report.get("derivativesSummary", {}).items():
        issues += [
            {**issue, "location": name + (issue.get("location") or "")} for issue in derivative["issues"]["issues"]
        ]
    return [(issue["code"], issue.get("location")) for issue in issues if issue["severity"] == "error"]


@pytest.mark.parametrize("placement", ["beside-the-dataset", "inside-its-derivatives"])
def test_the_derivatives_pass_the_bids_validator(tmp_path, capfd, request, bids_dataset, complex_series, placement):
    # The plain fixture's corrupt image and its dataset-level files are not valid BIDS; two clean subjects are.
    plain = tmp_path / "plain"
    plain.mkdir()
    for name in ("dataset_description.json", "sub-01", "sub-02"):
        (bids_dataset / name).rename(plain / name)
    (plain / "sub-02/sub-02_dwi.json").unlink()
    for path in plain.rglob("*_dwi.nii.gz"):
        stem = str(path).removesuffix(".nii.gz")
        Path(f"{stem}.json").write_text(json.dumps({"PhaseEncodingDirection": "j", "TotalReadoutTime": 0.05}))
        volumes = nib.load(path).shape[3]
        Path(f"{stem}.bval").write_text(" ".join(["0"] + ["1000"] * (volumes - 1)) + "\n")
        Path(f"{stem}.bvec").write_text("\n".join(" ".join(["0"] + ["1"] * (volumes - 1)) for _ in range(3)) + "\n")
    (plain / "participants.tsv").write_text("participant_id\nsub-01\nsub-02\n")
    complex_dataset = complex_series("complex", {
        "a": {"mag": (magnitude(), None), "phase": (scanner_units(), {"Units": "arbitrary"})},
        "b": {"mag": (magnitude(), None), "phase": (radians(), {"Units": "rad"})},
        "c": {"real": (magnitude(4) - 50.0, None), "imag": (magnitude(5) - 50.0, None)},
    })

    inside = placement == "inside-its-derivatives"
    if inside:
        # The run validates its input too.
        request.getfixturevalue("bids_validator")
    for root in (plain, complex_dataset):
        assert validate(root) == [], root
        out_dir = root / "derivatives/quorvel" if inside else tmp_path / f"{root.name}-derivatives"
        code, err = run(capfd, "bids", root, out_dir, "participant")
        assert code == 0, err
        validation = json.loads(next((out_dir / "logs").glob("*.json")).read_text())["Validation"]
        assert validation.startswith("passed" if inside else "not run"), validation
        # Inside, the validator run over the raw dataset reads no .bidsignore of the derivatives'.
        assert (validate(root, recursive=True) if inside else validate(out_dir)) == [], root


def test_an_invalid_dataset_stops_the_run_unless_validation_is_skipped(tmp_path, capfd, bids_dataset, bids_validator):
    out_dir = tmp_path / "derivatives"
    code, err = run(capfd, "bids", bids_dataset, out_dir, "participant", "--participant-label", "01")

    assert code == 2 and not out_dir.exists()
    *listed, last = err.splitlines()
    assert listed and all(line.startswith("quorvel bids: BIDS validator: ") for line in listed), err
    assert last.startswith(f"quorvel bids: error: BIDS_DIR {bids_dataset} is not valid BIDS") and "skip" in last

    skipping = ["--participant-label", "01", "--skip-bids-validation"]
    code, err = run(capfd, "bids", bids_dataset, out_dir, "participant", *skipping)
    assert code == 0, err
    validation = json.loads(next((out_dir / "logs").glob("*.json")).read_text())["Validation"]
    assert validation == "skipped (--skip-bids-validation)"


def test_no_output_of_a_pair_is_readable_by_those_who_may_not_read_either_image(tmp_path, capfd, complex_series):
    root = complex_series("private", {"a": {"mag": (magnitude(), None), "phase": (radians(), {"Units": "rad"})}})
    input_path(root, "phase").chmod(0o600)
    out_dir = tmp_path / "out"
    code, err = run(capfd, "bids", root, out_dir, "participant")
    assert code == 0, err
    outputs = [path for path in (out_dir / "sub-01").rglob("*") if path.is_file()]
    assert len(outputs) >= 6  # two images, their sidecars, the copies
    for path in outputs:
        assert path.stat().st_mode & 0o077 == 0, path
