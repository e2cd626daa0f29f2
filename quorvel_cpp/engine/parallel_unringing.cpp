/*
 * Splits the slices of a call among workers and corrects them one at a time in buffers each worker
 * owns. With phase, a slice goes from polar to Cartesian form before the correction and back
 * afterwards. The workers share the volume arrays without a lock, each keeping to its own slice
 * range, and read a common stop flag between slices.
 */
#include "engine/parallel_unringing.hpp"

#include "kernels/unring.hpp"
#include "kernels/unring_scale.hpp"
#include "slice_layout.hpp"

#include <cmath>
#include <cstddef>
#include <exception>
#include <iostream>
#include <vector>

namespace quorvel {

void process_slice(std::uint32_t start, std::uint32_t end, const VolumeIO& io, int scale, int pfo,
                   std::uint32_t minW, std::uint32_t maxW, std::uint32_t nsh, const std::uint32_t* dim_sz,
                   const FFTWPlanManager& plans, const std::atomic<bool>& stop) {
    const bool phase_flag = io.imag_in != nullptr;
    const std::size_t count = std::size_t{io.nx} * io.ny;
    std::vector<double> in(count);
    std::vector<double> out(count);
    // Without phase these stay empty and the pointers below are null, so no imaginary part is
    // passed on.
    std::vector<double> in_i(phase_flag ? count : 0);
    std::vector<double> out_i(phase_flag ? count : 0);
    double* imag_in = phase_flag ? in_i.data() : nullptr;
    double* imag_out = phase_flag ? out_i.data() : nullptr;

    for (std::uint32_t i = start; i < end && !stop; ++i) {
        if (phase_flag) {
            double* re = io.real_in + count * i;
            double* im = io.imag_in + count * i;
            for (std::size_t n = 0; n < count; ++n) {
                // Both values are read before either is overwritten: magnitude 2 with phase pi/2
                // becomes 0 and 2. The caller's arrays then hold Cartesian parts, so they must be
                // refilled before another call.
                const double m = re[n];
                const double phi = im[n];
                re[n] = m * std::cos(phi);
                im[n] = m * std::sin(phi);
            }
        }
        cut_slice(io.real_in, in.data(), io.nx, io.ny, i, io.pfdimf);
        if (phase_flag) cut_slice(io.imag_in, imag_in, io.nx, io.ny, i, io.pfdimf);
        // This step takes no separate output buffer and has to run before Unring reads the same
        // input.
        if (pfo == 1 || pfo == 3)
            UnringScale(in.data(), imag_in, dim_sz[0], dim_sz[1], static_cast<std::uint32_t>(scale),
                        static_cast<double>(pfo), minW, maxW, nsh, plans);
        Unring(in.data(), imag_in, out.data(), imag_out, dim_sz, 2, static_cast<std::uint32_t>(pfo), minW, maxW,
               nsh, plans, 1.0);
        if (phase_flag) {
            for (std::size_t n = 0; n < count; ++n) {
                const double re = out[n];
                const double im = out_i[n];
                out[n] = std::sqrt(re * re + im * im);
                // atan2 returns phases within [-pi, pi], so an input phase outside that range
                // comes back wrapped.
                out_i[n] = std::atan2(im, re);
            }
            join_slice(io.phase_out, imag_out, io.nx, io.ny, i, io.pfdimf);
        }
        join_slice(io.magnitude_out, out.data(), io.nx, io.ny, i, io.pfdimf);
    }
}

void parallel_unringing(std::uint32_t num_threads, const VolumeIO& io, int scale, int pfo, std::uint32_t minW,
                        std::uint32_t maxW, std::uint32_t nsh, const std::uint32_t* dim_sz,
                        const InterruptCheck& interrupted) {
    // For 80 slices on 3 workers the ranges are 0 to 26, 26 to 52 and 52 to 80, each end
    // exclusive.
    const WorkersOutcome outcome = run_workers(
        num_threads, io.nz * io.ndwi, dim_sz[0], dim_sz[1], pfo,
        [](std::uint32_t t, std::uint32_t start, std::uint32_t end) {
            // Called in the calling thread before each worker starts, so these lines come out
            // whole and in worker order.
            std::cout << "Thread " << t << " processing slices " << start << " to " << end << std::endl;
        },
        [&](const FFTWPlanManager& plans, std::uint32_t start, std::uint32_t end, const std::atomic<bool>& stop) {
            process_slice(start, end, io, scale, pfo, minW, maxW, nsh, dim_sz, plans, stop);
        },
        interrupted);
    // The line reports a failure of the correction; an interruption is none, and is raised as itself even when
    // a worker failed meanwhile.
    if (outcome.interrupted) throw Interrupted();
    if (outcome.failure) {
        std::cout << "Re-throwing exception" << std::endl;
        std::rethrow_exception(outcome.failure);
    }
}

}  // namespace quorvel
