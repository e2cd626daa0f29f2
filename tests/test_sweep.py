"""A seeded, bounded property sweep over shapes, partial-Fourier codes, window parameters and argument kinds.
It also runs against the module built with AddressSanitizer and UndefinedBehaviorSanitizer."""

import numpy as np
from hypothesis import given, settings
from hypothesis import strategies as st

import quorvel
from quorvel_tools.parameters import FRACTIONS

# Values at the edges of the line lengths drawn below and of the unsigned 32-bit range.
EDGE_WINDOWS = [0, 1, 2, 3, 39, 40, 41, 2**31, 2**32 - 1]
any_window = st.one_of(st.integers(0, 6), st.sampled_from(EDGE_WINDOWS))
# Half the draws are ordinary windows (minW <= maxW, both small), so that most lines are searched.
window_pairs = st.one_of(
    st.integers(0, 3).flatmap(lambda lo: st.tuples(st.just(lo), st.integers(lo, lo + 4))),
    st.tuples(any_window, any_window),
)


def as_kind(values, kind):
    if kind == "read-only":
        values = values.copy()
        values.flags.writeable = False
        return values
    if kind == "Fortran order":
        return np.asfortranarray(values.copy())
    return values.copy()


@settings(derandomize=True, database=None, max_examples=300, deadline=None)
@given(
    shape=st.tuples(st.integers(1, 2), st.integers(1, 2), st.integers(1, 40), st.integers(1, 40)),
    pfv=st.sampled_from(list(FRACTIONS)),
    pfdimf=st.booleans(),
    phase_flag=st.booleans(),
    windows=window_pairs,
    nsh=st.integers(0, 3),
    kind=st.sampled_from(["writable", "read-only", "Fortran order"]),
    seed=st.integers(0, 2**32 - 1),
)
def test_any_shape_and_parameters(shape, pfv, pfdimf, phase_flag, windows, nsh, kind, seed):
    minW, maxW = windows
    rng = np.random.default_rng(seed)
    magnitude = rng.normal(size=shape)
    phase = rng.uniform(-3.1416, 3.1416, size=shape)
    data, phase_arg = as_kind(magnitude, kind), as_kind(phase, kind)
    # Fortran order is also C order when at most one axis is longer than 1.
    in_place = data.flags.writeable and data.flags.c_contiguous

    result, phase_result = quorvel.unring(
        data, phase_arg, minW=minW, maxW=maxW, nsh=nsh, pfv=pfv, pfdimf=pfdimf, phase_flag=phase_flag
    )

    assert result.shape == shape
    assert phase_result.shape == (shape if phase_flag else (0,))
    assert np.isfinite(result).all() and np.isfinite(phase_result).all()
    if in_place:
        m = np.abs(magnitude)
        np.testing.assert_allclose(data, m * np.cos(phase) if phase_flag else m, rtol=1e-15, atol=0)
        np.testing.assert_allclose(phase_arg, m * np.sin(phase) if phase_flag else phase, rtol=1e-15, atol=0)
    else:
        np.testing.assert_array_equal(data, magnitude)
        np.testing.assert_array_equal(phase_arg, phase)

    if phase_flag:
        assert (result >= 0).all() and (np.abs(phase_result) <= np.pi).all()
    if nsh == 0 or minW > maxW or maxW >= max(shape[2:]):
        # No line of any pass is searched: only the transforms ran.
        got = result * np.exp(1j * phase_result) if phase_flag else result
        want = np.abs(magnitude) * np.exp(1j * phase) if phase_flag else np.abs(magnitude)
        np.testing.assert_allclose(got, want, rtol=0, atol=1e-12)
