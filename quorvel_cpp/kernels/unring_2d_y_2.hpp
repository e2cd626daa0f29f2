// unring_2d_y_2: partial-Fourier 6/8 correction: both directions plus a pass over even and odd half-columns.
#pragma once

#include "engine/plan_manager.hpp"
#include "fftw_buffer.hpp"
#include "scratch_buffer.hpp"
#include "kernels/unring_1d.hpp"
#include "kernels/unring_2d.hpp"

#include <fftw3.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quorvel {

// Corrects the even and the odd samples of every column of the transposed copy data2 as lines of their own.
inline void unring_half_columns(fftw_complex* data2, std::uint32_t nx, std::uint32_t ny, std::uint32_t nsh,
                                std::uint32_t minW, std::uint32_t maxW, const FFTWPlanManager& plans) {
    // Rounding up and down splits an odd height without losing a sample: ny = 7 gives dim_1 = 4
    // (samples 0, 2, 4, 6) and dim_2 = 3 (samples 1, 3, 5).
    const auto dim_1 = static_cast<std::uint32_t>(std::ceil(ny * 0.5));
    const auto dim_2 = static_cast<std::uint32_t>(std::floor(ny * 0.5));
    const ScratchBuffer data2_1_buffer(std::size_t{nx} * dim_1);
    const ScratchBuffer data2_2_buffer(std::size_t{nx} * dim_2);
    fftw_complex* data2_1 = data2_1_buffer.get();
    fftw_complex* data2_2 = data2_2_buffer.get();

    // Each half is packed without gaps, since unring_1D takes its lines one after another. With ny
    // = 7, x = 1 and k = 2, data2[11] goes to data2_1[6].
    for (std::size_t x = 0; x < nx; ++x) {
        for (std::size_t k = 0; k < dim_1; ++k) copy_complex(data2 + 2 * k + x * ny, data2_1 + k + x * dim_1, 1);
        for (std::size_t k = 0; k < dim_2; ++k) copy_complex(data2 + 2 * k + 1 + x * ny, data2_2 + k + x * dim_2, 1);
    }
    // The halves differ in length when ny is odd, so each has its own plan pair.
    unring_1D(data2_1, dim_1, nx, nsh, minW, maxW, plans.p_1D_ceil_ny, plans.pinv_1D_ceil_ny);
    unring_1D(data2_2, dim_2, nx, nsh, minW, maxW, plans.p_1D_floor_ny, plans.pinv_1D_floor_ny);
    // The same index mapping in reverse; even and odd positions together overwrite all of data2.
    for (std::size_t x = 0; x < nx; ++x) {
        for (std::size_t k = 0; k < dim_1; ++k) copy_complex(data2_1 + k + x * dim_1, data2 + 2 * k + x * ny, 1);
        for (std::size_t k = 0; k < dim_2; ++k) copy_complex(data2_2 + k + x * dim_2, data2 + 2 * k + 1 + x * ny, 1);
    }
}

inline void unring_2d_y_2(fftw_complex* data1, fftw_complex* tmp2, const std::uint32_t* dim_sz, std::uint32_t nsh,
                          std::uint32_t minW, std::uint32_t maxW, const FFTWPlanManager& plans) {
    const std::uint32_t nx = dim_sz[0];
    const std::uint32_t ny = dim_sz[1];
    if (nx == 0 || ny == 0) return;
    // The half-column pass runs after the full-length line corrections and before the forward
    // transforms that merge both parts, so its result reaches tmp2 through the y part only.
    unring_2d_directional(data1, tmp2, nx, ny, nsh, minW, maxW, full_height_plans(plans),
                          [&](fftw_complex* data2) { unring_half_columns(data2, nx, ny, nsh, minW, maxW, plans); });
}

}  // namespace quorvel
