// unring_3d_driver: the 3-D correction of a set of volumes, every pass spread over worker threads.
#pragma once

#include "engine/worker_group.hpp"

#include <cstddef>
#include <cstdint>

namespace quorvel {

// Volumes of nz·ny·nx samples, C order (volume, z, y, x). The inputs are only read.
struct Volumes3D {
    const double* magnitude_in;  // magnitudes; their absolute values are used
    const double* phase_in;      // phases in radians, or null for magnitudes alone
    double* magnitude_out;       // corrected magnitudes (the corrected real parts without phase)
    double* phase_out;           // corrected phases, or null without phase
    std::uint32_t nx, ny, nz;
    std::size_t num_volumes;
};

// Corrects the volumes one after another, each on num_threads workers (0 taken as 1); the worker count never
// changes the results. Extra memory: one complex volume, plus each worker's blocks of lines. interrupted is run
// in the calling thread about every 100 ms of the run; once it says true the workers stop after their current
// plane or row of lines, and Interrupted is thrown when all is released (the outputs are then incomplete).
void unring_3d_volumes(const Volumes3D& volumes, std::uint32_t minW, std::uint32_t maxW, std::uint32_t nsh,
                       std::uint32_t num_threads, const InterruptCheck& interrupted = {});

// As above, on worker_count() workers: the CPUs the process may use, under the QUORVEL_NUM_THREADS cap.
void unring_3d_volumes(const Volumes3D& volumes, std::uint32_t minW, std::uint32_t maxW, std::uint32_t nsh,
                       const InterruptCheck& interrupted = {});

}  // namespace quorvel
