// parallel_unringing: corrects every slice of a call on worker threads, one plan set per worker.
#pragma once

#include "engine/plan_manager.hpp"

#include <cstdint>

namespace quorvel {

void process_slice(std::uint32_t start, std::uint32_t end, double** slicesin, double** slicesin_i, double** slicesout,
                   double** slicesout_i, std::uint32_t nx, std::uint32_t ny, int scale, int pfo, std::uint32_t minW,
                   std::uint32_t maxW, std::uint32_t nsh, bool pfdimf, bool phase_flag, const std::uint32_t* dim_sz,
                   const FFTWPlanManager& plans);

// A worker count of 0 is taken as 1.
void parallel_unringing(std::uint32_t num_threads, double** slicesin, double** slicesin_i, double** slicesout,
                        double** slicesout_i, std::uint32_t nx, std::uint32_t ny, std::uint32_t nz,
                        std::uint32_t ndwi, int scale, int pfo, std::uint32_t minW, std::uint32_t maxW,
                        std::uint32_t nsh, bool pfdimf, bool phase_flag, const std::uint32_t* dim_sz);

}  // namespace quorvel
