#include "engine/parallel_unringing.hpp"

#include "kernels/unring.hpp"
#include "kernels/unring_scale.hpp"

#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel {

void process_slice(std::uint32_t start, std::uint32_t end, double** slicesin, double** slicesin_i, double** slicesout,
                   double** slicesout_i, std::uint32_t nx, std::uint32_t ny, int scale, int pfo, std::uint32_t minW,
                   std::uint32_t maxW, std::uint32_t nsh, bool pfdimf, bool phase_flag, const std::uint32_t* dim_sz,
                   const FFTWPlanManager& plans) {
    const std::uint32_t first = pfdimf ? nx : ny;
    const std::uint32_t second = pfdimf ? ny : nx;
    for (std::uint32_t i = start; i < end; ++i) {
        double* imag_in = phase_flag ? slicesin_i[i] : nullptr;
        double* imag_out = phase_flag ? slicesout_i[i] : nullptr;
        if (pfo == 1 || pfo == 3)
            UnringScale(slicesin[i], imag_in, first, second, static_cast<std::uint32_t>(scale),
                        static_cast<double>(pfo), minW, maxW, nsh, plans);
        Unring(slicesin[i], imag_in, slicesout[i], imag_out, dim_sz, 2, static_cast<std::uint32_t>(pfo), minW, maxW,
               nsh, plans, 1.0);
    }
}

void parallel_unringing(std::uint32_t num_threads, double** slicesin, double** slicesin_i, double** slicesout,
                        double** slicesout_i, std::uint32_t nx, std::uint32_t ny, std::uint32_t nz,
                        std::uint32_t ndwi, int scale, int pfo, std::uint32_t minW, std::uint32_t maxW,
                        std::uint32_t nsh, bool pfdimf, bool phase_flag, const std::uint32_t* dim_sz) {
    if (num_threads == 0) num_threads = 1;
    const std::uint32_t total_iterations = nz * ndwi;
    const std::uint32_t chunk_size = total_iterations / num_threads;

    std::mutex mutex;
    std::exception_ptr exceptionPtr;
    const auto capture = [&] {
        const std::lock_guard<std::mutex> lock(mutex);
        exceptionPtr = std::current_exception();
    };

    std::vector<std::shared_ptr<FFTWPlanManager>> plan_managers(num_threads);
    std::vector<std::thread> threads;
    // Reserved up front: a thread appended to a vector that fails to grow would terminate the process.
    threads.reserve(num_threads);

    for (std::uint32_t t = 0; t < num_threads; ++t) {
        const std::uint32_t start = t * chunk_size;
        const std::uint32_t end = t == num_threads - 1 ? total_iterations : start + chunk_size;
        std::cout << "Thread " << t << " processing slices " << start << " to " << end << std::endl;
        try {
            plan_managers[t] = std::make_shared<FFTWPlanManager>(dim_sz[0], dim_sz[1], pfo);
            const FFTWPlanManager& plans = *plan_managers[t];
            threads.emplace_back([=, &plans, &capture] {
                try {
                    process_slice(start, end, slicesin, slicesin_i, slicesout, slicesout_i, nx, ny, scale, pfo, minW,
                                  maxW, nsh, pfdimf, phase_flag, dim_sz, plans);
                } catch (...) {
                    capture();
                }
            });
        } catch (...) {
            capture();
        }
    }

    for (std::thread& thread : threads) thread.join();
    plan_managers.clear();
    fftw_cleanup();

    if (exceptionPtr) {
        std::cout << "Re-throwing exception" << std::endl;
        std::rethrow_exception(exceptionPtr);
    }
}

}  // namespace quorvel
