import hashlib
import json
import os
import subprocess
import sys
from pathlib import Path

import nibabel as nib
import numpy as np
import pytest
from PIL import Image

import quorvel
from quorvel_tools.cli import main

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
    assert listing(tmp_path) == sorted([source.name, f"out{suffix}"])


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


@pytest.mark.parametrize("units", ["radians", "scanner"])
def test_phase_is_corrected_with_the_magnitude_in_its_own_units(tmp_path, capfd, units):
    shape = (12, 10, 2)
    magnitude = image_data(shape)
    rng = np.random.default_rng(1)
    if units == "scanner":
        stored_phase = rng.integers(-4096, 4096, shape).astype(np.int16)
        radians = stored_phase * np.pi / 4096
    else:
        stored_phase = radians = rng.uniform(-np.pi, np.pi, shape)
    source = write_nifti(tmp_path / "mag.nii", magnitude, dtype=np.float64)
    phase_source = write_nifti(tmp_path / "phase.nii", stored_phase, dtype=stored_phase.dtype)
    code, _, err = run(
        capfd, "unring", source, tmp_path / "out.nii", "--phase", phase_source, "--phase-out",
        tmp_path / "phase_out.nii", "--phase-units", units, "--pf", "1", "--dtype", "float64",
    )
    assert code == 0, err

    to_slices = (0, 3, 2, 1)
    expected, expected_phase = unring_direct(
        magnitude[None].transpose(to_slices), phase=radians[None].transpose(to_slices), pfv=1.0, phase_flag=True
    )
    if units == "scanner":
        expected_phase = expected_phase * 4096 / np.pi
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
    pytest.param("not json", ["--pf", "1"], (1.0, True), None, id="unreadable sidecar unread with --pf 1"),
    pytest.param(
        {"PartialFourier": 0.5, "PhaseEncodingDirection": "j"}, [], 1, "PartialFourier 0.5",
        id="unsupported fraction 0.5",
    ),
    pytest.param(
        {"PartialFourier": "6/8", "PhaseEncodingDirection": "j"}, [], 1, "PartialFourier '6/8'",
        id="fraction as text",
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
        {"in.nii": (8, 6, 2, 3)}, ["in.nii", "out.nii", "--axes", "3,0"], 2, "axis 3 is not a spatial axis",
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
    pytest.param({"in.nii": (8, 6, 2)}, ["in.nii", "out.img"], 2, "must end in .nii or .nii.gz", id="OUT not NIfTI"),
    pytest.param({"in.nii": (8, 6, 2)}, ["in.nii", "no/such/out.nii"], 2, "does not exist", id="OUT folder missing"),
    pytest.param(
        {"in.nii": (8, 6, 2), "out.nii": (8, 6, 2)}, ["in.nii", "out.nii"], 2, "out.nii already exists",
        id="OUT exists",
    ),
    pytest.param({"in.nii": (8, 6, 2)}, ["in.nii", "./in.nii", "--force"], 2, "is an input", id="OUT is IN"),
    pytest.param(
        {"in.nii": (8, 6, 2), "ph.nii": (8, 6, 2)}, ["in.nii", "out.nii", "--phase", "ph.nii"], 2, "go together",
        id="--phase without --phase-out",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2), "ph.nii": (8, 6, 3)},
        ["in.nii", "out.nii", "--phase", "ph.nii", "--phase-out", "po.nii"],
        2,
        "has shape (8, 6, 3), IN has (8, 6, 2)",
        id="phase shape differs",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2), "ph.nii": (8, 6, 2)},
        ["in.nii", "out.nii", "--phase", "ph.nii", "--phase-out", "po.nii"],
        1,
        "outside -pi..pi radians; for scanner units give --phase-units scanner",
        id="phase beyond pi",
    ),
    pytest.param(
        {"in.nii": (8, 6, 2), "ph.nii": (8, 6, 2)},
        ["in.nii", "out.nii", "--phase", "ph.nii", "--phase-out", "po.nii", "--dtype", "int16"],
        2,
        "cannot hold phases in radians",
        id="integer --dtype for radians",
    ),
]


@pytest.mark.parametrize("files, arguments, code, words", FAILURE_CASES)
def test_failures_report_one_line_and_leave_nothing(tmp_path, capfd, monkeypatch, files, arguments, code, words):
    monkeypatch.chdir(tmp_path)
    for name, content in files.items():
        if callable(content):
            content(tmp_path / name)
        else:
            write_nifti(tmp_path / name, image_data(content))
    before = {name: (tmp_path / name).read_bytes() for name in listing(tmp_path)}

    result, out, err = run(capfd, "unring", *arguments)

    assert result == code
    assert out == ""
    assert err.count("\n") == 1 and err.startswith("quorvel") and words in err, err
    assert {name: (tmp_path / name).read_bytes() for name in listing(tmp_path)} == before


def test_a_failure_while_writing_removes_every_temporary_file(tmp_path, capfd, monkeypatch):
    from quorvel_tools import preview

    def broken(path, before, after):
        path.write_bytes(b"half a picture")
        raise OSError(28, "No space left on device", str(path))

    monkeypatch.setattr(preview, "save_preview", broken)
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


def test_version_is_the_installed_package_version(capfd):
    from importlib.metadata import version

    import quorvel_tools

    assert quorvel_tools.__version__ == version("quorvel")
    assert run(capfd, "--version") == (0, f"quorvel {version('quorvel')}\n", "")


def test_nthreads_caps_the_correction_threads_for_the_run_only(tmp_path, capfd, monkeypatch):
    monkeypatch.delenv("QUORVEL_NUM_THREADS", raising=False)
    source = write_nifti(tmp_path / "in.nii", image_data((8, 6, 4, 2)))
    code, out, err = run(capfd, "unring", source, tmp_path / "out.nii", "--pf", "1", "--verbose", "--nthreads", "1")
    assert code == 0, err
    assert [line for line in out.splitlines() if line.startswith("Thread ")] == ["Thread 0 processing slices 0 to 4"] * 2
    assert "QUORVEL_NUM_THREADS" not in os.environ
