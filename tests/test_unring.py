"""The module function: arguments, printed lines, errors, in-place conversion and results."""

import contextlib
import io

import numpy as np
import pytest

import quorvel
from quorvel_tools.phantom import ringing_phantom

PHASE_ERROR = "Error: Phase contains values outside the range [-pi, pi]."
PF_ERROR = "Error: this command only supports Full Fourier and PF = 5/8, 6/8, and 7/8."


def parameter_lines(out):
    return [line for line in out.splitlines() if not line.startswith("Thread ")]


def test_signature_defaults_and_docstring():
    assert "Process data with given parameters" in quorvel.unring.__doc__
    text = quorvel.unring.__doc__.splitlines()[0]
    for part in ("minW: ", "= 1", "maxW: ", "= 3", "nsh: ", "= 20", "pfv: ", "= 0.75", "pfdimf: bool = True",
                 "phase_flag: bool = False"):
        assert part in text


@pytest.mark.parametrize("name", ["minW", "maxW", "nsh"])
@pytest.mark.parametrize("value", [1.0, -1, 2**32])
def test_counts_refuse_floats_negatives_and_values_beyond_32_bits(name, value):
    data = np.ones((1, 1, 4, 4))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        quorvel.unring(data, **{name: value})
    assert np.all(data == 1.0)


def test_largest_count_is_accepted(capfd):
    quorvel.unring(np.ones((1, 1, 4, 4)), maxW=2**32 - 1, pfv=1.0)
    assert "maxW: 4294967295" in capfd.readouterr().out


def test_parameter_lines_for_the_defaults(capfd):
    quorvel.unring(np.ones((2, 3, 64, 64)))
    out = capfd.readouterr().out
    assert parameter_lines(out) == [
        "minW: 1",
        "maxW: 3",
        "nsh: 20",
        "partial fourier fraction: 0.75",
        "partial fourier dimension: 1",
        "phase flag: 0",
        "number of slices: 6",
    ]
    threads = [line for line in out.splitlines() if line.startswith("Thread ")]
    assert threads[0].startswith("Thread 0 processing slices 0 to ")
    assert threads[-1].endswith(" to 6")


def worker_lines(out):
    return [line for line in out.splitlines() if line.startswith("Thread ")]


@pytest.mark.parametrize(
    "value, capped",
    [("1", True), ("0", False), ("-1", False), ("two", False), ("1.5", False), ("", False), (None, False)],
    ids=["one", "zero", "negative", "word", "fraction", "empty", "unset"],
)
def test_thread_cap_from_the_environment_is_read_at_each_call(capfd, monkeypatch, value, capped):
    data = np.random.default_rng(3).random((2, 3, 16, 16))
    monkeypatch.delenv("QUORVEL_NUM_THREADS", raising=False)
    default, _ = quorvel.unring(data.copy(), pfv=1.0)
    default_workers = len(worker_lines(capfd.readouterr().out))

    if value is not None:
        monkeypatch.setenv("QUORVEL_NUM_THREADS", value)
    result, _ = quorvel.unring(data.copy(), pfv=1.0)
    workers = worker_lines(capfd.readouterr().out)

    assert len(workers) == (1 if capped else default_workers)
    if capped:
        assert workers == ["Thread 0 processing slices 0 to 6"]
    np.testing.assert_array_equal(result, default)


def test_parameter_lines_bypass_sys_stdout(capfd):
    redirected = io.StringIO()
    with contextlib.redirect_stdout(redirected):
        quorvel.unring(np.ones((1, 1, 8, 8)), pfv=1, pfdimf=False, phase_flag=True, phase=np.zeros((1, 1, 8, 8)))
    assert redirected.getvalue() == ""
    lines = parameter_lines(capfd.readouterr().out)
    assert lines[3:6] == ["partial fourier fraction: 1", "partial fourier dimension: 0", "phase flag: 1"]


@pytest.mark.parametrize(
    "pfv, accepted",
    [
        (1.0, True),
        (1, True),
        (0.625 + 9e-7, True),
        (0.75 - 9e-7, True),
        (0.875, True),
        (0.625 + 1e-5, False),
        (0.5, False),
        (float("nan"), False),
        (0.0, False),
    ],
)
def test_partial_fourier_fraction_tolerance(pfv, accepted):
    data = np.ones((1, 1, 8, 8))
    if accepted:
        quorvel.unring(data, pfv=pfv)
    else:
        with pytest.raises(RuntimeError) as error:
            quorvel.unring(data, pfv=pfv)
        assert str(error.value) == PF_ERROR


@pytest.mark.parametrize(
    "bad_phase, expected",
    [
        (3.1416, None),
        (-3.1416, None),
        (float("nan"), None),
        (3.1416 + 1e-5, PHASE_ERROR),
        (-3.1416 - 1e-5, PHASE_ERROR),
    ],
)
@pytest.mark.parametrize("pfv", [0.75, 0.5])
def test_phase_bound_and_error_precedence(bad_phase, expected, pfv):
    data = -np.arange(1.0, 65.0).reshape(1, 1, 8, 8)
    phase = np.zeros_like(data)
    phase[0, 0, 3, 3] = bad_phase
    given_data, given_phase = data.copy(), phase.copy()
    expected = expected or (PF_ERROR if pfv == 0.5 else None)
    if expected is None:
        quorvel.unring(data, phase, pfv=pfv, phase_flag=True)
        return
    with pytest.raises(RuntimeError) as error:
        quorvel.unring(data, phase, pfv=pfv, phase_flag=True)
    assert str(error.value) == expected
    # A refused call leaves the caller's arrays as they were.
    np.testing.assert_array_equal(data, given_data)
    np.testing.assert_array_equal(phase, given_phase)


def test_float64_data_is_converted_in_place_other_inputs_are_not(rng):
    values = rng.normal(size=(1, 2, 8, 8))
    data = values.copy()
    quorvel.unring(data, pfv=1.0)
    np.testing.assert_array_equal(data, np.abs(values))

    as_list = values.tolist()
    quorvel.unring(as_list, pfv=1.0)
    assert as_list == values.tolist()
    as_float32 = values.astype(np.float32)
    quorvel.unring(as_float32, pfv=1.0)
    np.testing.assert_array_equal(as_float32, values.astype(np.float32))


def test_phase_conversion_in_place_and_result_pair(rng):
    magnitude = rng.normal(size=(2, 1, 8, 8))
    angle = rng.uniform(-3.1416, 3.1416, size=magnitude.shape)
    data, phase = magnitude.copy(), angle.copy()
    mag, pha = quorvel.unring(data, phase, pfv=1.0, phase_flag=True)
    np.testing.assert_array_equal(data, np.abs(magnitude) * np.cos(angle))
    np.testing.assert_array_equal(phase, np.abs(magnitude) * np.sin(angle))
    assert mag.shape == pha.shape == magnitude.shape
    assert np.all(mag >= 0) and np.all(np.abs(pha) <= np.pi)


def test_without_phase_flag_the_phase_array_is_ignored(rng):
    data = rng.normal(size=(1, 1, 8, 8))
    phase = np.full(7, 99.0)
    mag, pha = quorvel.unring(data, phase, pfv=1.0)
    np.testing.assert_array_equal(phase, np.full(7, 99.0))
    assert pha.shape == (0,) and pha.dtype == np.float64
    assert mag.shape == data.shape and mag.dtype == np.float64 and mag.flags.c_contiguous and mag.flags.owndata


@pytest.mark.parametrize("shape", [(0, 3, 8, 8), (2, 0, 8, 8)])
def test_no_slices(shape, capfd):
    mag, pha = quorvel.unring(np.ones(shape), np.ones(shape), phase_flag=True)
    assert mag.shape == shape and pha.shape == shape
    assert "number of slices: 0" in capfd.readouterr().out
    mag, pha = quorvel.unring(np.ones(shape))
    assert mag.shape == shape and pha.shape == (0,)
    with pytest.raises(RuntimeError, match="only supports Full Fourier"):
        quorvel.unring(np.ones(shape), pfv=0.3)


@pytest.mark.parametrize("pfv", [1.0, 0.875, 0.75, 0.625])
@pytest.mark.parametrize("phase_flag", [False, True])
def test_without_the_line_search_the_pipeline_gives_back_its_input(pfv, phase_flag, rng):
    data = rng.uniform(0.5, 2.0, size=(2, 2, 20, 17))
    phase = rng.uniform(-3, 3, size=data.shape)
    mag, pha = quorvel.unring(data.copy(), phase.copy(), nsh=0, pfv=pfv, phase_flag=phase_flag)
    np.testing.assert_allclose(mag, data, rtol=0, atol=1e-12)
    if phase_flag:
        np.testing.assert_allclose(pha, phase, rtol=0, atol=1e-12)


@pytest.mark.parametrize("pfv", [1.0, 0.875, 0.75, 0.625])
@pytest.mark.parametrize("shape", [(1, 2, 16, 16), (2, 1, 13, 9)])
def test_constant_slices_come_back_unchanged(pfv, shape):
    mag, _ = quorvel.unring(np.full(shape, 4.5), pfv=pfv)
    np.testing.assert_allclose(mag, 4.5, rtol=0, atol=1e-12)


def flat_region_error(image, truth):
    """RMS error over voxels whose 5x5 neighbourhood in the truth is constant: the ringing, not edge blur."""
    pad = np.pad(truth, 2, mode="wrap")
    windows = np.lib.stride_tricks.sliding_window_view(pad, (5, 5))
    flat = windows.max(axis=(2, 3)) == windows.min(axis=(2, 3))
    return np.sqrt(np.mean((image - truth)[flat] ** 2))


def test_full_fourier_phantom_loses_its_ringing():
    acquired, truth = ringing_phantom(64)
    corrected, _ = quorvel.unring(acquired[None, None].copy(), pfv=1.0)
    before = flat_region_error(acquired, truth)
    after = flat_region_error(corrected[0, 0], truth)
    assert after < 0.3 * before
    assert np.sqrt(np.mean((corrected[0, 0] - truth) ** 2)) < np.sqrt(np.mean((acquired - truth) ** 2))
