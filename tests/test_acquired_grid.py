"""Images the reconstruction interpolated: the band edge found in the data (never in a native image), metadata
checked against it, the grid measured from a series' first volumes along the voxel axes of each mode, and the
correction on the acquired grid, which leaves native images exactly as before."""

import json
from argparse import ArgumentTypeError

import nibabel as nib
import numpy as np
import pytest

import quorvel
from quorvel_tools import unring3d
from quorvel_tools.cli import main
from quorvel_tools.io.quiet import descriptor_1_hidden
from quorvel_tools.phantom import brain_image, ellipse_image, ellipsoid_volume, flat_mask, interpolated_acquisition
from quorvel_tools.pipeline.acquired_grid import (
    MEASURED_SAMPLES,
    AxisGrid,
    BandSpectra,
    measure_grid,
    on_acquired_grid,
    resolve_axis,
    shifts_per_voxel,
)
from quorvel_tools.pipeline.correction import Layout, correct_block
from quorvel_tools.pipeline.reader import Volume
from quorvel_tools.cli.options import parse_acquired_matrix
from quorvel_tools.metadata import MatrixReading
from quorvel_tools.settings import DEFAULT_AXES, Settings

SLICE_WEIGHTS = (1.0, 0.8, 0.6)


def slices(image, acquired, stored, fraction=1.0, axis=0, noise=0.0, seed=0):
    """(complex block (1, 3, y, x), truth (3, y, x)): an acquisition of image zero-filled onto stored, through
    three slices of decreasing brightness, each with its own noise."""
    oversample = -(-512 // min(stored))
    fine = image(int(np.lcm(stored[0], acquired[0])) * oversample)
    rng = np.random.default_rng(seed)
    made = [interpolated_acquisition(fine, acquired, stored, fraction, axis, noise, rng) for _ in SLICE_WEIGHTS]
    block = np.stack([w * m[0] for w, m in zip(SLICE_WEIGHTS, made)])[None]
    truth = np.stack([w * m[1] for w, m in zip(SLICE_WEIGHTS, made)])
    return block, truth


def edges(block, axes=(2, 3)):
    spectra = BandSpectra(axes)
    spectra.add(np.abs(block))
    return tuple(spectra.edge(axis).acquired for axis in axes)


def smoothed(block, sigma):
    """block low-pass filtered in-plane by a Gaussian of sigma voxels."""
    ky, kx = (np.fft.fftfreq(n) for n in block.shape[2:])
    gain = np.exp(-2 * np.pi**2 * sigma**2 * (ky[:, None] ** 2 + kx[None] ** 2))
    return np.fft.ifft2(np.fft.fft2(block) * gain)


def hamming(block):
    """block filtered in-plane by a Hamming window over its k-space, as some scanners reconstruct."""
    wy, wx = (0.54 + 0.46 * np.cos(2 * np.pi * np.fft.fftfreq(n)) for n in block.shape[2:])
    return np.fft.ifft2(np.fft.fft2(block) * wy[:, None] * wx[None])


# (image, stored side, sampled fraction, partially sampled axis, noise, filter)
NATIVE = [
    pytest.param(ellipse_image, 128, 1.0, 0, 0.0, None, id="ellipse 128"),
    pytest.param(ellipse_image, 127, 1.0, 0, 0.03, None, id="ellipse 127, noise"),
    pytest.param(brain_image, 97, 1.0, 0, 0.03, None, id="brain 97, noise"),
    pytest.param(brain_image, 200, 1.0, 0, 0.0, None, id="brain 200"),
    pytest.param(brain_image, 64, 1.0, 0, 0.03, None, id="brain 64, noise"),
    *[
        pytest.param(image, 128, fraction, axis, noise, None, id=f"{image.__name__} {fraction} along {'yx'[axis]}")
        for image, noise in ((ellipse_image, 0.0), (brain_image, 0.03))
        for fraction in (0.875, 0.75, 0.625)
        for axis in (0, 1)
    ],
    pytest.param(ellipse_image, 128, 0.75, 0, 0.0, lambda b: smoothed(b, 1.5), id="smoothed, sigma 1.5"),
    pytest.param(brain_image, 128, 1.0, 0, 0.0, lambda b: smoothed(b, 1.5), id="brain smoothed, sigma 1.5"),
    pytest.param(brain_image, 97, 1.0, 0, 0.0, lambda b: smoothed(b, 2.0), id="brain 97 smoothed, sigma 2"),
    pytest.param(ellipse_image, 64, 1.0, 0, 0.0, hamming, id="Hamming-filtered 64"),
    pytest.param(brain_image, 32, 1.0, 0, 0.0, lambda b: smoothed(b, 1.0), id="too short to tell"),
]


@pytest.mark.parametrize(("image", "side", "fraction", "axis", "noise", "filtered"), NATIVE)
def test_native_images_show_no_band_edge(image, side, fraction, axis, noise, filtered):
    block, _ = slices(image, (side, side), (side, side), fraction, axis, noise)
    if filtered is not None:
        block = filtered(block)
    assert edges(block) == (None, None)


# (image, stored side, acquired side, sampled fraction along y, noise, acquired sides found for y and x: exact for
# whole factors, within 4 samples for the others)
INTERPOLATED = [
    pytest.param(ellipse_image, 128, 64, 1.0, 0.0, (64, 64), id="ellipse 64 to 128"),
    pytest.param(brain_image, 128, 64, 1.0, 0.05, (64, 64), id="brain 64 to 128, noise"),
    pytest.param(brain_image, 128, 64, 0.75, 0.05, (64, 64), id="brain 64 to 128, 6/8 along y"),
    pytest.param(ellipse_image, 128, 96, 1.0, 0.05, (96, 96), id="ellipse 96 to 128"),
    pytest.param(brain_image, 128, 80, 0.75, 0.05, (80, 80), id="brain 80 to 128, 6/8 along y"),
    pytest.param(brain_image, 256, 128, 1.0, 0.05, (128, 128), id="brain 128 to 256"),
    pytest.param(ellipse_image, 200, 150, 1.0, 0.05, (150, 150), id="ellipse 150 to 200"),
]


@pytest.mark.parametrize(("image", "side", "acquired", "fraction", "noise", "found"), INTERPOLATED)
def test_interpolated_images_show_their_band_edge(image, side, acquired, fraction, noise, found):
    block, _ = slices(image, (acquired, acquired), (side, side), fraction, 0, noise)
    exact = side % acquired == 0
    assert edges(block) == (found if exact else pytest.approx(found, abs=4))


def test_band_edge_along_each_axis_of_a_volume():
    volume, _ = interpolated_acquisition(ellipsoid_volume(192), (64, 96, 64), (96, 96, 96))
    z, y, x = edges(volume[None], axes=(1, 2, 3))
    assert (z, y, x) == (pytest.approx(64, abs=4), None, pytest.approx(64, abs=4))


@pytest.fixture(scope="module")
def spectra():
    """BandSpectra of the y axis of an ellipse phantom acquired with 64 samples and of one acquired with 128, both
    stored with 128."""
    made = {}
    for acquired in (64, 128):
        block, _ = slices(ellipse_image, (acquired, acquired), (128, 128), noise=0.03)
        made[acquired] = BandSpectra((2,))
        made[acquired].add(np.abs(block))
    return made


# (acquired side of the data, metadata reading, grid, remark)
RESOLVED = [
    pytest.param(
        64, MatrixReading(64, 128, "AcquisitionMatrixPE 64, ReconMatrixPE 128"),
        AxisGrid(128, 64, "AcquisitionMatrixPE 64, ReconMatrixPE 128"), None, id="metadata confirmed",
    ),
    pytest.param(
        128, MatrixReading(64, 128, "AcquisitionMatrixPE 64, ReconMatrixPE 128"),
        AxisGrid(128, 128, "no band edge in the data"),
        "AcquisitionMatrixPE 64, ReconMatrixPE 128, but the data do not show a band edge there", id="contradicted",
    ),
    pytest.param(
        64, MatrixReading(128, 256, "AcquisitionMatrixPE 128, ReconMatrixPE 256"),
        AxisGrid(128, 64, "band edge in the data, 3.8 decades"),
        "AcquisitionMatrixPE 128, ReconMatrixPE 256 describe a grid of 256, not the 128 stored: set aside",
        id="image resampled since",
    ),
    pytest.param(
        64, MatrixReading(200, None, "BaseResolution 200"), AxisGrid(128, 64, "band edge in the data, 3.8 decades"),
        "BaseResolution 200 give more samples than the 128 stored: set aside", id="more than stored",
    ),
    pytest.param(
        64, MatrixReading(128, 128, "AcquisitionMatrixPE 128, ReconMatrixPE 128"),
        AxisGrid(128, 128, "AcquisitionMatrixPE 128, ReconMatrixPE 128"), None, id="metadata say native",
    ),
    pytest.param(64, None, AxisGrid(128, 64, "band edge in the data, 3.8 decades"), None, id="data alone"),
    pytest.param(128, None, AxisGrid(128, 128, "no band edge in the data"), None, id="native data alone"),
]


@pytest.mark.parametrize(("data", "reading", "grid", "remark"), RESOLVED)
def test_resolve_axis(spectra, data, reading, grid, remark):
    found, said = resolve_axis(128, reading, spectra[data], 2)
    if grid.source.startswith("band edge"):
        assert found.source.startswith("band edge in the data, ")
        found = AxisGrid(found.stored, found.acquired, grid.source)
    assert found == grid
    assert said == remark if remark is None else said.startswith(remark)


@pytest.mark.parametrize(
    ("stored", "reading", "grid"),
    [
        pytest.param(
            96, MatrixReading(48, None, "BaseResolution 48"), AxisGrid(96, 48, "BaseResolution 48"),
            id="metadata the data cannot check",
        ),
        pytest.param(
            32, None, AxisGrid(32, 32, "too few samples for the data to show a band edge"), id="too short to tell"
        ),
    ],
)
def test_resolve_axis_without_data(stored, reading, grid):
    assert resolve_axis(stored, reading) == (grid, None)


def in_voxel_order(block, axes):
    """The Layout of a volume whose in-plane axes are axes, and block (1, slices, y, x) in its voxel order."""
    (slice_axis,) = {0, 1, 2} - set(axes)
    order = (3, slice_axis, axes[1], axes[0])
    layout = Layout.for_image(tuple(block.shape[order.index(axis)] for axis in range(3)), axes)
    return layout, layout.from_slices(block)


def settings_for(fraction=1.0, mode="2d", axes=(0, 1), **search):
    """Settings of a correction with partial Fourier along y."""
    return Settings(mode, fraction, None if fraction == 1.0 else axes[1], DEFAULT_AXES if mode == "3d" else axes, **search)


# (mode, in-plane voxel axes (x, y), acquired sides of the block (y, x) or (z, y, x), stored sides, acquired sides
# found along the corrected voxel axes)
MAPPED = [
    pytest.param("2d", (0, 1), (128, 64), (128, 128), (64, 128), id="2d axes 0,1, x interpolated"),
    pytest.param("2d", (1, 2), (64, 128), (128, 128), (128, 64), id="2d axes 1,2, y interpolated"),
    pytest.param("3d", (0, 1), (48, 96, 96), (96, 96, 96), (96, 96, 48), id="3d, z interpolated"),
]


@pytest.mark.parametrize(("mode", "axes", "acquired", "stored", "found"), MAPPED)
def test_grid_along_the_voxel_axes_of_each_mode(mode, axes, acquired, stored, found):
    if mode == "3d":
        # Along 96 samples the magnitudes' leakage past a band at half of them falls too steadily to tell from a
        # smoothed image unless noise levels it, as it does in scans.
        rng = np.random.default_rng(0)
        block = np.abs(interpolated_acquisition(ellipsoid_volume(192), acquired, stored, noise=0.05, rng=rng)[0])[None]
    else:
        block = np.abs(slices(ellipse_image, acquired, stored)[0])
    layout, volume = in_voxel_order(block, axes)
    grid, volumes = measure_grid(settings_for(mode=mode, axes=axes), layout, iter([Volume(0, volume, None)]))
    assert tuple(axis_grid.acquired for axis_grid in grid.grids) == found
    assert grid.block_sizes(layout) == acquired
    assert [volume.index for volume in volumes] == [0]


FIRST = np.abs(slices(ellipse_image, (64, 64), (128, 128))[0])
NATIVE_READINGS = tuple(
    (axis, MatrixReading(128, 128, "AcquisitionMatrixPE 128, ReconMatrixPE 128")) for axis in (0, 1)
)

# (the settings' acquired matrix and metadata readings, volumes read before the grid is decided, its block sizes)
MEASURED = [
    pytest.param("auto", (), -(-MEASURED_SAMPLES // FIRST.size), (64, 64), id="the data decide"),
    pytest.param(
        "auto", ((1, MatrixReading(64, 128, "AcquisitionMatrixPE 64, ReconMatrixPE 128")),),
        -(-MEASURED_SAMPLES // FIRST.size), (64, 64), id="metadata along one axis, checked",
    ),
    pytest.param("auto", NATIVE_READINGS, 0, None, id="metadata say native along both: nothing read"),
    pytest.param("none", (), 0, None, id="none"),
    pytest.param((64, 32), (), 0, (32, 64), id="given"),
]


@pytest.mark.parametrize(("asked", "readings", "read", "sizes"), MEASURED)
def test_the_grid_comes_from_the_first_volumes_and_every_volume_goes_on(asked, readings, read, sizes):
    layout, volume = in_voxel_order(FIRST, (0, 1))
    taken = []

    def volumes():
        for index in range(20):
            taken.append(index)
            yield Volume(index, volume * (1.0 + 0.01 * index), None)

    settings = Settings("2d", 1.0, None, (0, 1), acquired_matrix=asked, matrix_readings=readings)
    grid, rest = measure_grid(settings, layout, volumes())
    assert (len(taken), grid.block_sizes(layout)) == (read, sizes)
    assert [volume.index for volume in rest] == list(range(20))


# (mode, stored sides, acquired sides): whole and fractional factors whose fine grid holds the stored samples.
ROUND_TRIPS = [
    pytest.param("2d", (24, 18), (12, 18), id="2 along y"),
    pytest.param("2d", (24, 24), (18, 12), id="4/3 and 2"),
    pytest.param("2d", (21, 15), (7, 10), id="odd: 3 and 3/2"),
    pytest.param("3d", (12, 16, 9), (6, 12, 9), id="3d: 2 and 4/3"),
]


@pytest.mark.parametrize(("mode", "stored", "acquired"), ROUND_TRIPS)
@pytest.mark.parametrize("with_phase", [False, True], ids=["magnitude", "with phase"])
def test_subsets_go_back_to_their_places(rng, mode, stored, acquired, with_phase):
    # With nsh 0 nothing is corrected, so what comes back is the volume cut into subsets and put back together.
    shape = (1, 3, *stored) if mode == "2d" else (1, *stored)
    block = 5.0 + rng.random(shape)
    phase = rng.uniform(-1.0, 1.0, size=shape) if with_phase else None
    with descriptor_1_hidden():
        magnitude, corrected_phase = correct_block(settings_for(mode=mode, nsh=0), block.copy(), phase, acquired)
    np.testing.assert_allclose(magnitude, block, rtol=0, atol=1e-9)
    if with_phase:
        np.testing.assert_allclose(corrected_phase, phase, rtol=0, atol=1e-9)


def flat_and_whole(corrected, truth):
    flat = np.stack([flat_mask(t) for t in truth]) & (truth > 0)
    error = corrected - truth
    return np.sqrt(np.mean(error[flat] ** 2)), np.sqrt(np.mean(error**2))


# (image, acquired, stored, sampled fraction along y, with phase; most flat-region and whole-image error, each as a
# share of the correction on the stored grid)
QUALITY = [
    pytest.param(ellipse_image, 64, 128, 1.0, False, 0.6, 1.10, id="ellipse 64 to 128"),
    pytest.param(brain_image, 64, 128, 1.0, False, 0.6, 1.10, id="brain 64 to 128"),
    pytest.param(ellipse_image, 96, 128, 1.0, False, 0.6, 1.0, id="ellipse 96 to 128"),
    pytest.param(brain_image, 96, 128, 1.0, True, 0.6, 1.0, id="brain 96 to 128, with phase"),
    pytest.param(ellipse_image, 64, 128, 0.75, True, 0.65, 1.10, id="ellipse 64 to 128, 6/8, with phase"),
    pytest.param(brain_image, 64, 128, 0.75, False, 0.6, 1.15, id="brain 64 to 128, 6/8"),
]


@pytest.mark.parametrize(("image", "acquired", "stored", "fraction", "with_phase", "flat", "whole"), QUALITY)
def test_correction_on_the_acquired_grid_removes_more_ringing(image, acquired, stored, fraction, with_phase, flat,
                                                              whole):
    block, truth = slices(image, (acquired, acquired), (stored, stored), fraction)
    magnitude = np.abs(block)
    settings = settings_for(fraction)
    phase = np.angle(block) if with_phase else None
    with descriptor_1_hidden():
        as_stored = correct_block(settings, magnitude.copy(), None)[0][0]
        corrected = correct_block(settings, magnitude.copy(), phase, (acquired, acquired))[0][0]
    (new_flat, new_whole), (old_flat, old_whole) = flat_and_whole(corrected, truth), flat_and_whole(as_stored, truth)
    assert new_flat <= flat * old_flat
    assert new_whole <= whole * old_whole


def test_3d_correction_on_the_acquired_grid():
    volume, truth = interpolated_acquisition(ellipsoid_volume(96), (24, 24, 24), (48, 48, 48))
    magnitude = np.abs(volume)[None]
    flat = flat_mask(truth)
    as_stored = unring3d(magnitude)[0][0]
    corrected = correct_block(settings_for(mode="3d"), magnitude.copy(), None, (24, 24, 24))[0][0]
    rms = [np.sqrt(np.mean((v - truth)[flat] ** 2)) for v in (corrected, as_stored)]
    assert rms[0] <= 0.6 * rms[1]


@pytest.mark.parametrize(
    ("acquired", "message"),
    [
        pytest.param((8,), "acquired sizes (8,) must be two, of (y, x), or three, of (z, y, x)", id="one"),
        pytest.param((8, 8, 8, 8), "acquired sizes (8, 8, 8, 8) must be two, of (y, x), or three, of (z, y, x)",
                     id="four"),
        pytest.param((0, 8), "acquired sizes (0, 8) must be from 1 to the stored sizes (16, 12)", id="zero"),
        pytest.param((8, 13), "acquired sizes (8, 13) must be from 1 to the stored sizes (16, 12)", id="above"),
    ],
)
def test_acquired_sizes_refused(acquired, message):
    with pytest.raises(ValueError) as raised:
        on_acquired_grid(np.ones((1, 4, 16, 12)), None, acquired, correct=None)
    assert str(raised.value) == message


def write_image(path, voxels, sidecar=None):
    nib.save(nib.Nifti1Image(voxels, np.eye(4)), path)
    if sidecar is not None:
        path.with_name(path.name.removesuffix(".nii") + ".json").write_text(json.dumps(sidecar))


def run(capfd, *arguments):
    code = main([str(argument) for argument in arguments])
    return code, capfd.readouterr().err


NATIVE_SERIES = [
    pytest.param("2d", None, id="2d"),
    pytest.param(
        "2d", {"AcquisitionMatrixPE": 128, "ReconMatrixPE": 128, "PhaseEncodingDirection": "j"}, id="2d, said native"
    ),
    pytest.param("3d", None, id="3d"),
]


@pytest.mark.parametrize(("mode", "sidecar"), NATIVE_SERIES)
def test_native_series_are_corrected_as_before_bit_for_bit(tmp_path, capfd, mode, sidecar):
    if mode == "3d":
        block = np.abs(interpolated_acquisition(ellipsoid_volume(128), (64, 64, 64), (64, 64, 64))[0])[None]
    else:
        block = np.abs(slices(brain_image, (128, 128), (128, 128), noise=0.03)[0])
    layout, volume = in_voxel_order(block, (0, 1))
    write_image(tmp_path / "in.nii", volume, sidecar)
    code, err = run(
        capfd, "unring", tmp_path / "in.nii", tmp_path / "out.nii", "--dtype", "float64", "--pf", "1", "--mode", mode
    )
    assert (code, err) == (0, "")
    with descriptor_1_hidden():
        expected = unring3d(block)[0] if mode == "3d" else quorvel.unring(block.copy(), pfv=1.0)[0]
    np.testing.assert_array_equal(np.asarray(nib.load(tmp_path / "out.nii").dataobj), layout.from_slices(expected))


SAID_64 = {"AcquisitionMatrixPE": 64, "ReconMatrixPE": 128, "PhaseEncodingDirection": "j"}
FOUND_64 = "interpolated image, acquired on 64x64 of the stored 128x128, voxel axes 0,1 (axis 0: band edge in the data"

# (acquired side of the data, sidecar, options, the notice's start and what else it says, acquired sizes of the
# block (y, x) corrected on, or None for the stored grid)
COMMANDS = [
    pytest.param(64, None, [], [FOUND_64, "; axis 1: band edge in the data, "], (64, 64), id="found in the data"),
    pytest.param(
        64, SAID_64, [], [FOUND_64, "; axis 1: AcquisitionMatrixPE 64, ReconMatrixPE 128): corrected on the acquired "
                          "grid\n"], (64, 64), id="metadata confirmed",
    ),
    pytest.param(
        128, SAID_64, [], ["acquired grid as stored; axis 1: AcquisitionMatrixPE 64, ReconMatrixPE 128, but the data "
                           "do not show a band edge there ("], None, id="metadata contradicted",
    ),
    pytest.param(
        64, None, ["--acquired-matrix", "64,128"], ["interpolated image, acquired on 64x128 of the stored 128x128, "
        "voxel axes 0,1 (axis 0: --acquired-matrix; axis 1: --acquired-matrix): corrected on the acquired grid\n"],
        (128, 64), id="given",
    ),
    pytest.param(64, SAID_64, ["--acquired-matrix", "none"], [], None, id="none"),
]


@pytest.mark.parametrize(("data", "sidecar", "options", "notice", "sizes"), COMMANDS)
def test_the_command_corrects_on_the_grid_it_finds_and_says_so(tmp_path, capfd, data, sidecar, options, notice,
                                                              sizes):
    block = np.abs(slices(ellipse_image, (data, data), (128, 128))[0])
    layout, volume = in_voxel_order(block, (0, 1))
    write_image(tmp_path / "in.nii", volume, sidecar)
    code, err = run(
        capfd, "unring", tmp_path / "in.nii", tmp_path / "out.nii", "--dtype", "float64", "--pf", "1", "--report",
        tmp_path / "report.html", *options,
    )
    assert code == 0, err
    if notice:
        assert err.startswith(f"quorvel: {notice[0]}") and err.count("\n") == 1, err
        assert all(part in err for part in notice), err
    else:
        assert err == ""
    with descriptor_1_hidden():
        expected = correct_block(settings_for(), block.copy(), None, sizes)[0]
    np.testing.assert_array_equal(np.asarray(nib.load(tmp_path / "out.nii").dataobj), layout.from_slices(expected))
    page = (tmp_path / "report.html").read_text()
    assert "acquired grid" in page and ("as stored" in page) == (sizes is None)


def test_a_grid_that_would_take_more_memory_than_there_is_fails_on_one_line(tmp_path, capfd, monkeypatch):
    from quorvel_tools.pipeline import acquired_grid

    monkeypatch.setattr(acquired_grid, "shortfall", lambda needed: 2**20)
    layout, volume = in_voxel_order(np.abs(slices(ellipse_image, (64, 64), (128, 128))[0]), (0, 1))
    write_image(tmp_path / "in.nii", volume)
    code, err = run(
        capfd, "unring", tmp_path / "in.nii", tmp_path / "out.nii", "--pf", "1", "--acquired-matrix", "64,64"
    )
    assert code == 1
    assert err.splitlines()[-1] == (
        f"quorvel unring: error: IN {tmp_path / 'in.nii'}: correction failed: correcting on the acquired grid would "
        "take about 2 MB, more than "
        "the 1 MB available; give --acquired-matrix none to correct on the stored grid"
    )
    assert sorted(path.name for path in tmp_path.iterdir()) == ["in.nii"]


@pytest.mark.parametrize(
    ("text", "value"),
    [("auto", "auto"), ("NONE", "none"), ("96,128", (96, 128)), (" 64,64,32 ", (64, 64, 32))],
    ids=str,
)
def test_parse_acquired_matrix(text, value):
    assert parse_acquired_matrix(text) == value


@pytest.mark.parametrize("text", ["96", "96,x", "0,64", "1,2,3,4", ""], ids=repr)
def test_parse_acquired_matrix_refuses(text):
    with pytest.raises(ArgumentTypeError) as raised:
        parse_acquired_matrix(text)
    assert str(raised.value) == (
        f"{text!r} is not auto, none, or acquired sizes NX,NY or NX,NY,NZ (positive whole numbers)"
    )


@pytest.mark.parametrize(
    ("stored", "acquired", "shifts"),
    [(128, 64, 2), (128, 96, 4), (192, 64, 3), (128, 100, 4), (240, 224, 4), (256, 32, 8), (90, 20, 5)],
    ids=str,
)
def test_shifts_per_voxel(stored, acquired, shifts):
    assert shifts_per_voxel(stored, acquired) == shifts
