/*
 * Turns the arguments of one call into a checked request and then runs the correction on it.
 * Building the request checks the shape, then the phase range, then the partial-Fourier fraction,
 * and writes to no sample, so a refusal leaves the arrays as they were. The run relies on those
 * checks and starts to overwrite the input at once. It hands raw pointers to the workers, so input
 * and output arrays must stay alive until it returns.
 */
#include "unring_request.hpp"

#include "engine/cpu_quota.hpp"
#include "engine/fftw_thread_session.hpp"
#include "engine/parallel_unringing.hpp"

#include <climits>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <string>

namespace quorvel {
namespace {

// One more than the largest 32-bit count, so a capped product can hold this value only when the
// true product is too large.
constexpr std::uint64_t kCountLimit = std::uint64_t{1} << 32;

// a·b, or kCountLimit when the product reaches it; never wraps, since a factor above the limit is capped first.
std::uint64_t capped_product(std::uint64_t a, std::uint64_t b) {
    if (a == 0 || b == 0) return 0;
    // Dividing instead of multiplying avoids the overflow: for 65536 · 65536 the quotient is
    // 65535, so the limit is returned, while 65535 · 65537 gives exactly 4294967295 and passes.
    // The zero test above also keeps b from dividing by zero.
    return a > (kCountLimit - 1) / b ? kCountLimit : a * b;
}

std::string shape_text(const UnringShape& s) {
    return "(" + std::to_string(s.ndwi) + ", " + std::to_string(s.nz) + ", " + std::to_string(s.ny) + ", " +
           std::to_string(s.nx) + ")";
}

void print_parameters(const UnringRequest& r) {
    std::cout << "minW: " << r.minW << std::endl;
    std::cout << "maxW: " << r.maxW << std::endl;
    std::cout << "nsh: " << r.nsh << std::endl;
    std::cout << "partial fourier fraction: " << r.pfv << std::endl;
    std::cout << "partial fourier dimension: " << r.pfdimf << std::endl;
    std::cout << "phase flag: " << r.phase_flag << std::endl;
    std::cout << "number of slices: " << r.nz * r.ndwi << std::endl;
}

}  // namespace

void check_phase_range(const double* phase, std::size_t count) {
    for (std::size_t n = 0; n < count; ++n)
        if (std::fabs(phase[n]) > 3.1416) throw std::runtime_error(kPhaseRangeError);
}

int select_pfo(double pfv) {
    if (std::fabs(pfv - 0.625) < 1e-6) return 1;
    if (std::fabs(pfv - 0.75) < 1e-6) return 2;
    if (std::fabs(pfv - 0.875) < 1e-6) return 3;
    if (std::fabs(pfv - 1.0) < 1e-6) return 0;
    return -1;
}

void check_shape(const UnringShape& s) {
    // The slice count is tested on its own because an empty plane hides it: 65536 volumes of 65536
    // slices with ny = 0 hold no samples, yet have 2^32 slices.
    const std::uint64_t slices = capped_product(s.ndwi, s.nz);
    if (slices == kCountLimit || capped_product(slices, capped_product(s.ny, s.nx)) == kCountLimit)
        throw std::length_error("data of shape " + shape_text(s) +
                                " is too large: at most 4294967295 samples and 4294967295 slices per call");
    // The sample limit does not cover this: a single line of 3000000000 samples stays below 2^32
    // but exceeds an int.
    if (s.ny > INT_MAX || s.nx > INT_MAX)
        throw std::length_error("data of shape " + shape_text(s) +
                                " is too large: slice sides are limited to 2147483647 samples");
}

UnringRequest make_unring_request(double* volume, double* phase, const UnringShape& shape, std::uint32_t minW,
                                  std::uint32_t maxW, std::uint32_t nsh, double pfv, bool pfdimf, bool phase_flag) {
    check_shape(shape);
    UnringRequest request{};
    request.volume = volume;
    request.phase = phase_flag ? phase : nullptr;
    request.ndwi = static_cast<std::uint32_t>(shape.ndwi);
    request.nz = static_cast<std::uint32_t>(shape.nz);
    request.ny = static_cast<std::uint32_t>(shape.ny);
    request.nx = static_cast<std::uint32_t>(shape.nx);
    request.minW = minW;
    request.maxW = maxW;
    request.nsh = nsh;
    request.pfv = pfv;
    request.pfdimf = pfdimf;
    request.phase_flag = phase_flag;
    if (phase_flag) check_phase_range(phase, shape.ndwi * shape.nz * shape.ny * shape.nx);
    request.pfo = select_pfo(pfv);
    if (request.pfo < 0) throw std::runtime_error(kPartialFourierError);
    return request;
}

void run_unring(const UnringRequest& r, double* volumeout, double* phaseout, std::uint32_t num_threads,
                const InterruptCheck& interrupted) {
    const std::size_t nelem = std::size_t{r.nx} * r.ny * r.nz * r.ndwi;
    // Magnitudes lose their sign here, -2 becoming 2, in the request's own memory.
    for (std::size_t n = 0; n < nelem; ++n) r.volume[n] = std::fabs(r.volume[n]);

    // The first two extents follow the slice buffer's layout: nx = 96 and ny = 64 give {96, 64,
    // ...}, or {64, 96, ...} when pfdimf is false and y runs fastest.
    const std::uint32_t dim_sz[4] = {r.pfdimf ? r.nx : r.ny, r.pfdimf ? r.ny : r.nx, r.nz, r.ndwi};
    print_parameters(r);
    // Magnitude and phase become real and imaginary parts in the caller's arrays on the workers, each its own
    // slices: the same values in the same places as one pass over the arrays, in parallel.
    const VolumeIO io{r.volume, r.phase_flag ? r.phase : nullptr, volumeout, r.phase_flag ? phaseout : nullptr,
                      r.nx, r.ny, r.nz, r.ndwi, r.pfdimf};
    const FftwThreadSession fftw_threads;
    parallel_unringing(num_threads, io, 4, r.pfo, r.minW, r.maxW, r.nsh, dim_sz, interrupted);
}

void run_unring(const UnringRequest& request, double* volumeout, double* phaseout,
                const InterruptCheck& interrupted) {
    run_unring(request, volumeout, phaseout, worker_count(), interrupted);
}

}  // namespace quorvel
