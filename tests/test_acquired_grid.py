"""Images the reconstruction interpolated: the band edge found in the data (never in a native image), metadata
checked against it, and the correction on the acquired grid, which leaves native images exactly as today."""

import numpy as np
import pytest

import quorvel
from quorvel_tools import unring3d
from quorvel_tools.acquired_grid import (
    AxisGrid,
    BandSpectra,
    parse_acquired_matrix,
    resolve_axis,
    shifts_per_voxel,
    unring_on_grid,
)
from quorvel_tools.interpolated_phantom import interpolated_acquisition
from quorvel_tools.phantom import brain_image, ellipse_image, ellipsoid_volume, flat_mask
from quorvel_tools.quiet import descriptor_1_hidden
from quorvel_tools.vendor_fields import MatrixReading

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
    found, said = resolve_axis(128, spectra[data], 2, reading)
    if grid.source.startswith("band edge"):
        assert found.source.startswith("band edge in the data, ")
        found = AxisGrid(found.stored, found.acquired, grid.source)
    assert found == grid
    assert said == remark if remark is None else said.startswith(remark)


@pytest.mark.parametrize(
    ("reading", "grid"),
    [
        pytest.param(None, AxisGrid(96, 96, "no metadata"), id="nothing"),
        pytest.param(MatrixReading(48, None, "BaseResolution 48"), AxisGrid(96, 48, "BaseResolution 48"), id="trusted"),
    ],
)
def test_resolve_axis_without_data(reading, grid):
    assert resolve_axis(96, reading=reading) == (grid, None)


def direct(block, phase, fraction, pfdimf, mode):
    if mode == "3d":
        return unring3d(block, phase)
    if phase is None:
        return quorvel.unring(block, pfv=fraction, pfdimf=pfdimf)[0], None
    return quorvel.unring(block, phase, pfv=fraction, pfdimf=pfdimf, phase_flag=True)


@pytest.mark.parametrize(
    ("mode", "fraction", "pfdimf"),
    [("2d", 1.0, True), ("2d", 0.75, False), ("2d", 0.875, True), ("3d", 1.0, True)],
    ids=["2d full Fourier", "2d 6/8 along x", "2d 7/8 along y", "3d"],
)
@pytest.mark.parametrize("with_phase", [False, True], ids=["magnitude", "with phase"])
def test_native_grid_is_todays_correction_bit_for_bit(rng, mode, fraction, pfdimf, with_phase):
    block = rng.uniform(0.5, 2.0, size=(1, 5, 22, 17))
    block[..., 5:15, 4:11] += 3.0
    phase = rng.uniform(-3.0, 3.0, size=block.shape) if with_phase else None
    with descriptor_1_hidden():
        expected = direct(block.copy(), None if phase is None else phase.copy(), fraction, pfdimf, mode)
        sizes = block.shape[2:] if mode == "2d" else block.shape[1:]
        got = unring_on_grid(block.copy(), phase, sizes, fraction, pfdimf, mode=mode)
    assert np.array_equal(got[0], expected[0])
    assert (got[1] is None) if phase is None else np.array_equal(got[1], expected[1])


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
        magnitude, corrected_phase = unring_on_grid(block.copy(), phase, acquired, nsh=0, mode=mode)
    np.testing.assert_allclose(magnitude, block, rtol=0, atol=1e-9)
    if with_phase:
        np.testing.assert_allclose(corrected_phase, phase, rtol=0, atol=1e-9)


def flat_and_whole(corrected, truth):
    flat = np.stack([flat_mask(t) for t in truth]) & (truth > 0)
    error = corrected - truth
    return np.sqrt(np.mean(error[flat] ** 2)), np.sqrt(np.mean(error**2))


# (image, acquired, stored, sampled fraction along y, with phase; most flat-region and whole-image error, each as a
# share of today's correction on the stored grid)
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
    with descriptor_1_hidden():
        today = quorvel.unring(magnitude.copy(), pfv=fraction, pfdimf=True)[0][0]
        phase = np.angle(block) if with_phase else None
        corrected = unring_on_grid(magnitude.copy(), phase, (acquired, acquired), fraction, True)[0][0]
    (new_flat, new_whole), (old_flat, old_whole) = flat_and_whole(corrected, truth), flat_and_whole(today, truth)
    assert new_flat <= flat * old_flat
    assert new_whole <= whole * old_whole


def test_3d_correction_on_the_acquired_grid():
    volume, truth = interpolated_acquisition(ellipsoid_volume(96), (24, 24, 24), (48, 48, 48))
    magnitude = np.abs(volume)[None]
    flat = flat_mask(truth)
    today = unring3d(magnitude)[0][0]
    corrected = unring_on_grid(magnitude.copy(), None, (24, 24, 24), mode="3d")[0][0]
    rms = [np.sqrt(np.mean((v - truth)[flat] ** 2)) for v in (corrected, today)]
    assert rms[0] <= 0.6 * rms[1]


@pytest.mark.parametrize(
    ("acquired", "mode", "message"),
    [
        pytest.param((8, 8, 8), "2d", "acquired sizes (8, 8, 8) do not match the 2 axes of mode 2d", id="too many"),
        pytest.param((8,), "3d", "acquired sizes (8,) do not match the 3 axes of mode 3d", id="too few"),
        pytest.param((0, 8), "2d", "acquired sizes (0, 8) must be from 1 to the stored sizes (16, 12)", id="zero"),
        pytest.param((8, 13), "2d", "acquired sizes (8, 13) must be from 1 to the stored sizes (16, 12)", id="above"),
    ],
)
def test_acquired_sizes_refused(acquired, mode, message):
    with pytest.raises(ValueError) as raised:
        unring_on_grid(np.ones((1, 4, 16, 12)), None, acquired, mode=mode)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    ("text", "value"),
    [("auto", "auto"), ("NONE", "none"), ("96,128", (96, 128)), (" 64,64,32 ", (64, 64, 32))],
    ids=str,
)
def test_parse_acquired_matrix(text, value):
    assert parse_acquired_matrix(text) == value


@pytest.mark.parametrize("text", ["96", "96,x", "0,64", "1,2,3,4", ""], ids=repr)
def test_parse_acquired_matrix_refuses(text):
    with pytest.raises(ValueError) as raised:
        parse_acquired_matrix(text)
    assert str(raised.value) == (
        f"--acquired-matrix {text!r}: expected auto, none, or NX,NY (NX,NY,NZ in 3-D) of whole numbers"
    )


@pytest.mark.parametrize(
    ("stored", "acquired", "shifts"),
    [(128, 64, 2), (128, 96, 4), (192, 64, 3), (128, 100, 4), (240, 224, 4), (256, 32, 8), (90, 20, 5)],
    ids=str,
)
def test_shifts_per_voxel(stored, acquired, shifts):
    assert shifts_per_voxel(stored, acquired) == shifts
