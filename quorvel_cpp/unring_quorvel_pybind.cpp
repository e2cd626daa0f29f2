// The quorvel module: converts and validates unring's arguments, runs the request and returns its results.
#include "python_call.hpp"
#include "unring_request.hpp"
#include "working_arrays.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace py::literals;

namespace quorvel {

// An argument as NumPy sees it, before any conversion, so that shapes and sizes are checked before a copy.
struct ArrayArg {
    py::array array;
};

}  // namespace quorvel

namespace pybind11::detail {

template <>
struct type_caster<quorvel::ArrayArg> {
    PYBIND11_TYPE_CASTER(quorvel::ArrayArg, const_name("numpy.ndarray[numpy.float64]"));

    bool load(handle src, bool convert) {
        if (!convert && !isinstance<array_t<double>>(src)) return false;
        array converted = array::ensure(src);
        if (!converted) return false;
        value.array = std::move(converted);
        return true;
    }

    static handle cast(const quorvel::ArrayArg& src, return_value_policy, handle) {
        return src.array.inc_ref();
    }
};

}  // namespace pybind11::detail

namespace quorvel {
namespace {

std::string shape_text(const py::array& a) { return py::str(py::tuple(a.attr("shape"))).cast<std::string>(); }

UnringShape shape_of(const py::array& data) {
    if (data.ndim() != 4)
        throw py::value_error("data must be a four-dimensional array of shape (volumes, slices, y, x); got " +
                              std::to_string(data.ndim()) + " dimension(s)");
    const auto* shape = data.shape();
    return {static_cast<std::uint64_t>(shape[0]), static_cast<std::uint64_t>(shape[1]),
            static_cast<std::uint64_t>(shape[2]), static_cast<std::uint64_t>(shape[3])};
}

py::tuple unring(const ArrayArg& data, const ArrayArg& phase, std::uint32_t minW, std::uint32_t maxW,
                 std::uint32_t nsh, double pfv, bool pfdimf, bool phase_flag) {
    PythonCall call("quorvel.unring");
    const UnringShape shape = shape_of(data.array);
    // Sizes are refused before any copy, so that a huge broadcast view costs nothing (std::length_error
    // reaches Python as ValueError).
    check_shape(shape);
    if (phase_flag && !data.array.attr("shape").equal(phase.array.attr("shape")))
        throw py::value_error("phase must have the shape of data, " + shape_text(data.array) + "; got " +
                              shape_text(phase.array));

    WorkingArrays arrays = working_arrays(data.array, phase_flag ? &phase.array : nullptr);

    // Every check runs before the caller's memory is written, so a refused call changes nothing.
    const UnringRequest request = make_unring_request(arrays.data.mutable_data(),
                                                      phase_flag ? arrays.phase.mutable_data() : nullptr, shape,
                                                      minW, maxW, nsh, pfv, pfdimf, phase_flag);

    const std::vector<py::ssize_t> extents(arrays.data.shape(), arrays.data.shape() + 4);
    py::array_t<double> magnitude(extents);
    py::array_t<double> phase_result(phase_flag ? extents : std::vector<py::ssize_t>{0});
    call.run([&](const InterruptCheck& interrupted) {
        run_unring(request, magnitude.mutable_data(), phase_flag ? phase_result.mutable_data() : nullptr,
                   interrupted);
    });
    return py::make_tuple(magnitude, phase_result);
}

}  // namespace
}  // namespace quorvel

PYBIND11_MODULE(quorvel, m) {
    m.def("unring", &quorvel::unring, "Process data with given parameters", "data"_a,
          "phase"_a = quorvel::ArrayArg{py::array_t<double>(0)}, "minW"_a = 1, "maxW"_a = 3, "nsh"_a = 20,
          "pfv"_a = 0.75, "pfdimf"_a = true, "phase_flag"_a = false);
}
