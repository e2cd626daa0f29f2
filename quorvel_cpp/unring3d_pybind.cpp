// quorvel_tools._unring3d: hands arrays that quorvel_tools.unring3d has validated to the 3-D correction.
#include "engine/unring_3d_driver.hpp"
#include "python_call.hpp"
#include "unring_request.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace py = pybind11;
using namespace py::literals;

namespace quorvel {
namespace {

using Samples = py::array_t<double, py::array::c_style>;

// The Python wrapper refuses everything else with its own messages; this only keeps memory accesses in bounds.
void require(bool condition) {
    if (!condition) throw py::value_error("_unring3d.unring3d: arrays as quorvel_tools.unring3d passes them");
}

py::tuple unring3d(const Samples& data, const std::optional<Samples>& phase, std::uint32_t minW,
                   std::uint32_t maxW, std::uint32_t nsh) {
    // The phase shape is compared only when phase is given, and as a whole Python tuple, so a
    // differing number of dimensions is refused too.
    PythonCall call("quorvel_tools.unring3d");
    require(data.ndim() == 4 && (!phase || phase->attr("shape").equal(data.attr("shape"))));
    for (py::ssize_t axis = 1; axis < 4; ++axis) require(data.shape(axis) <= INT32_MAX);
    // The per-axis bound alone is not enough: axes of 70000 by 70000 each fit an int, but their
    // 4900000000 samples do not fit 32 bits.
    require(static_cast<std::uint64_t>(data.size()) <= UINT32_MAX);
    if (phase) check_phase_range(phase->data(), static_cast<std::size_t>(phase->size()));

    const std::vector<py::ssize_t> shape(data.shape(), data.shape() + 4);
    Samples magnitude(shape);
    // Without phase the second result is an array of length zero, so the caller can unpack two
    // arrays either way.
    Samples phase_out(phase ? shape : std::vector<py::ssize_t>{0});
    // The extents go in reversed, x first: shape (2, 10, 64, 96) becomes 96, 64, 10, 2. The struct
    // holds raw pointers, so the four arrays must outlive the run.
    const Volumes3D volumes{data.data(),
                            phase ? phase->data() : nullptr,
                            magnitude.mutable_data(),
                            phase ? phase_out.mutable_data() : nullptr,
                            static_cast<std::uint32_t>(shape[3]),
                            static_cast<std::uint32_t>(shape[2]),
                            static_cast<std::uint32_t>(shape[1]),
                            static_cast<std::size_t>(shape[0])};
    call.run([&](const InterruptCheck& interrupted) { unring_3d_volumes(volumes, minW, maxW, nsh, interrupted); });
    return py::make_tuple(magnitude, phase_out);
}

}  // namespace
}  // namespace quorvel

PYBIND11_MODULE(_unring3d, m) {
    // With noconvert, another dtype or memory order is refused instead of being silently copied;
    // none(true) lets None arrive as an empty optional.
    m.def("unring3d", &quorvel::unring3d, "The 3-D correction; call it through quorvel_tools.unring3d.",
          py::arg("data").noconvert(), py::arg("phase").noconvert().none(true), "minW"_a, "maxW"_a, "nsh"_a);
}
