// unring_2d_y: partial-Fourier correction of one complex slice along its columns (y) only.
#pragma once

#include "engine/plan_manager.hpp"
#include "kernels/transposed_slice.hpp"
#include "kernels/unring_1d.hpp"

#include <fftw3.h>

#include <cstddef>
#include <cstdint>

namespace quorvel {

inline void unring_2d_y(fftw_complex* data1, fftw_complex* tmp2, const std::uint32_t* dim_sz, std::uint32_t nsh,
                        std::uint32_t minW, std::uint32_t maxW, const FFTWPlanManager& plans) {
    const std::uint32_t nx = dim_sz[0];
    const std::uint32_t ny = dim_sz[1];
    if (nx == 0 || ny == 0) return;

    const std::size_t count = std::size_t{nx} * ny;
    const TransposedSlice scratch(data1, nx, ny);
    fftw_complex* tmp1 = scratch.tmp1();
    fftw_complex* data2 = scratch.data2();
    const double nfac = scratch.nfac();

    // The y copy takes the whole spectrum (weight 1); the round trip keeps the rounding of the two-direction path.
    fftw_execute_dft(plans.plan_tr, data2, tmp2);
    for (std::size_t i = 0; i < count; ++i) {
        tmp2[i][0] *= nfac;
        tmp2[i][1] *= nfac;
    }
    fftw_execute_dft(plans.plan_inv_tr, tmp2, data2);

    unring_1D(data2, ny, nx, nsh, minW, maxW, plans.p_1D_ny, plans.pinv_1D_ny);

    fftw_execute_dft(plans.plan_tr, data2, tmp2);
    // Transposing the spectrum transposes the image, so the way back needs no image-space pass.
    for (std::size_t y = 0; y < ny; ++y)
        for (std::size_t x = 0; x < nx; ++x) {
            tmp1[y * nx + x][0] = tmp2[x * ny + y][0] * nfac;
            tmp1[y * nx + x][1] = tmp2[x * ny + y][1] * nfac;
        }
    fftw_execute_dft(plans.plan_inv, tmp1, tmp2);
}

}  // namespace quorvel
