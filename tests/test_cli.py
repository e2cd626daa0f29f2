import hashlib
import json
import os
import random
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import nibabel as nib
import numpy as np
import pytest
from PIL import Image

import quorvel
from quorvel_tools.cli import main
from quorvel_tools.io.quiet import descriptor_1_hidden

AFFINE = np.array([[0.0, 0.0, 2.5, -30.0], [-1.5, 0.0, 0.0, 40.0], [0.0, 2.0, 0.0, -12.0], [0.0, 0.0, 0.0, 1.0]])


def image_data(shape, seed=0, scale=100.0):
    return np.random.default_rng(seed).random(shape) * scale + 1.0


def write_nifti(path, data, image_class=nib.Nifti1Image, dtype=np.float32, sidecar=None):
    image = image_class(np.asarray(data).astype(dtype), AFFINE)
    nib.save(image, path)
    if sidecar is not None:
        Path(str(path).removesuffix(".gz").removesuffix(".nii") + ".json").write_text(json.dumps(sidecar))
    return path


def read(path):
    return np.asarray(nib.load(path).dataobj)


def unring_direct(data, **arguments):
    """The extension itself, on a private copy."""
    return quorvel.unring(np.array(data, dtype=np.float64, order="C"), **arguments)


def listing(folder):
    return sorted(path.name for path in Path(folder).iterdir())


def run(capfd, *arguments):
    code = main([str(argument) for argument in arguments])
    out, err = capfd.readouterr()
    return code, out, err


@pytest.mark.parametrize(
    "image_class, suffix",
    [(nib.Nifti1Image, ".nii.gz"), (nib.Nifti2Image, ".nii")],
    ids=["NIfTI-1 .nii.gz", "NIfTI-2 .nii"],
)
def test_round_trip_keeps_header_affine_and_input(tmp_path, capfd, image_class, suffix):
    source = tmp_path / f"in{suffix}"
    raw = np.round(image_data((12, 10, 3), scale=1000.0)).astype(np.int16)
    image = image_class(raw, AFFINE)
    image.header.set_slope_inter(0.5, 10.0)
    image.header.set_qform(AFFINE, code=1)
    image.header.set_sform(AFFINE, code=2)
    image.header.set_xyzt_units("mm", "sec")
    image.header["descrip"] = b"round trip"
    image.header.extensions.append(nib.nifti1.Nifti1Extension("comment", b"kept"))
    nib.save(image, source)
    digest = hashlib.sha256(source.read_bytes()).hexdigest()

    code, out, err = run(capfd, "unring", source, tmp_path / f"out{suffix}", "--pf", "1")
    assert (code, out) == (0, "")

    written = nib.load(tmp_path / f"out{suffix}")
    original = nib.load(source)
    assert type(written) is image_class
    assert written.get_data_dtype() == np.float32
    np.testing.assert_array_equal(written.affine, original.affine)
    changed = {"datatype", "bitpix", "scl_slope", "scl_inter"}
    for key in set(original.header.keys()) - changed:
        np.testing.assert_array_equal(written.header[key], original.header[key], err_msg=key)
    assert [e.get_content() for e in written.header.extensions] == [b"kept"]
    expected, _ = unring_direct(original.get_fdata()[None].transpose(0, 3, 2, 1), pfv=1.0)
    np.testing.assert_array_equal(read(written.get_filename()), expected.transpose(0, 3, 2, 1)[0].astype(np.float32))
    assert hashlib.sha256(source.read_bytes()).hexdigest() == digest
    assert listing(tmp_path) == sorted([source.name, f"out{suffix}", "out.json"])


@pytest.mark.parametrize(
    "dtype, scale, low, high",
    [
        pytest.param("uint8", 400.0, 0, 255, id="uint8"),
        pytest.param("int16", 400.0, -32768, 32767, id="int16"),
        pytest.param("uint16", 1e5, 0, 65535, id="uint16"),
    ],
)
def test_integer_output_is_rounded_and_clipped_with_a_count(tmp_path, capfd, dtype, scale, low, high):
    data = image_data((16, 12, 2), scale=scale)
    source = write_nifti(tmp_path / "in.nii", data, dtype=np.float64)
    code, _, err = run(capfd, "unring", source, tmp_path / "out.nii", "--pf", "1", "--dtype", dtype)
    assert code == 0

    expected, _ = unring_direct(data[None].transpose(0, 3, 2, 1), pfv=1.0)
    rounded = np.rint(expected.transpose(0, 3, 2, 1)[0])
    outside = np.count_nonzero((rounded < low) | (rounded > high))
    written = read(tmp_path / "out.nii")
    assert written.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(written, np.clip(rounded, low, high))
    if outside:
        assert f"clipped {outside} of {data.size} values of OUT to the {dtype} range {low}..{high}" in err
    else:
        assert "clipped" not in err


# (shape, options, axes of the image padded to 4-D in (volumes, slices, y, x) order, pfdimf)
AXIS_CASES = [
    pytest.param((10, 8, 3), ["--pe-axis", "1"], (3, 2, 1, 0), True, id="3-D, y partial"),
    pytest.param((10, 8, 3), ["--pe-axis", "0"], (3, 2, 1, 0), False, id="3-D, x partial"),
    pytest.param((6, 10, 8, 2), ["--axes", "1,2", "--pe-axis", "2"], (3, 0, 2, 1), True, id="4-D sagittal, y partial"),
    pytest.param((6, 10, 8), ["--axes", "2,0", "--pe-axis", "k"], (3, 1, 0, 2), False, id="3-D axes 2,0, pe axis k"),
    pytest.param((10, 8), ["--axes", "1,0", "--pe-axis", "0"], (3, 2, 0, 1), True, id="2-D axes swapped"),
]


@pytest.mark.parametrize("shape, options, order, pfdimf", AXIS_CASES)
def test_axes_map_onto_the_slice_layout(tmp_path, capfd, shape, options, order, pfdimf):
    data = image_data(shape, seed=len(shape))
    source = write_nifti(tmp_path / "in.nii", data, dtype=np.float64)
    code, _, err = run(capfd, "unring", source, tmp_path / "out.nii", "--pf", "6/8", "--dtype", "float64", *options)
    assert code == 0, err

    padded = data.reshape(shape + (1,) * (4 - len(shape)))
    expected, _ = unring_direct(padded.transpose(order), pfv=0.75, pfdimf=pfdimf)
    restored = expected.transpose(np.argsort(order)).reshape(shape)
    np.testing.assert_array_equal(read(tmp_path / "out.nii"), restored)


# (how the phase is stored, --phase-units, the phase's sidecar, the units used, the notice saying which)
PHASE_CASES = [
    pytest.param("radians", "radians", None, "radians", None, id="radians"),
    pytest.param("scanner", "scanner", None, "scanner", None, id="scanner"),
    pytest.param("radians", "auto", None, "radians", "phase in radians (PHASE_IN", id="auto-radians"),
    pytest.param("radians", "auto", {"Units": "rad"}, "radians", "phase in radians (Units rad in", id="auto-units-rad"),
    pytest.param(
        "scanner", "auto", {"Units": "arbitrary"}, "scanner", "phase in scanner units, -4096..4095 for -pi..pi",
        id="auto-scanner",
    ),
    pytest.param(
        "unsigned", "auto", None, "scanner-unsigned", "phase in scanner-unsigned units, 0..4095 for -pi..pi",
        id="auto-unsigned",
    ),
    pytest.param("unsigned", "scanner", None, "scanner", None, id="explicit-units-win"),
]


@pytest.mark.parametrize("stored, option, sidecar, units, words", PHASE_CASES)
def test_phase_is_corrected_with_the_magnitude_in_its_own_units(tmp_path, capfd, stored, option, sidecar, units, words):
    shape = (12, 10, 2)
    magnitude = image_data(shape)
    rng = np.random.default_rng(1)
    if stored == "radians":
        stored_phase = rng.uniform(-np.pi, np.pi, shape)
    else:
        stored_phase = rng.integers(-4096, 4096, shape).astype(np.int16)
        if stored == "unsigned":
            stored_phase = (stored_phase + 4096) // 2
    radians = {
        "radians": stored_phase,
        "scanner": stored_phase * np.pi / 4096,
        "scanner-unsigned": stored_phase * (np.pi / 2048) - np.pi,
    }[units]
    source = write_nifti(tmp_path / "mag.nii", magnitude, dtype=np.float64)
    phase_source = write_nifti(tmp_path / "phase.nii", stored_phase, dtype=stored_phase.dtype, sidecar=sidecar)
    code, _, err = run(
        capfd, "unring", source, tmp_path / "out.nii", "--phase", phase_source, "--phase-out",
        tmp_path / "phase_out.nii", "--phase-units", option, "--pf", "1", "--dtype", "float64",
    )
    assert code == 0, err
    assert err.startswith(f"quorvel: {words}") and err.count("\n") == 1 if words else err == "", err

    to_slices = (0, 3, 2, 1)
    expected, expected_phase = unring_direct(
        magnitude[None].transpose(to_slices), phase=radians[None].transpose(to_slices), pfv=1.0, phase_flag=True
    )
    if units == "scanner":
        expected_phase = expected_phase * 4096 / np.pi
    elif units == "scanner-unsigned":
        expected_phase = (expected_phase + np.pi) / (np.pi / 2048)
    np.testing.assert_array_equal(read(tmp_path / "out.nii"), expected.transpose(to_slices)[0])
    np.testing.assert_array_equal(read(tmp_path / "phase_out.nii"), expected_phase.transpose(to_slices)[0])


@pytest.fixture
def spy(monkeypatch):
    """Records the settings quorvel.unring is called with, and returns the magnitudes unchanged."""
    calls = []

    def unring(data, **arguments):
        calls.append(arguments)
        return np.abs(data), np.empty(0)

    monkeypatch.setattr(quorvel, "unring", unring)
    return calls


# (sidecar: fields, raw text or None for none, options, (pfv, pfdimf) or exit code, words in stderr or None
# for nothing on stderr)
SIDECAR_CASES = [
    pytest.param(None, [], (1.0, True), "no sidecar", id="no sidecar"),
    pytest.param({"EchoTime": 0.03}, [], (1.0, True), "no PartialFourier", id="no PartialFourier field"),
    pytest.param(
        {"PartialFourier": 1, "PhaseEncodingDirection": "k"}, [], (1.0, True), "full Fourier",
        id="full Fourier",
    ),
    pytest.param({"PartialFourier": 0.75, "PhaseEncodingDirection": "j"}, [], (0.75, True), "6/8", id="6/8 along j"),
    pytest.param(
        {"PartialFourier": 0.875, "PhaseEncodingDirection": "i-"}, [], (0.875, False), "7/8",
        id="7/8 along i-",
    ),
    pytest.param(
        {"PartialFourier": 0.6301, "PhaseEncodingAxis": "j"}, [], (0.625, True), "5/8",
        id="0.6301 taken as 5/8, PhaseEncodingAxis",
    ),
    pytest.param(
        {"PartialFourier": 0.75, "PhaseEncodingDirection": "i", "PhaseEncodingAxis": "j"}, [], (0.75, False), "axis 0",
        id="direction before axis",
    ),
    pytest.param(
        {"PartialFourier": 0.75, "PhaseEncodingDirection": "j"}, ["--axes", "1,2"], (0.75, False), "axis 1",
        id="j is x with --axes 1,2",
    ),
    pytest.param(
        {"PartialFourier": 0.75, "PhaseEncodingDirection": "j"}, ["--pe-axis", "0"], (0.75, False),
        "0 (from --pe-axis)",
        id="--pe-axis over the sidecar",
    ),
    pytest.param(
        {"PartialFourier": 0.5, "PhaseEncodingDirection": "j"}, ["--pf", "7/8"], (0.875, True), "7/8 (from --pf)",
        id="--pf over the sidecar",
    ),
    pytest.param(
        "not json", ["--pf", "1", "--mode", "2d", "--acquired-matrix", "none", "--no-metadata"], (1.0, True), None,
        id="unreadable sidecar unread with every setting given",
    ),
    pytest.param(
        {"MRAcquisitionType": "2D", "PartialFourier": 0.75, "PhaseEncodingDirection": "j"}, [], (0.75, True),
        "mode 2d (MRAcquisitionType 2D in", id="2-D acquisition said",
    ),
    pytest.param(
        {"PartialFourier": 0.5, "PhaseEncodingDirection": "j"}, [], 1, "PartialFourier 0.5",
        id="unsupported fraction 0.5",
    ),
    pytest.param(
        {"PartialFourier": "6/8", "PhaseEncodingDirection": "j"}, [], (0.75, True),
        "partial Fourier 6/8 along axis 1 (from PartialFourier '6/8' and PhaseEncodingDirection 'j' in",
        id="fraction as text",
    ),
    pytest.param(
        {"Manufacturer": "GE", "PhaseEncodingSteps": 80, "AcquisitionMatrixPE": 128, "PhaseEncodingDirection": "i"},
        [], (0.625, False), "partial Fourier 5/8 along axis 0 (from PhaseEncodingSteps 80 of AcquisitionMatrixPE 128 "
        "and PhaseEncodingDirection 'i' in", id="steps of the matrix, as GE's sidecars give them",
    ),
    pytest.param(
        {"Manufacturer": "Philips", "PartialFourier": 0.68, "PhaseEncodingDirection": "j"}, [], 1,
        "PartialFourier 0.68, which is not supported (5/8, 6/8, 7/8 or 1 for full Fourier); give --pf 5/8 or --pf 6/8",
        id="Philips half-scan factor 0.68",
    ),
    pytest.param(
        {"PartialFourier": 0.75, "PhaseEncodingDirection": "y"}, [], 1, "PhaseEncodingDirection 'y'",
        id="unknown direction y",
    ),
    pytest.param(
        {"PartialFourier": 0.75, "PhaseEncodingDirection": "k"}, [], 2, "not one of the in-plane axes 0,1",
        id="axis out of the plane",
    ),
    pytest.param({"PartialFourier": 0.75}, [], 2, "give --pe-axis", id="6/8 without a direction"),
    pytest.param("not json", [], 1, "not valid JSON", id="not JSON"),
    pytest.param([0.75], [], 1, "not a JSON object", id="not an object"),
]


@pytest.mark.parametrize("sidecar, options, expected, words", SIDECAR_CASES)
def test_sidecar_selects_the_sampling(tmp_path, capfd, spy, sidecar, options, expected, words):
    source = write_nifti(tmp_path / "in.nii.gz", image_data((8, 6, 4)))
    if sidecar is not None:
        text = sidecar if isinstance(sidecar, str) else json.dumps(sidecar)
        (tmp_path / "in.json").write_text(text)
    code, _, err = run(capfd, "unring", source, tmp_path / "out.nii.gz", *options)

    assert words in err if words else err == ""
    if isinstance(expected, int):
        assert code == expected
        assert len(spy) == 0 and not (tmp_path / "out.nii.gz").exists()
    else:
        assert code == 0, err
        fraction, pfdimf = expected
        assert spy[0]["pfv"] == fraction
        if fraction < 1.0:
            assert spy[0]["pfdimf"] == pfdimf


def text(content):
    """Writes content into the file it is given, for tables of files."""
    return lambda path: path.write_text(content)


def garbage(path):
    path.write_bytes(b"this is not an image" * 30)


# (files to make: name -> shape or a writer, arguments, exit code, words in the message)
FAILURE_CASES = [
    pytest.param({}, ["missing.nii", "out.nii"], 2, "IN missing.nii not found", id="IN missing"),
    pytest.param({"in.nii": garbage}, ["in.nii", "out.nii"], 1, "cannot read IN", id="IN not an image"),
    pytest.param({"in.nii": (5, 4, 3, 2, 2)}, ["in.nii", "out.nii"], 1, "5 dimension(s)", id="5-D image"),
    pytest.param({"in.nii": (8, 6, 2)}, ["in.nii", "out.nii", "--axes", "0,0"], 2, "must differ", id="same axis twice"),
    pytest.param(
        {"in.nii": (8, 6, 2)}, ["in.nii", "out.nii", "--axes", "0,1,2"], 2, "two axis numbers",
        id="three axes",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2)}, ["in.nii", "out.nii", "--axes", "0,3"], 2, "axis 3 is not a spatial axis",
        id="axis beyond a 3-D image",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2, 3)}, ["in.nii", "out.nii", "--axes", "3,0"], 2, "axis 3 is not a spatial axis of this 4-D",
        id="volume axis in the plane",
    ),
    pytest.param(
        {"in.nii": (8, 6)}, ["in.nii", "out.nii", "--axes", "0,2"], 2, "axis 2 is not a spatial axis",
        id="axis 2 of a 2-D image",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2)}, ["in.nii", "out.nii", "--pf", "0.5"], 2, "'0.5' is not one of auto",
        id="unsupported --pf",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2)}, ["in.nii", "out.nii", "--pf", "6/8", "--pe-axis", "2"], 2, "not one of the in-plane",
        id="--pe-axis out of the plane",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2)}, ["in.nii", "out.nii", "--dtype", "complex64"], 2, "invalid choice",
        id="unknown --dtype",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2)}, ["in.nii", "out.nii", "--minW", "4"], 2, "--minW 4 is larger than --maxW 3",
        id="--minW above --maxW",
    ),
    pytest.param({"in.nii": (8, 6, 2)}, ["in.nii", "out.nii", "--nsh", "0"], 2, "not between 1", id="--nsh 0"),
    pytest.param(
        {"in.nii": (8, 6, 2)}, ["in.nii", "out.nii", "--nthreads", "0"], 2, "'0' is not a positive whole number",
        id="--nthreads 0",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2)}, ["in.nii", "out.img"], 2, "must end in .nii, .nii.gz, .mif or .mif.gz",
        id="OUT of no known format",
    ),
    pytest.param({"in.nii": (8, 6, 2)}, ["in.nii", "no/such/out.nii"], 2, "does not exist", id="OUT folder missing"),
    pytest.param(
        {"in.nii": (8, 6, 2), "out.nii": (8, 6, 2)}, ["in.nii", "out.nii"], 2, "out.nii already exists",
        id="OUT exists",
    ),
    pytest.param({"in.nii": (8, 6, 2)}, ["in.nii", "./in.nii", "--force"], 2, "is an input", id="OUT is IN"),
    pytest.param(
        {"in.nii": (8, 6, 2)}, ["in.nii", "out.nii", "--report", "out.nii"], 2, "--report and OUT are the same file",
        id="--report is OUT",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2)}, ["in.nii", "out.nii", "--mode", "3d", "--axes", "0,2"], 2, "--axes is for mode 2d",
        id="--axes in mode 3d",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2)}, ["in.nii", "out.nii", "--mode", "3d", "--pf", "6/8"], 2,
        "--pf 6/8: mode 3d corrects full-Fourier data only", id="--pf in mode 3d",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2), "in.json": {"MRAcquisitionType": "3D", "PartialFourier": 0.75}}, ["in.nii", "out.nii"],
        2, "partial Fourier 6/8 (from PartialFourier 0.75 in in.json): mode 3d corrects full-Fourier data only",
        id="3-D partial Fourier",
    ),
    pytest.param(
        {"in.nii": (8, 6)}, ["in.nii", "out.nii", "--mode", "3d"], 2, "is 2-D; mode 3d corrects volumes",
        id="2-D image in mode 3d",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2)}, ["in.nii", "out.nii", "--acquired-matrix", "4"], 2,
        "argument --acquired-matrix: '4' is not auto, none, or acquired sizes NX,NY or NX,NY,NZ", id="one size",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2)}, ["in.nii", "out.nii", "--acquired-matrix", "4,7"], 2,
        "--acquired-matrix 4,7: axis 1 of IN in.nii holds 6 samples, fewer than 7", id="acquired above stored",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2)}, ["in.nii", "out.nii", "--acquired-matrix", "4,3,1"], 2,
        "--acquired-matrix 4,3,1: axis 2 is across the slices in mode 2d; give its stored size 2, or --mode 3d",
        id="acquired across the slices",
    ),
    pytest.param(
        {"in.nii": (8, 6)}, ["in.nii", "out.nii", "--acquired-matrix", "4,3,1"], 2,
        "--acquired-matrix 4,3,1: IN in.nii has 2 spatial axes", id="three sizes for a 2-D image",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2), "in.json": {"PhaseEncodingDirection": "j", "AcquisitionMatrixPE": 0}},
        ["in.nii", "out.nii", "--pf", "1"], 1,
        "in.json gives AcquisitionMatrixPE 0; expected a positive whole number (or give --acquired-matrix)",
        id="malformed acquired matrix",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2), "ph.nii": (8, 6, 2)}, ["in.nii", "out.nii", "--phase", "ph.nii"], 2, "go together",
        id="--phase without --phase-out",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2), "ph.nii": (8, 6, 3)},
        ["in.nii", "out.nii", "--phase", "ph.nii", "--phase-out", "po.nii"],
        2,
        "has shape (8, 6, 3), IN in.nii has (8, 6, 2)",
        id="phase shape differs",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2), "ph.nii": (8, 6, 2)},
        # Settings given, so that no notice about them comes before the data are read.
        ["in.nii", "out.nii", "--phase", "ph.nii", "--phase-out", "po.nii", "--pf", "1", "--phase-units", "radians"],
        1,
        "outside -pi..pi radians; for scanner units give --phase-units scanner",
        id="phase beyond pi",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2), "ph.nii": (8, 6, 2)},
        ["in.nii", "out.nii", "--phase", "ph.nii", "--phase-out", "po.nii", "--pf", "1"],
        1,
        "PHASE_IN ph.nii holds values from 1.",
        id="phase in no known units",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2), "ph.nii": lambda path: write_nifti(path, np.linspace(-3.1, 3.1, 96).reshape(8, 6, 2))},
        ["in.nii", "out.nii", "--phase", "ph.nii", "--phase-out", "po.nii", "--pf", "1", "--phase-units", "scanner"],
        1,
        "PHASE_IN ph.nii has values from -3.1 to 3.1 that are not whole numbers, which the scanner units "
        "(-4096..4095 for -pi..pi) are; for radians give --phase-units radians",
        id="radians given as scanner units",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2), "ph.nii": (8, 6, 2)},
        ["in.nii", "out.nii", "--phase", "ph.nii", "--phase-out", "po.nii", "--pf", "1", "--dtype", "int16",
         "--phase-units", "radians"],
        2,
        "--dtype int16 cannot hold phases in radians; give --dtype float32",
        id="integer --dtype for radians",
    ),
    pytest.param(
        {"sub-01_part-phase_dwi.nii": (8, 6, 2)},
        ["sub-01_part-phase_dwi.nii", "out.nii"],
        2,
        "is a phase image (part-phase); give its magnitude as IN and it as --phase",
        id="part-phase as IN",
    ),
    pytest.param(
        {"sub-01_part-imag_dwi.nii": (8, 6, 2)},
        ["sub-01_part-imag_dwi.nii", "out.nii"],
        2,
        "is one part of complex data (part-imag); correct it as a real and imaginary pair with quorvel bids",
        id="part-imag as IN",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2)}, ["in.nii", "in.nii.gz"], 2, "OUT's sidecar in.json is an input (the sidecar of IN)",
        id="OUT's sidecar would be IN's",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2), "in.bval": text("0 1000\n"), "out.bval": text("kept\n")},
        ["in.nii", "out.nii"], 2, "the copy of in.bval out.bval already exists", id="gradient copy exists",
    ),
]


@pytest.mark.parametrize("files, arguments, code, words", FAILURE_CASES)
def test_failures_report_one_line_and_leave_nothing(tmp_path, capfd, monkeypatch, files, arguments, code, words):
    monkeypatch.chdir(tmp_path)
    for name, content in files.items():
        if callable(content):
            content(tmp_path / name)
        elif isinstance(content, dict):
            (tmp_path / name).write_text(json.dumps(content))
        else:
            write_nifti(tmp_path / name, image_data(content))
    before = {name: (tmp_path / name).read_bytes() for name in listing(tmp_path)}

    result, out, err = run(capfd, "unring", *arguments)

    assert result == code
    assert out == ""
    assert err.count("\n") == 1 and err.startswith("quorvel") and words in err, err
    assert {name: (tmp_path / name).read_bytes() for name in listing(tmp_path)} == before


def test_a_failure_while_writing_removes_every_temporary_file(tmp_path, capfd, monkeypatch):
    from quorvel_tools.report import pictures

    def broken(path, before, after):
        path.write_bytes(b"half a picture")
        raise OSError(28, "No space left on device", str(path))

    monkeypatch.setattr(pictures, "save_preview", broken)
    source = write_nifti(tmp_path / "in.nii", image_data((8, 6, 2)))
    code, _, err = run(capfd, "unring", source, tmp_path / "out.nii", "--preview", tmp_path / "p.png", "--pf", "1")

    assert code == 1 and "No space left on device" in err
    assert listing(tmp_path) == ["in.nii"]


def test_preview_shows_before_after_and_difference(tmp_path, capfd):
    data = np.zeros((40, 32, 5))
    data[10:30, 8:24, :] = 100.0
    source = write_nifti(tmp_path / "in.nii", data)
    code, _, err = run(capfd, "unring", source, tmp_path / "out.nii", "--preview", tmp_path / "p.png", "--pf", "1")
    assert code == 0, err

    with Image.open(tmp_path / "p.png") as picture:
        assert picture.format == "PNG"
        pixels = np.asarray(picture)
    # Three panels of the (y, x) = (32, 40) slice, each enlarged 7 times, below a strip of labels.
    assert pixels.shape == (20 + 7 * 32, 3 * 7 * 40 + 2 * 4)
    before, after, difference = (pixels[20:, i * 284 : i * 284 + 280] for i in range(3))
    assert not np.array_equal(before, after)
    assert difference.min() < 100 < 128 < 160 < difference.max()


@pytest.mark.parametrize("verbose", [False, True], ids=["quiet", "verbose"])
def test_the_corrections_own_lines_show_only_when_verbose(tmp_path, capfd, verbose):
    source = write_nifti(tmp_path / "in.nii", image_data((8, 6, 2, 3)))
    flags = ["--verbose"] if verbose else []
    code, out, err = run(capfd, "unring", source, tmp_path / "out.nii", "--pf", "1", *flags)
    assert code == 0, err
    assert ("partial fourier fraction: 1" in out) == verbose
    assert out.count("minW: 1") == (3 if verbose else 0)


def test_console_script_runs_and_keeps_standard_output_clean(tmp_path):
    source = write_nifti(tmp_path / "in.nii", image_data((8, 6, 2)))
    script = Path(sys.executable).parent / "quorvel"
    done = subprocess.run([script, "unring", source, tmp_path / "out.nii"], capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, "")
    assert done.stderr == f"quorvel: no sidecar {tmp_path / 'in.json'}: assuming full Fourier\n"

    refused = subprocess.run([script, "unring", source, tmp_path / "out.nii"], capture_output=True, text=True)
    assert refused.returncode == 2
    assert refused.stderr.count("\n") == 1 and "already exists" in refused.stderr


@pytest.mark.parametrize("command", [[], ["unring"], ["bids"], ["demo"]], ids=["quorvel", "unring", "bids", "demo"])
def test_version_is_the_installed_package_version(capfd, command):
    from importlib.metadata import version

    import quorvel_tools

    assert quorvel_tools.__version__ == version("quorvel")
    assert run(capfd, *command, "--version") == (0, f"quorvel {version('quorvel')}\n", "")


def test_nthreads_caps_the_correction_threads_for_the_run_only(tmp_path, capfd, monkeypatch):
    monkeypatch.delenv("QUORVEL_NUM_THREADS", raising=False)
    source = write_nifti(tmp_path / "in.nii", image_data((8, 6, 4, 2)))
    code, out, err = run(capfd, "unring", source, tmp_path / "out.nii", "--pf", "1", "--verbose", "--nthreads", "1")
    assert code == 0, err
    assert [line for line in out.splitlines() if line.startswith("Thread ")] == ["Thread 0 processing slices 0 to 4"] * 2
    assert "QUORVEL_NUM_THREADS" not in os.environ


def nifti_of(data, dtype, slope_inter=None, image_class=nib.Nifti1Image):
    image = image_class(np.asarray(data).astype(dtype), AFFINE)
    if slope_inter is not None:
        image.header.set_slope_inter(*slope_inter)
    return image


# (name, shape as stored, stored type, scaling, options); every series is read, corrected and written volume by
# volume, and must give what one call of the function on the whole series gives.
STREAM_CASES = [
    pytest.param("in.nii.gz", (12, 10, 3, 5), np.float32, None, ["--pf", "6/8", "--pe-axis", "1"], id="float32-gz-4d"),
    pytest.param("in.nii", (12, 10, 3, 4), np.int16, (0.25, -3.0), ["--pf", "1"], id="int16-scaled-4d"),
    pytest.param("in.nii.gz", (12, 10, 3, 3), np.complex64, None, ["--pf", "7/8", "--pe-axis", "0"], id="complex64-4d"),
    pytest.param("in.nii", (10, 12, 4), np.float64, None, ["--pf", "5/8", "--pe-axis", "1"], id="float64-3d"),
    pytest.param("in.nii", (16, 9), np.uint8, None, ["--pf", "1"], id="uint8-2d"),
]


@pytest.mark.parametrize("name, shape, dtype, scaling, options", STREAM_CASES)
def test_streamed_output_equals_the_function_on_the_whole_series(tmp_path, capfd, name, shape, dtype, scaling, options):
    rng = np.random.default_rng(7)
    values = image_data(shape, scale=200.0)
    if np.dtype(dtype).kind == "c":
        values = values * np.exp(1j * rng.uniform(-np.pi, np.pi, shape))
    source = tmp_path / name
    image = nifti_of(values, dtype, scaling)
    nib.save(image, source)
    code, _, err = run(capfd, "unring", source, tmp_path / f"out{name[2:]}", *options)
    assert code == 0, err

    stored = nib.load(source)
    whole = np.asarray(stored.dataobj, dtype=np.complex128 if np.dtype(dtype).kind == "c" else np.float64)
    order = (3, 2, 1, 0)
    padded = whole.reshape(shape + (1,) * (4 - len(shape))).transpose(order)
    pfv = PF_FRACTIONS[options[1]]
    pfdimf = "--pe-axis" not in options or options[-1] == "1"
    written = nib.load(tmp_path / f"out{name[2:]}")
    if np.dtype(dtype).kind == "c":
        magnitude, phase = unring_direct(np.abs(padded), phase=np.angle(padded), pfv=pfv, pfdimf=pfdimf, phase_flag=True)
        expected = (magnitude * np.exp(1j * phase)).transpose(order).reshape(shape)
        assert written.get_data_dtype() == np.complex64
        np.testing.assert_allclose(np.asarray(written.dataobj), expected, rtol=1e-6, atol=1e-4)
        return
    expected, _ = unring_direct(padded, pfv=pfv, pfdimf=pfdimf)
    expected = expected.transpose(order).reshape(shape).astype(np.float32)
    np.testing.assert_array_equal(np.asarray(written.dataobj), expected)
    if name.endswith(".nii"):
        # Byte for byte what nibabel writes for the whole corrected series.
        whole_image = type(stored)(expected, stored.affine, stored.header)
        whole_image.set_data_dtype(np.float32)
        nib.save(whole_image, tmp_path / "whole.nii")
        assert (tmp_path / "out.nii").read_bytes() == (tmp_path / "whole.nii").read_bytes()


PF_FRACTIONS = {"1": 1.0, "7/8": 0.875, "6/8": 0.75, "5/8": 0.625}


@pytest.mark.parametrize(
    "dtype, expected_type", [("float32", np.float32), ("int16", np.int16)], ids=["float32", "int16"]
)
def test_complex_input_with_a_real_type_stores_the_corrected_magnitude(tmp_path, capfd, dtype, expected_type):
    shape = (10, 8, 2)
    values = image_data(shape) * np.exp(1j * np.random.default_rng(2).uniform(-3, 3, shape))
    nib.save(nifti_of(values, np.complex128), tmp_path / "in.nii")
    code, _, err = run(capfd, "unring", tmp_path / "in.nii", tmp_path / "out.nii", "--pf", "1", "--dtype", dtype)
    assert code == 0, err

    padded = values[..., None].transpose(3, 2, 1, 0)
    magnitude, _ = unring_direct(np.abs(padded), phase=np.angle(padded), pfv=1.0, phase_flag=True)
    expected = magnitude.transpose(3, 2, 1, 0)[..., 0]
    written = read(tmp_path / "out.nii")
    assert written.dtype == expected_type
    np.testing.assert_array_equal(written, np.rint(expected) if dtype == "int16" else expected.astype(np.float32))


@pytest.mark.parametrize(
    "bad, arguments, words",
    [
        pytest.param("nan", [], "IN in.nii has 3 values that are NaN or infinite", id="nan-in-magnitude"),
        pytest.param("inf", [], "IN in.nii has 3 values that are NaN or infinite", id="inf-in-magnitude"),
        pytest.param(
            "phase",
            ["--phase", "ph.nii", "--phase-out", "po.nii", "--phase-units", "radians"],
            "has values from -3 to 4",
            id="phase-range",
        ),
    ],
)
def test_a_bad_late_volume_fails_and_leaves_no_output(tmp_path, capfd, monkeypatch, bad, arguments, words):
    monkeypatch.chdir(tmp_path)
    data = image_data((8, 6, 2, 4))
    phase = np.full(data.shape, -3.0)
    if bad == "phase":
        phase[1, 1, 1, 3] = 4.0
    else:
        # One bad value in volume 1 and two in the last: the message counts them all.
        data[0, 0, 0, 1] = data[2, 3, 1, 3] = data[4, 4, 0, 3] = float(bad)
    write_nifti(tmp_path / "in.nii", data)
    write_nifti(tmp_path / "ph.nii", phase)
    code, out, err = run(
        capfd, "unring", "in.nii", "out.nii", "--pf", "1", "--preview", "p.png", "--report", "r.html", *arguments
    )
    assert (code, out) == (1, "")
    assert err.count("\n") == 1 and words in err, err
    assert listing(tmp_path) == ["in.nii", "ph.nii"]


RGB = np.dtype([("R", "u1"), ("G", "u1"), ("B", "u1")])


@pytest.mark.parametrize(
    "files, arguments, code, words",
    [
        pytest.param(
            {"in.nii": np.complex64, "ph.nii": np.float32},
            ["--phase", "ph.nii", "--phase-out", "po.nii"],
            2,
            "IN in.nii is complex and holds its own phase",
            id="complex-in-with-phase",
        ),
        pytest.param(
            {"in.nii": np.float32, "ph.nii": np.complex64},
            ["--phase", "ph.nii", "--phase-out", "po.nii"],
            1,
            "PHASE_IN ph.nii is complex",
            id="complex-phase",
        ),
        pytest.param({"in.nii": RGB}, [], 1, "stores values of type", id="rgb-image"),
    ],
)
def test_no_imaginary_part_or_odd_type_is_dropped_silently(tmp_path, capfd, monkeypatch, files, arguments, code, words):
    monkeypatch.chdir(tmp_path)
    for name, dtype in files.items():
        values = image_data((8, 6, 2))
        stored = np.zeros(values.shape, RGB) if dtype is RGB else values.astype(dtype)
        nib.save(nib.Nifti1Image(stored, AFFINE), name)
    result, out, err = run(capfd, "unring", "in.nii", "out.nii", "--pf", "1", *arguments)
    assert (result, out) == (code, "")
    assert err.count("\n") == 1 and words in err, err
    assert sorted(listing(tmp_path)) == sorted(files)


def test_a_truncated_compressed_input_fails_on_one_line_and_leaves_nothing(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_nifti(tmp_path / "full.nii.gz", image_data((8, 6, 2, 6)))
    content = (tmp_path / "full.nii.gz").read_bytes()
    (tmp_path / "in.nii.gz").write_bytes(content[: len(content) // 2])
    code, out, err = run(capfd, "unring", "in.nii.gz", "out.nii.gz", "--pf", "1")
    assert (code, out) == (1, "")
    assert err.count("\n") == 1 and "cannot read IN in.nii.gz" in err, err
    assert listing(tmp_path) == ["full.nii.gz", "in.nii.gz"]



@pytest.mark.parametrize(
    "options, sidecar, notice",
    [
        pytest.param(["--mode", "3d"], None, None, id="--mode 3d"),
        pytest.param([], {"MRAcquisitionType": "3D"}, "mode 3d (MRAcquisitionType 3D in", id="auto from sidecar"),
    ],
)
def test_mode_3d_corrects_each_volume_as_a_whole(tmp_path, capfd, options, sidecar, notice):
    from quorvel_tools import unring3d

    data = image_data((10, 9, 7, 2))
    source = write_nifti(tmp_path / "in.nii", data, dtype=np.float64, sidecar=sidecar)
    code, _, err = run(capfd, "unring", source, tmp_path / "out.nii", "--dtype", "float64", *options)
    assert code == 0, err
    assert (notice in err) if notice else "mode 3d" not in err

    expected, _ = unring3d(data.transpose(3, 2, 1, 0))
    np.testing.assert_array_equal(read(tmp_path / "out.nii"), expected.transpose(3, 2, 1, 0))


def link_to(target):
    return lambda path: path.symlink_to(target)


def folder(path):
    path.mkdir()


def tree(root):
    """Everything under root: each file's bytes, each link's target, each folder."""
    return {
        path.relative_to(root).as_posix(): (
            os.readlink(path) if path.is_symlink() else None if path.is_dir() else path.read_bytes()
        )
        for path in root.rglob("*")
    }


IMAGE = (8, 6, 2)

# (files to make: name -> shape, sidecar fields, raw bytes or a maker; arguments; exit code; words in the message)
HOSTILE_CASES = [
    pytest.param(
        {"in.nii": IMAGE, "in.json": {"PartialFourier": 1}}, ["in.nii", "out.nii", "--report", "in.json", "--force"],
        2, "--report in.json is an input (the sidecar of IN)", id="report-over-the-sidecar-it-reads",
    ),
    pytest.param(
        {"in.nii": IMAGE, "ph.nii": IMAGE, "ph.json": {}},
        ["in.nii", "out.nii", "--phase", "ph.nii", "--phase-out", "po.nii", "--preview", "ph.json", "--force"],
        2, "--preview ph.json is an input (the sidecar of PHASE_IN)", id="preview-over-the-phase-sidecar",
    ),
    pytest.param(
        {"in.nii": IMAGE, "out.nii": link_to("gone.nii")}, ["in.nii", "out.nii"],
        2, "OUT out.nii is a link to gone.nii, which does not exist; give --force", id="out-a-dangling-link",
    ),
    pytest.param(
        {"in.nii": IMAGE, "out.nii": folder}, ["in.nii", "out.nii", "--force"], 2, "OUT out.nii is a folder",
        id="out-a-folder",
    ),
    pytest.param(
        {"in.nii": IMAGE}, ["in.nii", "/proc/out.nii"], 2, "OUT /proc/out.nii: folder /proc cannot be written",
        id="folder-that-cannot-be-written",
    ),
    pytest.param(
        {"in.nii": IMAGE, "in.json": b"\xff\xfe{\x00}"}, ["in.nii", "out.nii"],
        1, "sidecar in.json is not valid JSON: 'utf-8' codec can't decode", id="binary-sidecar",
    ),
    pytest.param(
        {"in.nii": IMAGE}, ["in.nii", "out.nii", "--pf", "1", "--nsh", "4294967295"],
        1, "out of memory while correcting IN in.nii", id="out-of-memory",
    ),
    pytest.param(
        {"in.nii": (40, 40, 6, 2)}, ["in.nii", "small-disk/out.nii", "--pf", "1", "--report", "small-disk/r.html"],
        1, "cannot write OUT small-disk/out.nii: No space left on device", id="disk-full",
    ),
]


@pytest.mark.parametrize("files, arguments, code, words", HOSTILE_CASES)
def test_hostile_files_fail_on_one_line_and_leave_everything_as_it_was(
    tmp_path, capfd, monkeypatch, request, files, arguments, code, words
):
    monkeypatch.chdir(tmp_path)
    if any(argument.startswith("small-disk/") for argument in arguments):
        request.getfixturevalue("small_disk")
    for name, content in files.items():
        if callable(content):
            content(tmp_path / name)
        elif isinstance(content, bytes):
            (tmp_path / name).write_bytes(content)
        elif isinstance(content, dict):
            (tmp_path / name).write_text(json.dumps(content))
        else:
            write_nifti(tmp_path / name, image_data(content))
    before = tree(tmp_path)

    result, out, err = run(capfd, "unring", *arguments)

    assert (result, out) == (code, "")
    assert err.count("\n") == 1 and err.startswith("quorvel unring: error: ") and words in err, err
    assert tree(tmp_path) == before


@pytest.mark.parametrize(
    "number", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP], ids=["ctrl-c", "sigterm", "sighup"]
)
def test_a_stopped_run_removes_its_temporary_files(tmp_path, processes, number):
    source = write_nifti(tmp_path / "in.nii", image_data((40, 40, 6, 12)))
    command = [Path(sys.executable).parent / "quorvel", "unring", source, tmp_path / "out.nii.gz", "--pf", "1"]
    process = subprocess.Popen([*command, "--nsh", "400"], stderr=subprocess.PIPE, text=True)
    # Held while its output is staged, the run cannot finish before the signal comes.
    staged = lambda pids: next(tmp_path.glob(".out.nii.gz.*"), None)  # noqa: E731
    with processes.caught(lambda: [process.pid], staged, "the output being written"):
        process.send_signal(number)
    _, err = process.communicate(timeout=120)

    assert process.returncode == 1
    assert err.splitlines()[-1] == "quorvel unring: interrupted", err
    assert listing(tmp_path) == ["in.nii"]


def test_the_next_run_removes_what_a_killed_run_left_and_nothing_else(tmp_path, capfd, processes):
    source = write_nifti(tmp_path / "in.nii", image_data((40, 40, 6, 12)))
    command = [Path(sys.executable).parent / "quorvel", "unring", source, tmp_path / "out.nii.gz", "--pf", "1"]
    process = subprocess.Popen([*command, "--nsh", "400"], stderr=subprocess.PIPE, text=True)
    staged = lambda pids: next(tmp_path.glob(".out.nii.gz.*"), None)  # noqa: E731
    with processes.caught(lambda: [process.pid], staged, "the output being written") as (_, leftover):
        process.kill()
    process.communicate(timeout=120)
    assert leftover.exists()
    # Named like it, but not as the staging names its files.
    kept = [tmp_path / ".out.nii.gz.notes.nii.gz", tmp_path / ".other.nii.gz.abcd1234.nii.gz"]
    for path in kept:
        path.write_bytes(b"kept")

    code, _, err = run(capfd, "unring", source, tmp_path / "out.nii.gz", "--pf", "1", "--nsh", "2")

    assert code == 0, err
    assert [path for path in tmp_path.glob(".*") if path not in kept] == []
    assert all(path.read_bytes() == b"kept" for path in kept)


STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


@pytest.mark.stress
def test_a_signal_at_any_moment_ends_the_run_on_one_line(tmp_path, processes, busy_machine):
    """200 runs, four at a time on a machine kept busy, each sent Ctrl-C, SIGTERM or SIGHUP at a random moment of
    its first 1.5 s once it has caught them, the first thing it does: while its modules load, while it reads and
    while the correction runs. The correction alone would take minutes."""
    source = write_nifti(tmp_path / "in.nii", image_data((40, 40, 6, 12)))
    rng = random.Random(31)
    cases = [(index, rng.choice(STOPS), rng.uniform(0.0, 1.5)) for index in range(200)]

    def stopped(case):
        index, number, delay = case
        folder = tmp_path / f"run-{index}"
        folder.mkdir()
        command = [Path(sys.executable).parent / "quorvel", "unring", source, folder / "out.nii.gz", "--pf", "1"]
        arguments = [*command, "--nsh", "20000", "--nthreads", "1"]
        with subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as process:
            try:
                processes.wait_until(
                    lambda: processes.catches(process.pid, STOPS) or processes.gone(process.pid),
                    "the signals are caught",
                )
                time.sleep(delay)
                process.send_signal(number)
                out, err = process.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                # Still correcting: its outcome (killed) says so.
                process.kill()
                out, err = process.communicate()
            finally:
                process.kill()
        outcome = (process.returncode, out, err, listing(folder))
        return None if outcome == (1, "", "quorvel unring: interrupted\n", []) else (number.name, delay, *outcome)

    with ThreadPoolExecutor(4) as pool:
        failed = [outcome for outcome in pool.map(stopped, cases) if outcome is not None]

    assert failed == []


class SignalledWhileCollected:
    """Sends the process a signal from its finalizer, whose bytecode is where the handler then raises."""

    def __init__(self, number):
        self.number = number

    def __del__(self):
        os.kill(os.getpid(), self.number)
        for _ in range(1000):
            pass


def sleeps(collect, finished):
    collect()
    for _ in range(500):
        time.sleep(0.01)
    finished.append("slept")


def corrects(collect, finished):
    # Minutes of correction, started at once: the interpreter lock is not let go in between, and only the kernel
    # can deliver the signal again while the call holds it.
    data = np.ones((1, 2000, 64, 64))
    with descriptor_1_hidden():
        collect()
        quorvel.unring(data, nsh=400)
        finished.append("corrected")


@pytest.mark.parametrize("then", [sleeps, corrects], ids=["then-python", "then-a-correction"])
@pytest.mark.parametrize("number", STOPS, ids=["ctrl-c", "sigterm", "sighup"])
def test_a_signal_handled_in_a_finalizer_still_stops_the_command(capfd, monkeypatch, number, then):
    import quorvel_tools.cli.run

    finished = []

    def run_that_collects(arguments):
        then(lambda: SignalledWhileCollected(number), finished)
        return 0, None

    monkeypatch.setattr(quorvel_tools.cli.run, "run", run_that_collects)
    assert run(capfd, "unring", "in.nii", "out.nii") == (1, "", "quorvel unring: interrupted\n")
    assert finished == []


@pytest.mark.parametrize(
    "mode, expected",
    [
        pytest.param(0o644, 0o644, id="readable-by-all"),
        pytest.param(0o440, 0o640, id="read-only-for-owner-and-group"),
        pytest.param(0o600, 0o600, id="private"),
    ],
)
def test_outputs_let_no_one_read_what_the_input_keeps_from_them(tmp_path, capfd, mode, expected):
    source = write_nifti(tmp_path / "in.nii", image_data((8, 6, 2)))
    source.chmod(mode)
    outputs = [tmp_path / "out.nii", tmp_path / "p.png", tmp_path / "r.html"]
    saved = os.umask(0o022)
    try:
        code, _, err = run(
            capfd, "unring", source, outputs[0], "--pf", "1", "--preview", outputs[1], "--report", outputs[2]
        )
    finally:
        os.umask(saved)
    assert code == 0, err
    assert [path.stat().st_mode & 0o777 for path in outputs] == [expected] * 3


def test_dtype_input_keeps_the_inputs_type_and_scale_factors(tmp_path, capfd):
    data = image_data((12, 10, 2), scale=300.0)
    image = nib.Nifti1Image(np.round(data / 0.01).astype(np.int16), AFFINE)
    image.header.set_slope_inter(0.01, 0.0)
    nib.save(image, tmp_path / "in.nii")
    code, _, err = run(capfd, "unring", tmp_path / "in.nii", tmp_path / "out.nii", "--pf", "1", "--dtype", "input")
    assert code == 0, err

    written = nib.load(tmp_path / "out.nii")
    assert written.get_data_dtype() == np.int16
    assert (written.dataobj.slope, written.dataobj.inter) == (np.float32(0.01), 0.0)
    expected, _ = unring_direct(nib.load(tmp_path / "in.nii").get_fdata()[None].transpose(0, 3, 2, 1), pfv=1.0)
    # Stored to the input's precision, a hundredth, not rounded to whole numbers.
    np.testing.assert_allclose(written.get_fdata(), expected.transpose(0, 3, 2, 1)[0], rtol=0, atol=0.005 + 1e-9)


@pytest.mark.parametrize(
    ("options", "written"),
    [
        pytest.param([], ["out.bval", "out.bvec", "out.json"], id="sidecar and gradient copies"),
        pytest.param(["--no-metadata"], [], id="--no-metadata"),
    ],
)
def test_outputs_carry_the_input_s_metadata(tmp_path, capfd, options, written):
    carried = {"PartialFourier": 0.75, "PhaseEncodingDirection": "j", "EchoTime": 0.08}
    # IntendedFor's paths are the input dataset's: they name nothing beside OUT.
    sidecar = {**carried, "IntendedFor": ["bids::sub-01/dwi/sub-01_dwi.nii.gz"]}
    source = write_nifti(tmp_path / "in.nii.gz", image_data((12, 10, 3, 2)), sidecar=sidecar)
    gradients = {"in.bval": "0 1000\n", "in.bvec": "1 0\n0 1\n0 0\n"}
    for name, content in gradients.items():
        (tmp_path / name).write_text(content)
    os.chmod(tmp_path / "in.bvec", 0o600)
    inputs = listing(tmp_path)

    code, _, err = run(capfd, "unring", source, tmp_path / "out.nii.gz", *options)

    assert code == 0, err
    assert listing(tmp_path) == sorted(inputs + ["out.nii.gz"] + written)
    if not written:
        return
    for name, content in gradients.items():
        assert (tmp_path / name.replace("in", "out")).read_text() == content
    assert os.stat(tmp_path / "out.bvec").st_mode & 0o077 == 0
    fields = json.loads((tmp_path / "out.json").read_text())
    record = fields.pop("QuorvelUnring")
    assert fields == {
        "SkullStripped": False, **carried, "Description": "Gibbs ringing removed by quorvel (local subvoxel shifts)",
        "Sources": [source.absolute().as_uri()],
    }
    assert record["Settings"]["SampledFraction"] == 0.75 and record["Settings"]["PartiallySampledAxis"] == 1
    assert record["Input"]["SHA256"] == hashlib.sha256(source.read_bytes()).hexdigest()
    assert "in.json" in record["SettingsFrom"] and record["Version"]
