// FFTW plan making shared by the slice-wise plan sets and the 3-D pass: checked lengths, estimated plans, and
// FFTW's own memory released after them.
#pragma once

#include <fftw3.h>

#include <climits>
#include <cstdint>
#include <stdexcept>

namespace quorvel {

// FFTW's basic interface takes int lengths.
inline int fftw_length(std::uint32_t n) {
    if (n > static_cast<std::uint32_t>(INT_MAX)) throw std::length_error("slice dimension too large for FFTW");
    return static_cast<int>(n);
}

// A length of 0 has no plan: null.
inline fftw_plan plan_2d(std::uint32_t rows, std::uint32_t columns, fftw_complex* in, fftw_complex* out, int sign) {
    if (rows == 0 || columns == 0) return nullptr;
    return fftw_plan_dft_2d(fftw_length(rows), fftw_length(columns), in, out, sign, FFTW_ESTIMATE);
}

// Made on fftw_malloc arrays: executions must pass arrays of the same (64-byte) alignment.
inline fftw_plan plan_1d(std::uint32_t n, fftw_complex* in, fftw_complex* out, int sign) {
    if (n == 0) return nullptr;
    return fftw_plan_dft_1d(fftw_length(n), in, out, sign, FFTW_ESTIMATE);
}

// Once the plans made before it are gone, on every way out, FFTW's own memory goes with them.
struct PlannerCleanup {
    PlannerCleanup() = default;
    ~PlannerCleanup() { fftw_cleanup(); }
    PlannerCleanup(const PlannerCleanup&) = delete;
    PlannerCleanup& operator=(const PlannerCleanup&) = delete;
};

}  // namespace quorvel
