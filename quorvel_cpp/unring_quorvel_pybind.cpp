// The quorvel module: converts and validates the arguments of unring and hands them to the request flow.
#include "unring_request.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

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

// True when any byte of [begin, begin + bytes) lies in a mapping of a file (a nonzero inode in /proc/self/maps),
// however the array reached it.
bool in_file_mapping(const void* begin, std::size_t bytes) {
    if (bytes == 0) return false;
    const auto first = reinterpret_cast<std::uintptr_t>(begin);
    const std::uintptr_t last = first + bytes;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::uintptr_t start = 0, end = 0;
        unsigned long long inode = 0;
        char dash = 0;
        std::string permissions, offset, device;
        fields >> std::hex >> start >> dash >> end >> permissions >> offset >> device >> std::dec >> inode;
        if (fields && start < last && first < end && inode != 0) return true;
    }
    return false;
}

// Memory mapped from a file, or held by an mmap object, must never be written, even where it is writable.
bool mapped_memory(const py::array& a) {
    const py::object mmap_type = py::module_::import("mmap").attr("mmap");
    const py::object memmap_type = py::module_::import("numpy").attr("memmap");
    py::object current = a;
    while (!current.is_none()) {
        if (py::isinstance(current, mmap_type) || py::isinstance(current, memmap_type)) return true;
        if (py::isinstance<py::array>(current))
            current = current.attr("base");
        else if (py::isinstance<py::memoryview>(current))
            current = current.attr("obj");
        else
            break;
    }
    return in_file_mapping(a.data(), static_cast<std::size_t>(a.nbytes()));
}

// The caller's own float64 array when it may be converted in place; otherwise a private C-ordered copy.
py::array_t<double> working_array(const py::array& a) {
    const bool usable = py::isinstance<py::array_t<double>>(a) && (a.flags() & py::array::c_style) &&
                        a.writeable() && a.attr("flags").attr("aligned").cast<bool>() && !mapped_memory(a);
    if (usable) return py::reinterpret_borrow<py::array_t<double>>(a);
    return py::module_::import("numpy").attr("array")(a, "dtype"_a = "float64", "order"_a = "C", "copy"_a = true);
}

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
    const UnringShape shape = shape_of(data.array);
    // Sizes are refused before any copy, so that a huge broadcast view costs nothing (std::length_error
    // reaches Python as ValueError).
    check_shape(shape);
    if (phase_flag && !data.array.attr("shape").equal(phase.array.attr("shape")))
        throw py::value_error("phase must have the shape of data, " + shape_text(data.array) + "; got " +
                              shape_text(phase.array));

    py::array_t<double> volume = working_array(data.array);
    py::array_t<double> phase_values;
    if (phase_flag) {
        phase_values = working_array(phase.array);
        // Magnitude and phase are rewritten in place sample by sample; overlapping memory would mix them.
        if (py::module_::import("numpy").attr("may_share_memory")(volume, phase_values).cast<bool>())
            phase_values = py::module_::import("numpy").attr("array")(phase_values, "copy"_a = true);
    }

    // Every check runs before the caller's memory is written, so a refused call changes nothing.
    const UnringRequest request = make_unring_request(volume.mutable_data(),
                                                      phase_flag ? phase_values.mutable_data() : nullptr, shape,
                                                      minW, maxW, nsh, pfv, pfdimf, phase_flag);

    const std::vector<py::ssize_t> extents(volume.shape(), volume.shape() + 4);
    py::array_t<double> magnitude(extents);
    py::array_t<double> phase_result(phase_flag ? extents : std::vector<py::ssize_t>{0});
    run_unring(request, magnitude.mutable_data(), phase_flag ? phase_result.mutable_data() : nullptr);
    return py::make_tuple(magnitude, phase_result);
}

}  // namespace
}  // namespace quorvel

PYBIND11_MODULE(quorvel, m) {
    m.def("unring", &quorvel::unring, "Process data with given parameters", "data"_a,
          "phase"_a = quorvel::ArrayArg{py::array_t<double>(0)}, "minW"_a = 1, "maxW"_a = 3, "nsh"_a = 20,
          "pfv"_a = 0.75, "pfdimf"_a = true, "phase_flag"_a = false);
}
