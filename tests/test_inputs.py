"""What unring does with awkward input: refused shapes and sizes, memory it must not write, degenerate slices
and window parameters, and non-finite samples."""

import copy
import mmap

import numpy as np
import pytest

import quorvel

SHAPE = (2, 3, 12, 10)
PHASE_MESSAGE = r"^Error: Phase contains values outside the range \[-pi, pi\]\.$"
FRACTION_MESSAGE = r"^Error: this command only supports Full Fourier and PF = 5/8, 6/8, and 7/8\.$"


def magnitudes(shape=SHAPE, seed=0):
    # Negative samples make the in-place absolute value visible in the caller's array.
    return np.random.default_rng(seed).normal(size=shape)


def phases(shape=SHAPE, seed=1):
    return np.random.default_rng(seed).uniform(-3.1416, 3.1416, size=shape)


def huge_view(shape):
    """A read-only view of any size that costs no memory: a copy of it would."""
    return np.broadcast_to(np.zeros(1), shape)


def with_phase_sample(value):
    phase = phases()
    phase[1, 2, 3, 4] = value
    return phase


def with_phase(sample, **arguments):
    """A call with phase whose sample [1, 2, 3, 4] is the given one."""
    return lambda: (magnitudes(), {"phase": with_phase_sample(sample), "phase_flag": True, **arguments})


REFUSED = [
    pytest.param(
        lambda: (magnitudes((3, 12, 10)), {}),
        ValueError,
        r"data must be a four-dimensional array of shape \(volumes, slices, y, x\); got 3 dimension\(s\)",
        id="3-D data",
    ),
    pytest.param(lambda: (magnitudes((1, *SHAPE)), {}), ValueError, r"got 5 dimension\(s\)", id="5-D data"),
    pytest.param(
        lambda: (magnitudes(), {"phase_flag": True}),
        ValueError,
        r"phase must have the shape of data, \(2, 3, 12, 10\); got \(0,\)",
        id="default empty phase",
    ),
    pytest.param(
        lambda: (magnitudes(), {"phase": phases((2, 3, 12, 9)), "phase_flag": True}),
        ValueError,
        r"got \(2, 3, 12, 9\)",
        id="phase with fewer samples",
    ),
    pytest.param(
        lambda: (magnitudes(), {"phase": phases((2, 3, 12, 11)), "phase_flag": True}),
        ValueError,
        r"got \(2, 3, 12, 11\)",
        id="phase with more samples",
    ),
    pytest.param(
        lambda: (magnitudes(), {"phase": phases((3, 2, 12, 10)), "phase_flag": True}),
        ValueError,
        r"got \(3, 2, 12, 10\)",
        id="phase of the same size in another shape",
    ),
    pytest.param(
        lambda: (huge_view((2**16, 2**16, 1, 1)), {}),
        ValueError,
        r"data of shape \(65536, 65536, 1, 1\) is too large: at most 4294967295 samples and 4294967295 slices",
        id="2**32 samples",
    ),
    pytest.param(
        lambda: (huge_view((2**16, 2**16, 1, 1)), {"phase": huge_view((2**16, 2**16, 1, 1)), "phase_flag": True}),
        ValueError,
        r"at most 4294967295 samples",
        id="2**32 samples with phase",
    ),
    pytest.param(
        lambda: (np.empty((2**16, 2**16, 0, 1)), {}),
        ValueError,
        r"at most 4294967295 samples and 4294967295 slices",
        id="2**32 empty slices",
    ),
    pytest.param(
        lambda: (huge_view((1, 1, 1, 2**31)), {}),
        ValueError,
        r"data of shape \(1, 1, 1, 2147483648\) is too large: slice sides are limited to 2147483647 samples",
        id="x side of 2**31",
    ),
    pytest.param(
        lambda: (huge_view((1, 1, 2**31, 1)), {}),
        ValueError,
        r"slice sides are limited to 2147483647 samples",
        id="y side of 2**31",
    ),
    pytest.param(with_phase(3.1417), RuntimeError, PHASE_MESSAGE, id="phase 3.1417"),
    pytest.param(with_phase(3.1416 + 1e-5), RuntimeError, PHASE_MESSAGE, id="phase 1e-5 above 3.1416"),
    pytest.param(with_phase(-3.1416 - 1e-5), RuntimeError, PHASE_MESSAGE, id="phase 1e-5 below -3.1416"),
    pytest.param(with_phase(-np.inf), RuntimeError, PHASE_MESSAGE, id="infinite phase"),
    # The phase is checked first: an unsupported fraction is reported only for phases in range.
    pytest.param(
        with_phase(3.1416 + 1e-5, pfv=0.5), RuntimeError, PHASE_MESSAGE, id="phase above 3.1416 and fraction 0.5"
    ),
    pytest.param(
        with_phase(-3.1416 - 1e-5, pfv=0.5), RuntimeError, PHASE_MESSAGE, id="phase below -3.1416 and fraction 0.5"
    ),
    pytest.param(with_phase(3.1416, pfv=0.5), RuntimeError, FRACTION_MESSAGE, id="phase 3.1416 and fraction 0.5"),
    pytest.param(with_phase(-3.1416, pfv=0.5), RuntimeError, FRACTION_MESSAGE, id="phase -3.1416 and fraction 0.5"),
    pytest.param(with_phase(np.nan, pfv=0.5), RuntimeError, FRACTION_MESSAGE, id="phase NaN and fraction 0.5"),
    pytest.param(lambda: (magnitudes(), {"pfv": 0.5}), RuntimeError, FRACTION_MESSAGE, id="fraction 0.5"),
    pytest.param(lambda: (magnitudes(), {"pfv": 0.0}), RuntimeError, FRACTION_MESSAGE, id="fraction 0"),
    pytest.param(
        lambda: (magnitudes(), {"pfv": 0.625 + 1e-5}), RuntimeError, FRACTION_MESSAGE, id="fraction 1e-5 above 5/8"
    ),
    pytest.param(lambda: (magnitudes(), {"pfv": np.nan}), RuntimeError, FRACTION_MESSAGE, id="fraction NaN"),
    pytest.param(
        lambda: (magnitudes((0, 3, 8, 8)), {"pfv": 0.3}), RuntimeError, FRACTION_MESSAGE, id="fraction 0.3, no slices"
    ),
    # minW, maxW and nsh are unsigned 32-bit whole numbers: a float, even a whole one, does not convert.
    *[
        pytest.param(
            lambda name=name, value=value: (magnitudes(), {name: value}),
            TypeError,
            r"incompatible function arguments",
            id=f"{name} {label}",
        )
        for name in ("minW", "maxW", "nsh")
        for value, label in ((1.0, "1.0"), (-1, "-1"), (2**32, "2**32"))
    ],
    pytest.param(
        lambda: (magnitudes(), {"minW": 1.5}), TypeError, r"incompatible function arguments", id="minW 1.5"
    ),
]


@pytest.mark.parametrize(("make", "error", "message"), REFUSED)
def test_refused_call_does_no_work_and_writes_nothing(make, error, message, capfd):
    data, kwargs = make()
    writable = [a for a in (data, kwargs.get("phase")) if isinstance(a, np.ndarray) and a.flags.writeable]
    before = [a.copy() for a in writable]
    with pytest.raises(error, match=message):
        quorvel.unring(data, **kwargs)
    for array, saved in zip(writable, before):
        np.testing.assert_array_equal(array, saved)
    assert capfd.readouterr().out == ""


def mapped_file(values, path):
    values.tofile(path)
    with open(path, "r+b") as f:
        return mmap.mmap(f.fileno(), 0)


def memmap_of(mode):
    def make(values, path):
        if mode == "w+":
            array = np.memmap(path, dtype=np.float64, mode="w+", shape=values.shape)
            array[...] = values
            array.flush()
            return array
        values.tofile(path)
        return np.memmap(path, dtype=np.float64, mode=mode, shape=values.shape)

    return make


def read_only(values, path):
    values = values.copy()
    values.flags.writeable = False
    return values


def strided(values, path):
    wide = np.zeros((*values.shape[:-1], 2 * values.shape[-1]))
    wide[..., ::2] = values
    return wide[..., ::2]


def unaligned(values, path):
    raw = np.zeros(values.nbytes + 1, dtype=np.uint8)
    array = np.ndarray(values.shape, dtype=np.float64, buffer=raw, offset=1)
    array[...] = values
    return array


class ArrayInterface:
    """Exposes another array's memory through __array_interface__ alone, hiding where it comes from."""

    def __init__(self, array):
        self.__array_interface__ = array.__array_interface__
        self.keep_alive = array


# How each kind of argument reaches unring, and whether its own memory is then converted in place.
KINDS = [
    pytest.param(lambda v, p: v.copy(), True, id="writable float64"),
    pytest.param(read_only, False, id="read-only"),
    pytest.param(lambda v, p: np.asfortranarray(v), False, id="Fortran order"),
    pytest.param(strided, False, id="strided view"),
    pytest.param(lambda v, p: v[..., ::-1].copy()[..., ::-1], False, id="reversed view"),
    pytest.param(unaligned, False, id="unaligned"),
    pytest.param(lambda v, p: v.astype(">f8"), False, id="big-endian"),
    pytest.param(lambda v, p: v.astype(np.float32), False, id="float32"),
    pytest.param(lambda v, p: np.rint(v).astype(np.int64), False, id="int64"),
    pytest.param(lambda v, p: v.tolist(), False, id="nested list"),
    pytest.param(memmap_of("r"), False, id="memmap r"),
    pytest.param(memmap_of("r+"), False, id="memmap r+"),
    pytest.param(memmap_of("c"), False, id="memmap c"),
    pytest.param(memmap_of("w+"), False, id="memmap w+"),
    pytest.param(lambda v, p: np.asarray(memmap_of("r+")(v, p)), False, id="plain view of a memmap"),
    pytest.param(
        lambda v, p: np.ndarray(v.shape, dtype=np.float64, buffer=mapped_file(v, p)), False, id="array over an mmap"
    ),
    pytest.param(
        lambda v, p: np.frombuffer(mapped_file(v, p), dtype=np.float64).reshape(v.shape),
        False,
        id="frombuffer of an mmap",
    ),
    pytest.param(
        lambda v, p: np.frombuffer(memoryview(mapped_file(v, p)), dtype=np.float64).reshape(v.shape),
        False,
        id="frombuffer of a memoryview of an mmap",
    ),
    pytest.param(
        lambda v, p: np.lib.stride_tricks.as_strided(memmap_of("r+")(v, p)),
        False,
        id="as_strided view of a memmap",
    ),
    pytest.param(
        lambda v, p: np.asarray(ArrayInterface(memmap_of("r+")(v, p))),
        False,
        id="array interface over a memmap",
    ),
]


@pytest.mark.parametrize("role", ["data", "phase", "data without phase"])
@pytest.mark.parametrize(("make", "in_place"), KINDS)
def test_caller_memory_is_converted_only_where_it_may_be_written(make, in_place, role, tmp_path):
    magnitude, phase = magnitudes(), phases()
    path = tmp_path / "samples.bin"
    phase_flag = role != "data without phase"
    if role == "phase":
        special = make(phase, path)
        args = (magnitude.copy(), special)
    else:
        special = make(magnitude, path)
        args = (special, phase.copy())
    before = copy.deepcopy(special) if isinstance(special, list) else np.array(special, copy=True)
    file_bytes = path.read_bytes() if path.exists() else None

    private = [np.array(a, dtype=np.float64, order="C", copy=True) for a in args]
    expected = quorvel.unring(*private, phase_flag=phase_flag)
    got = quorvel.unring(*args, phase_flag=phase_flag)

    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])
    if in_place:
        m = np.abs(magnitude)
        converted = {"data": m * np.cos(phase), "phase": m * np.sin(phase), "data without phase": m}[role]
        np.testing.assert_array_equal(special, converted)
    elif isinstance(special, list):
        assert special == before
    else:
        np.testing.assert_array_equal(special, before)
    if file_bytes is not None:
        assert path.read_bytes() == file_bytes


@pytest.mark.parametrize("offset", [0, 7], ids=["same array", "overlapping windows of one buffer"])
def test_overlapping_data_and_phase_give_the_result_of_separate_arrays(offset):
    n = int(np.prod(SHAPE))
    buffer = np.random.default_rng(3).uniform(-3.0, 3.0, size=n + offset)
    data = buffer[:n].reshape(SHAPE)
    phase = buffer[offset : offset + n].reshape(SHAPE)
    m, phi = np.abs(data), phase.copy()
    expected = quorvel.unring(data.copy(), phase.copy(), phase_flag=True)

    got = quorvel.unring(data, phase, phase_flag=True)

    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(got[1], expected[1])
    # The phase is read from a private copy, so data is converted from the samples passed in.
    np.testing.assert_allclose(data, m * np.cos(phi), rtol=1e-15, atol=0)


@pytest.mark.parametrize(
    "shape",
    [(2, 3, 0, 5), (2, 3, 5, 0), (1, 2, 0, 0), (0, 3, 8, 8), (2, 0, 8, 8)],
    ids=["no rows", "no columns", "neither", "no volumes", "no slices"],
)
def test_empty_data_give_empty_results(shape, pfv, pfdimf, phase_flag, capfd):
    magnitude, phase = quorvel.unring(np.zeros(shape), np.zeros(shape), pfv=pfv, pfdimf=pfdimf, phase_flag=phase_flag)
    assert magnitude.shape == shape
    assert phase.shape == (shape if phase_flag else (0,))
    assert f"number of slices: {shape[0] * shape[1]}\n" in capfd.readouterr().out


def assert_returned_unchanged(data, phase, result):
    """The complex samples come back to rounding: every line skipped its search, only the transforms ran."""
    got = result[0] * np.exp(1j * result[1])
    np.testing.assert_allclose(got, np.abs(data) * np.exp(1j * phase), rtol=0, atol=1e-12)


# Slice shapes (y, x): no side longer than maxW = 3, so nothing is searched; and at least one side longer.
UNSEARCHED_SLICES = [(1, 1), (1, 2), (1, 3), (3, 1), (2, 3), (3, 2), (3, 3)]
SEARCHED_SLICES = [
    (1, 9), (9, 1), (1, 17), (17, 1), (2, 16), (16, 2), (2, 17), (17, 2), (4, 3), (3, 4), (4, 5), (5, 40),
]  # fmt: skip


@pytest.mark.parametrize(
    ("slice_shape", "searched"),
    [pytest.param(s, False, id=f"{s[0]}x{s[1]}") for s in UNSEARCHED_SLICES]
    + [pytest.param(s, True, id=f"{s[0]}x{s[1]}") for s in SEARCHED_SLICES],
)
def test_small_and_thin_slices(slice_shape, searched, pfv, pfdimf):
    shape = (2, 2, *slice_shape)
    data, phase = magnitudes(shape), phases(shape)

    result = quorvel.unring(data.copy(), phase.copy(), pfv=pfv, pfdimf=pfdimf, phase_flag=True)

    assert result[0].shape == shape and result[1].shape == shape
    assert np.isfinite(result[0]).all() and np.isfinite(result[1]).all()
    if not searched:
        # No side is longer than maxW = 3, so no line, sub-slice or half-column is searched.
        assert_returned_unchanged(data, phase, result)


@pytest.mark.parametrize(
    ("windows", "shape"),
    [
        pytest.param({"nsh": 0}, SHAPE, id="nsh 0"),
        # Odd sides: the 6/8 half-columns differ in length.
        pytest.param({"nsh": 0}, (2, 2, 20, 17), id="nsh 0, 20x17 slices"),
        pytest.param({"minW": 4, "maxW": 3}, SHAPE, id="minW above maxW"),
        pytest.param({"minW": 2**32 - 1, "maxW": 0}, SHAPE, id="minW 2**32-1"),
        pytest.param({"maxW": 12}, SHAPE, id="window as long as the line"),
        pytest.param({"maxW": 2**32 - 1}, SHAPE, id="maxW 2**32-1"),
        pytest.param({"minW": 2**32 - 1, "maxW": 2**32 - 1, "nsh": 2**32 - 1}, SHAPE, id="all at the limit"),
    ],
)
def test_lines_outside_the_search_come_back_unchanged(windows, shape, pfv, pfdimf, phase_flag):
    data, phase = magnitudes(shape), phases(shape)
    result = quorvel.unring(data.copy(), phase.copy(), pfv=pfv, pfdimf=pfdimf, phase_flag=phase_flag, **windows)
    if phase_flag:
        assert_returned_unchanged(data, phase, result)
    else:
        np.testing.assert_allclose(result[0], np.abs(data), rtol=0, atol=1e-12)


@pytest.mark.parametrize(
    ("where", "value"),
    [("data", np.nan), ("data", np.inf), ("data", -np.inf), ("phase", np.nan)],
    ids=["data NaN", "data Inf", "data -Inf", "phase NaN"],
)
def test_non_finite_sample_fills_its_own_slice_and_no_other(where, value, pfv, pfdimf):
    data, phase = magnitudes(), phases()
    clean = quorvel.unring(data.copy(), phase.copy(), pfv=pfv, pfdimf=pfdimf, phase_flag=True)
    {"data": data, "phase": phase}[where][1, 1, 5, 4] = value

    result = quorvel.unring(data, phase, pfv=pfv, pfdimf=pfdimf, phase_flag=True)

    others = np.ones(SHAPE[:2], dtype=bool)
    others[1, 1] = False
    for got, reference in zip(result, clean):
        np.testing.assert_array_equal(got[others], reference[others])
        assert np.isnan(got[1, 1]).all()
