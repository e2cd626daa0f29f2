// parallel_unringing: corrects every slice of a call on worker threads, one plan set per worker.
#pragma once

#include "engine/fftw_plans.hpp"
#include "engine/plan_manager.hpp"
#include "engine/worker_group.hpp"

#include <fftw3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace quorvel {

// The volume sets of one call, C order (ndwi, nz, ny, nx). Workers read slices straight from the inputs and
// write corrected slices straight into the outputs, so no whole-volume copy exists besides the result.
struct VolumeIO {
    double* real_in;        // magnitudes; with phase, each worker turns magnitude and phase into real and
    double* imag_in;        // imaginary parts in place, slice by slice, before it reads them; null without phase
    double* magnitude_out;  // corrected magnitudes (the corrected real parts without phase)
    double* phase_out;      // corrected phases, or null without phase
    std::uint32_t nx, ny, nz, ndwi;
    bool pfdimf;            // false: slices are stored transposed, x becoming the second dimension
};

// Corrects slices start to end − 1 in order, until stop is set: then after the current slice.
void process_slice(std::uint32_t start, std::uint32_t end, const VolumeIO& io, int scale, int pfo,
                   std::uint32_t minW, std::uint32_t maxW, std::uint32_t nsh, const std::uint32_t* dim_sz,
                   const FFTWPlanManager& plans, const std::atomic<bool>& stop);

// Runs work(plans, start, end, stop) on num_threads workers (0 taken as 1) over total slices of nx by ny samples:
// contiguous ranges, the remainder on the last worker. Each worker's plan set is made in the calling thread
// just before the worker starts, after announce(t, start, end). The calling thread then waits, running
// interrupted about every InterruptPoll::kInterval; once it says true, stop is set for the workers to read
// between slices. Failures are caught; every started worker is joined, the plan sets are released and FFTW's
// own memory with them.
template <typename Announce, typename Work>
WorkersOutcome run_workers(std::uint32_t num_threads, std::uint32_t total, std::uint32_t nx, std::uint32_t ny,
                           int pfo, Announce&& announce, Work&& work, const InterruptCheck& interrupted = {}) {
    if (num_threads == 0) num_threads = 1;
    const std::uint32_t chunk_size = total / num_threads;

    // Released in reverse: the workers joined, then their plan sets, then FFTW's own memory.
    const PlannerCleanup cleanup;
    std::vector<std::unique_ptr<FFTWPlanManager>> plan_managers(num_threads);
    WorkerGroup workers(num_threads);
    const std::atomic<bool>& stop = workers.stop_flag();
    for (std::uint32_t t = 0; t < num_threads; ++t) {
        const std::uint32_t start = t * chunk_size;
        const std::uint32_t end = t == num_threads - 1 ? total : start + chunk_size;
        announce(t, start, end);
        try {
            plan_managers[t] = std::make_unique<FFTWPlanManager>(nx, ny, pfo);
            const FFTWPlanManager& plans = *plan_managers[t];
            workers.start([&work, &plans, &stop, start, end] { work(plans, start, end, stop); });
        } catch (...) {
            workers.capture();
        }
    }

    InterruptPoll poll(interrupted);
    return workers.finish(poll);
}

// A worker count of 0 is taken as 1. Throws Interrupted when interrupted stopped the workers, else rethrows
// the last failure of the run after the line "Re-throwing exception".
void parallel_unringing(std::uint32_t num_threads, const VolumeIO& io, int scale, int pfo, std::uint32_t minW,
                        std::uint32_t maxW, std::uint32_t nsh, const std::uint32_t* dim_sz,
                        const InterruptCheck& interrupted = {});

}  // namespace quorvel
