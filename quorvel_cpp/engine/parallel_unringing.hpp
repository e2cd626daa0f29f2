// parallel_unringing: corrects every slice of a call on worker threads, one plan set per worker.
#pragma once

#include "engine/plan_manager.hpp"

#include <cstdint>

namespace quorvel {

// The volume sets of one call, C order (ndwi, nz, ny, nx). Workers read slices straight from the inputs and
// write corrected slices straight into the outputs, so no whole-volume copy exists besides the result.
struct VolumeIO {
    double* real_in;        // magnitudes, or real parts with phase
    double* imag_in;        // imaginary parts, or null without phase
    bool polar_in;          // with phase: the inputs still hold magnitude and phase, which each worker turns into
                            // real and imaginary parts in place, slice by slice, before it reads them
    double* magnitude_out;  // corrected magnitudes (the corrected real parts without phase)
    double* phase_out;      // corrected phases, or null without phase
    std::uint32_t nx, ny, nz, ndwi;
    bool pfdimf;            // false: slices are stored transposed, x becoming the second dimension
};

void process_slice(std::uint32_t start, std::uint32_t end, const VolumeIO& io, int scale, int pfo,
                   std::uint32_t minW, std::uint32_t maxW, std::uint32_t nsh, const std::uint32_t* dim_sz,
                   const FFTWPlanManager& plans);

// A worker count of 0 is taken as 1.
void parallel_unringing(std::uint32_t num_threads, const VolumeIO& io, int scale, int pfo, std::uint32_t minW,
                        std::uint32_t maxW, std::uint32_t nsh, const std::uint32_t* dim_sz);

}  // namespace quorvel
