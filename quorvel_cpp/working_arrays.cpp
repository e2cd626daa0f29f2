#include "working_arrays.hpp"

#include "file_mappings.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

namespace py = pybind11;
using namespace py::literals;

namespace quorvel {
namespace {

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
    // However the array reached it: as_strided views, __array_interface__ objects, ctypes arrays.
    return in_file_mapping(reinterpret_cast<std::uintptr_t>(a.data()), static_cast<std::size_t>(a.nbytes()));
}

py::array_t<double> working_array(const py::array& a) {
    const bool usable = py::isinstance<py::array_t<double>>(a) && (a.flags() & py::array::c_style) &&
                        a.writeable() && a.attr("flags").attr("aligned").cast<bool>() && !mapped_memory(a);
    if (usable) return py::reinterpret_borrow<py::array_t<double>>(a);
    return py::module_::import("numpy").attr("array")(a, "dtype"_a = "float64", "order"_a = "C", "copy"_a = true);
}

}  // namespace

WorkingArrays working_arrays(const py::array& data, const py::array* phase) {
    WorkingArrays arrays{working_array(data), {}};
    if (phase == nullptr) return arrays;
    arrays.phase = working_array(*phase);
    // Magnitude and phase are rewritten in place sample by sample; overlapping memory would mix them.
    if (py::module_::import("numpy").attr("may_share_memory")(arrays.data, arrays.phase).cast<bool>())
        arrays.phase = py::module_::import("numpy").attr("array")(arrays.phase, "copy"_a = true);
    return arrays;
}

}  // namespace quorvel
