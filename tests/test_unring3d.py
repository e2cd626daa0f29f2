"""quorvel_tools.unring3d: the properties of the 3-D correction over awkward shapes, the calls it refuses, and
that it corrects a 3-D acquisition better than the slice-wise correction does. It also runs against the
module built with AddressSanitizer and UndefinedBehaviorSanitizer."""

import numpy as np
import pytest

import quorvel
from quorvel_tools import unring3d
from quorvel_tools.phantom import flat_mask, ringing_phantom_3d

# (volumes, z, y, x): even, odd and prime sides, axes of one sample and axes not longer than maxW = 3.
SHAPES = [
    pytest.param((1, 6, 8, 10), id="even"),
    pytest.param((1, 7, 9, 11), id="odd"),
    pytest.param((2, 5, 13, 17), id="prime, two volumes"),
    pytest.param((1, 1, 12, 9), id="z of 1"),
    pytest.param((1, 3, 1, 16), id="z of maxW, y of 1"),
    pytest.param((1, 10, 2, 3), id="only z longer than maxW"),
]


def magnitudes(shape, seed=0):
    # A bright block in noise, with negative samples: the correction takes their absolute values.
    values = np.random.default_rng(seed).normal(size=shape)
    values[..., : shape[-1] // 2] += 4.0
    return values


def phases(shape, seed=1):
    return np.random.default_rng(seed).uniform(-3.1416, 3.1416, size=shape)


def wrapped(angle):
    return np.angle(np.exp(1j * angle))


@pytest.mark.parametrize("shape", SHAPES)
def test_constant_volume_comes_back(shape):
    data = np.full(shape, -2.5)
    magnitude, phase = unring3d(data)
    np.testing.assert_allclose(magnitude, 2.5, rtol=0, atol=1e-13)
    assert phase.shape == (0,)
    magnitude, phase = unring3d(data, np.full(shape, 0.7))
    np.testing.assert_allclose(magnitude, 2.5, rtol=0, atol=1e-13)
    np.testing.assert_allclose(phase, 0.7, rtol=0, atol=1e-13)


# Calls in which no line is searched: the three parts add up to the input again.
UNSEARCHED = [
    pytest.param((2, 5, 13, 17), {"nsh": 0}, id="no shifts"),
    pytest.param((1, 6, 8, 10), {"minW": 3, "maxW": 2}, id="minW above maxW"),
    pytest.param((1, 6, 8, 10), {"maxW": 10}, id="maxW as long as every side"),
    pytest.param((1, 3, 2, 3), {}, id="every side not longer than maxW"),
    pytest.param((1, 1, 1, 1), {}, id="one sample"),
]


@pytest.mark.parametrize(("shape", "kwargs"), UNSEARCHED)
@pytest.mark.parametrize("with_phase", [False, True], ids=["magnitude", "phase"])
def test_volume_without_searched_lines_comes_back(shape, kwargs, with_phase):
    data = magnitudes(shape)
    phase = phases(shape) if with_phase else None
    magnitude, phase_out = unring3d(data, phase, **kwargs)
    np.testing.assert_allclose(magnitude, np.abs(data), rtol=0, atol=1e-13)
    if with_phase:
        # Where the magnitude is tiny its phase is rounding; elsewhere it comes back.
        np.testing.assert_allclose(np.abs(data) * wrapped(phase_out - phase), 0, rtol=0, atol=1e-13)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("order", [(0, 3, 2, 1), (0, 2, 1, 3), (0, 1, 3, 2)], ids=["z-x", "z-y", "y-x"])
def test_transposing_axes_transposes_the_result(shape, order):
    data = magnitudes(shape)
    magnitude, _ = unring3d(data)
    swapped, _ = unring3d(data.transpose(order))
    np.testing.assert_allclose(swapped, magnitude.transpose(order), rtol=0, atol=1e-12)
    assert not np.allclose(magnitude, np.abs(data))


def test_worker_count_never_changes_the_result(monkeypatch, capfd):
    data, phase = magnitudes((2, 9, 12, 10)), phases((2, 9, 12, 10))
    results = []
    for workers in ("1", "2", "3"):
        monkeypatch.setenv("QUORVEL_NUM_THREADS", workers)
        results.append(unring3d(data) + unring3d(data, phase))
    for other in results[1:]:
        for expected, got in zip(results[0], other):
            np.testing.assert_array_equal(got, expected)
    assert capfd.readouterr().out == ""


def test_zero_phase_gives_the_magnitude_result_as_its_real_part():
    data = magnitudes((1, 7, 9, 11))
    real, _ = unring3d(data)
    magnitude, phase = unring3d(data, np.zeros(data.shape))
    complex_result = magnitude * np.exp(1j * phase)
    np.testing.assert_allclose(complex_result.real, real, rtol=0, atol=1e-13)
    # The 6.2832 constant makes the weights of k and n − k differ slightly: the parts keep a trace of
    # imaginary values, about 1e-5 of the signal.
    np.testing.assert_allclose(complex_result.imag, 0, rtol=0, atol=1e-4)


# Argument kinds that need a private copy; integer values, so that every kind holds the same numbers.
KINDS = [
    pytest.param(lambda v: v, id="writable float64"),
    pytest.param(lambda v: np.lib.stride_tricks.as_strided(v, writeable=False), id="read-only"),
    pytest.param(np.asfortranarray, id="Fortran order"),
    pytest.param(lambda v: np.flip(np.flip(v, 1).copy(), 1), id="reversed view"),
    pytest.param(lambda v: v.astype(">f8"), id="big-endian"),
    pytest.param(lambda v: v.astype(np.float32), id="float32"),
    pytest.param(lambda v: v.astype(np.int16), id="int16"),
    pytest.param(lambda v: v.tolist(), id="nested lists"),
]


@pytest.mark.parametrize("kind", KINDS)
def test_any_argument_kind_gives_the_same_result_and_stays_as_it_was(kind):
    rng = np.random.default_rng(3)
    values = rng.integers(-6, 7, size=(1, 5, 7, 6)).astype(np.float64)
    angles = rng.integers(-3, 4, size=values.shape).astype(np.float64)
    expected = unring3d(values.copy(), angles.copy())
    data, phase = kind(values.copy()), kind(angles.copy())
    result = unring3d(data, phase)
    for got, want in zip(result, expected):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(np.asarray(data, dtype=np.float64), values)
    np.testing.assert_array_equal(np.asarray(phase, dtype=np.float64), angles)


EMPTY = [
    pytest.param((1, 0, 4, 4), id="no z"),
    pytest.param((0, 3, 3, 3), id="no volumes"),
    pytest.param((2, 3, 0, 5), id="no y"),
    pytest.param((2**40, 3, 0, 5), id="many empty volumes"),
]


@pytest.mark.parametrize("shape", EMPTY)
def test_empty_volumes_give_empty_results(shape):
    data = np.broadcast_to(np.zeros(1), shape)
    magnitude, phase = unring3d(data, data)
    assert magnitude.shape == phase.shape == shape
    magnitude, phase = unring3d(data)
    assert magnitude.shape == shape and phase.shape == (0,)


def huge_view(shape):
    """A read-only view of any size that costs no memory: a copy of it would."""
    return np.broadcast_to(np.zeros(1), shape)


SHAPE = (1, 4, 5, 6)

REFUSED = [
    pytest.param(
        lambda: (magnitudes(SHAPE[1:]), {}),
        ValueError,
        r"^data must be a four-dimensional array of shape \(volumes, z, y, x\); got 3 dimension\(s\)$",
        id="3-D data",
    ),
    pytest.param(lambda: (magnitudes((1, *SHAPE)), {}), ValueError, r"got 5 dimension\(s\)$", id="5-D data"),
    pytest.param(
        lambda: (magnitudes(SHAPE), {"phase": phases((1, 4, 5, 7))}),
        ValueError,
        r"^phase must have the shape of data, \(1, 4, 5, 6\); got \(1, 4, 5, 7\)$",
        id="phase of another shape",
    ),
    pytest.param(
        lambda: (magnitudes(SHAPE) * np.exp(1j), {}),
        TypeError,
        r"^data must be real; got complex128 values \(pass magnitudes as data and angles as phase\)$",
        id="complex data",
    ),
    pytest.param(
        lambda: (magnitudes(SHAPE), {"phase": phases(SHAPE).astype(np.complex64)}),
        TypeError,
        r"^phase must be real; got complex64 values",
        id="complex phase",
    ),
    pytest.param(
        lambda: (np.full(SHAPE, "1"), {}), TypeError, r"^data must hold real numbers; got dtype <U1$", id="strings"
    ),
    pytest.param(
        lambda: ([[[[1.0, 2.0]]], [[[1.0]]]], {}), ValueError, r"inhomogeneous", id="ragged nested lists"
    ),
    pytest.param(
        lambda: (huge_view((2**16, 2**16, 1, 1)), {}),
        ValueError,
        r"^data of shape \(65536, 65536, 1, 1\) is too large: at most 4294967295 samples per call$",
        id="2**32 samples",
    ),
    pytest.param(
        lambda: (huge_view((1, 1, 1, 2**31)), {}),
        ValueError,
        r"^data of shape \(1, 1, 1, 2147483648\) is too large: z, y and x are limited to 2147483647 samples$",
        id="side of 2**31",
    ),
    pytest.param(
        lambda: (magnitudes(SHAPE), {"minW": -1}),
        ValueError,
        r"^minW must be from 0 to 4294967295; got -1$",
        id="negative minW",
    ),
    pytest.param(
        lambda: (magnitudes(SHAPE), {"maxW": 2**32}), ValueError, r"^maxW must be from 0 to 4294967295", id="maxW 2**32"
    ),
    pytest.param(
        lambda: (magnitudes(SHAPE), {"nsh": 2.5}), TypeError, r"^nsh must be a whole number; got 2.5$", id="float nsh"
    ),
    pytest.param(
        lambda: (magnitudes(SHAPE), {"phase": np.where(phases(SHAPE) > 3, 3.1417, phases(SHAPE))}),
        RuntimeError,
        r"^Error: Phase contains values outside the range \[-pi, pi\]\.$",
        id="phase beyond 3.1416",
    ),
    pytest.param(
        lambda: (magnitudes(SHAPE), {"phase": np.full(SHAPE, -np.inf)}),
        RuntimeError,
        r"outside the range",
        id="infinite phase",
    ),
]


@pytest.mark.parametrize(("make", "error", "message"), REFUSED)
def test_refused_call_writes_and_prints_nothing(make, error, message, capfd):
    data, kwargs = make()
    arrays = [a for a in (data, kwargs.get("phase")) if isinstance(a, np.ndarray) and a.flags.writeable]
    before = [a.copy() for a in arrays]
    with pytest.raises(error, match=message):
        unring3d(data, **kwargs)
    for array, saved in zip(arrays, before):
        np.testing.assert_array_equal(array, saved)
    assert capfd.readouterr().out == ""


def test_memory_beyond_reach_raises_and_the_next_call_works():
    data = magnitudes((1, 4, 5, 6))
    with pytest.raises(MemoryError):
        unring3d(data, nsh=2**32 - 1)
    magnitude, _ = unring3d(data, nsh=0)
    np.testing.assert_allclose(magnitude, np.abs(data), rtol=0, atol=1e-13)


@pytest.fixture(scope="module")
def phantom_3d():
    return ringing_phantom_3d(n=48, oversample=3)


def test_3d_acquisition_is_corrected_better_than_slice_by_slice(phantom_3d, capfd):
    acquired, truth = phantom_3d
    slice_wise, _ = quorvel.unring(acquired[None].copy(), pfv=1.0)
    capfd.readouterr()
    three_d, _ = unring3d(acquired[None])
    flat = flat_mask(truth)

    def errors(volume):
        error = volume[0] - truth
        return np.sqrt(np.mean(error[flat] ** 2)), np.sqrt(np.mean(error**2))

    (flat_raw, _), (flat_2d, whole_2d), (flat_3d, whole_3d) = map(errors, (acquired[None], slice_wise, three_d))
    assert flat_2d < flat_raw
    assert flat_3d <= 0.6 * flat_2d
    assert whole_3d <= whole_2d
