// The request flow of one unring call: the request, built and validated in one place, and the run.
#pragma once

#include "engine/worker_group.hpp"

#include <cstddef>
#include <cstdint>

namespace quorvel {

inline constexpr const char* kPhaseRangeError = "Error: Phase contains values outside the range [-pi, pi].";
inline constexpr const char* kPartialFourierError =
    "Error: this command only supports Full Fourier and PF = 5/8, 6/8, and 7/8.";

// The partial-Fourier code for a sampled fraction (0 full, 1 = 5/8, 2 = 6/8, 3 = 7/8), or -1 if unsupported.
int select_pfo(double pfv);

// Throws the phase error when a sample exceeds 3.1416 in magnitude; NaN passes.
void check_phase_range(const double* phase, std::size_t count);

// Extents of the samples in C order: volumes, slices, y, x.
struct UnringShape {
    std::uint64_t ndwi, nz, ny, nx;
};

// Throws std::length_error for a shape beyond the 32-bit sample and slice counts and FFTW's int line lengths.
void check_shape(const UnringShape& shape);

struct UnringRequest {
    double* volume;  // nelem magnitudes in C order, converted in place
    double* phase;   // nelem phases, converted in place; null without phase_flag
    std::uint32_t nx, ny, nz, ndwi;
    std::uint32_t minW, maxW, nsh;
    double pfv;
    int pfo;
    bool pfdimf;
    bool phase_flag;
};

// The request for unring's arguments, in its order. Refuses before anything is written, in this order: a shape
// too large (std::length_error), a phase sample beyond 3.1416 with phase_flag, an unsupported pfv (both
// std::runtime_error). phase is read only with phase_flag.
UnringRequest make_unring_request(double* volume, double* phase, const UnringShape& shape, std::uint32_t minW,
                                  std::uint32_t maxW, std::uint32_t nsh, double pfv, bool pfdimf, bool phase_flag);

// Converts the inputs in place, prints the parameters, corrects every slice on num_threads workers and writes
// the corrected magnitudes (and phases) into volumeout (and phaseout), each nelem samples. interrupted is run
// in the calling thread while the workers run; once it says true they stop after their current slice, and
// Interrupted is thrown when all is released.
void run_unring(const UnringRequest& request, double* volumeout, double* phaseout, std::uint32_t num_threads,
                const InterruptCheck& interrupted = {});

// As above, on worker_count() workers: the CPUs the process may use, under the QUORVEL_NUM_THREADS cap.
void run_unring(const UnringRequest& request, double* volumeout, double* phaseout,
                const InterruptCheck& interrupted = {});

}  // namespace quorvel
