"""The module function: arguments, printed lines, errors, in-place conversion and results."""

import contextlib
import io

import numpy as np
import pytest

import quorvel


def parameter_lines(out):
    return [line for line in out.splitlines() if not line.startswith("Thread ")]


def test_signature_defaults_and_docstring():
    assert "Process data with given parameters" in quorvel.unring.__doc__
    text = quorvel.unring.__doc__.splitlines()[0]
    for part in ("minW: ", "= 1", "maxW: ", "= 3", "nsh: ", "= 20", "pfv: ", "= 0.75", "pfdimf: bool = True",
                 "phase_flag: bool = False"):
        assert part in text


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


# Calls at the edges of what is accepted: (arguments, phase sample at [0, 0, 3, 3] or None for no phase, a line
# the call prints). Their refused neighbours are in test_inputs.py.
ACCEPTED = [
    pytest.param({"maxW": 2**32 - 1, "pfv": 1.0}, None, "maxW: 4294967295", id="largest maxW"),
    pytest.param({"pfv": 1.0}, None, "partial fourier fraction: 1", id="full Fourier"),
    pytest.param({"pfv": 1}, None, "partial fourier fraction: 1", id="integer 1"),
    pytest.param({"pfv": 0.625 + 9e-7}, None, "partial fourier fraction: 0.625001", id="5/8 plus 9e-7"),
    pytest.param({"pfv": 0.75 - 9e-7}, None, "partial fourier fraction: 0.749999", id="6/8 minus 9e-7"),
    pytest.param({"pfv": 0.875}, None, "partial fourier fraction: 0.875", id="7/8"),
    pytest.param({"pfv": 0.75}, 3.1416, "phase flag: 1", id="phase 3.1416"),
    pytest.param({"pfv": 0.75}, -3.1416, "phase flag: 1", id="phase -3.1416"),
    pytest.param({"pfv": 0.75}, np.nan, "phase flag: 1", id="phase NaN"),
]


@pytest.mark.parametrize(("arguments", "phase_sample", "line"), ACCEPTED)
def test_values_at_the_edges_are_accepted(arguments, phase_sample, line, capfd):
    data = -np.arange(1.0, 65.0).reshape(1, 1, 8, 8)
    if phase_sample is not None:
        phase = np.zeros_like(data)
        phase[0, 0, 3, 3] = phase_sample
        arguments = {**arguments, "phase": phase, "phase_flag": True}
    magnitude, _ = quorvel.unring(data, **arguments)
    assert np.isfinite(magnitude).all() == (phase_sample is None or not np.isnan(phase_sample))
    assert line in parameter_lines(capfd.readouterr().out)


def test_without_phase_flag_the_phase_array_is_ignored(rng):
    data = rng.normal(size=(1, 1, 8, 8))
    phase = np.full(7, 99.0)
    mag, pha = quorvel.unring(data, phase, pfv=1.0)
    np.testing.assert_array_equal(phase, np.full(7, 99.0))
    assert pha.shape == (0,) and pha.dtype == np.float64
    assert mag.shape == data.shape and mag.dtype == np.float64 and mag.flags.c_contiguous and mag.flags.owndata


@pytest.mark.parametrize("shape", [(1, 2, 16, 16), (2, 1, 13, 9)], ids=["16x16", "13x9"])
def test_constant_slices_come_back_unchanged(pfv, shape):
    mag, _ = quorvel.unring(np.full(shape, 4.5), pfv=pfv)
    np.testing.assert_allclose(mag, 4.5, rtol=0, atol=1e-12)
