// Which of the caller's arrays unring converts in place, and private copies of those it must not write.
#pragma once

#include <pybind11/numpy.h>

namespace quorvel {

struct WorkingArrays {
    pybind11::array_t<double> data;
    pybind11::array_t<double> phase;  // empty without phase
};

// data, and phase unless it is null: each the caller's own array where it may be converted in place (writable,
// C-contiguous, aligned, native float64, not mapped from a file), otherwise a C-ordered float64 copy. The two
// never share memory, so that each is read as it was passed in.
WorkingArrays working_arrays(const pybind11::array& data, const pybind11::array* phase);

}  // namespace quorvel
