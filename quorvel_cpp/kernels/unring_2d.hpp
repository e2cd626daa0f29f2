// unring_2d: full-Fourier correction of one complex slice along x and y with complementary cosine weights.
#pragma once

#include "engine/plan_manager.hpp"
#include "fftw_buffer.hpp"
#include "kernels/cosine_weights.hpp"
#include "kernels/transposed_slice.hpp"
#include "kernels/unring_1d.hpp"

#include <fftw3.h>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <vector>

namespace quorvel {

// The eight handles one directional pass needs, picked from a plan set for one slice height.
struct DirectionalPlans {
    fftw_plan p, pinv, p_tr, pinv_tr, p_1D_nx, pinv_1D_nx, p_1D_ny, pinv_1D_ny;
};

inline DirectionalPlans full_height_plans(const FFTWPlanManager& plans) {
    return {plans.plan,    plans.plan_inv,   plans.plan_tr, plans.plan_inv_tr,
            plans.p_1D_nx, plans.pinv_1D_nx, plans.p_1D_ny, plans.pinv_1D_ny};
}

// Splits the slice between an x and a y copy, corrects rows and columns, runs after_columns on the
// transposed y copy, and sums both parts into tmp2. data1 is consumed.
template <typename AfterColumns>
void unring_2d_directional(fftw_complex* data1, fftw_complex* tmp2, std::uint32_t nx, std::uint32_t ny,
                           std::uint32_t nsh, std::uint32_t minW, std::uint32_t maxW, const DirectionalPlans& pl,
                           AfterColumns&& after_columns) {
    const TransposedSlice scratch(data1, nx, ny);
    fftw_complex* tmp1 = scratch.tmp1();
    fftw_complex* data2 = scratch.data2();
    const double nfac = scratch.nfac();

    fftw_execute_dft(pl.p, data1, tmp1);
    fftw_execute_dft(pl.p_tr, data2, tmp2);

    const std::vector<double> ck = cosine_weights(ny);
    const std::vector<double> cj = cosine_weights(nx);
    for (std::size_t k = 0; k < ny; ++k)
        for (std::size_t j = 0; j < nx; ++j) {
            const double sum = ck[k] + cj[j];
            for (int part = 0; part < 2; ++part) {
                tmp1[k * nx + j][part] = tmp1[k * nx + j][part] * ck[k] * nfac / sum;
                tmp2[j * ny + k][part] = cj[j] * tmp2[j * ny + k][part] * nfac / sum;
            }
        }

    fftw_execute_dft(pl.pinv, tmp1, data1);
    fftw_execute_dft(pl.pinv_tr, tmp2, data2);

    unring_1D(data1, nx, ny, nsh, minW, maxW, pl.p_1D_nx, pl.pinv_1D_nx);
    unring_1D(data2, ny, nx, nsh, minW, maxW, pl.p_1D_ny, pl.pinv_1D_ny);
    after_columns(data2);

    fftw_execute_dft(pl.p, data1, tmp1);
    fftw_execute_dft(pl.p_tr, data2, tmp2);

    for (std::size_t k = 0; k < ny; ++k)
        for (std::size_t j = 0; j < nx; ++j)
            for (int part = 0; part < 2; ++part)
                tmp1[k * nx + j][part] = (tmp1[k * nx + j][part] + tmp2[j * ny + k][part]) * nfac;

    fftw_execute_dft(pl.pinv, tmp1, tmp2);
}

// Whole slices take the full-height plans; sub-slices of the multi-scale pass (yfact < 1) the coarse group of
// their height, the first group winning when both heights are equal. A slice without plans passes unchanged.
inline void unring_2d(fftw_complex* data1, fftw_complex* tmp2, const std::uint32_t* dim_sz, std::uint32_t nsh,
                      std::uint32_t minW, std::uint32_t maxW, const FFTWPlanManager& plans, double yfact) {
    const std::uint32_t nx = dim_sz[0];
    const std::uint32_t ny = dim_sz[1];
    if (nx == 0 || ny == 0) return;

    DirectionalPlans pl;
    if (yfact == 1.0) {
        pl = full_height_plans(plans);
    } else if (!(yfact < 1.0)) {
        std::cout << "ERROR: unring_2d() invalid yfact " << std::endl;
        copy_complex(data1, tmp2, std::size_t{nx} * ny);
        return;
    } else if (ny == plans.ny_pfo1) {
        pl = {plans.plan_pfo1,  plans.plan_inv_pfo1, plans.plan_tr_pfo1,  plans.plan_inv_tr_pfo1,
              plans.p_1D_nx,    plans.pinv_1D_nx,    plans.p_1D_ny_pfo1, plans.pinv_1D_ny_pfo1};
    } else if (ny == plans.ny_pfo2) {
        pl = {plans.plan_pfo2,  plans.plan_inv_pfo2, plans.plan_tr_pfo2,  plans.plan_inv_tr_pfo2,
              plans.p_1D_nx,    plans.pinv_1D_nx,    plans.p_1D_ny_pfo2, plans.pinv_1D_ny_pfo2};
    } else {
        std::cout << "ERROR: unring_2d() invalid ny " << std::endl;
        copy_complex(data1, tmp2, std::size_t{nx} * ny);
        return;
    }
    unring_2d_directional(data1, tmp2, nx, ny, nsh, minW, maxW, pl, [](fftw_complex*) {});
}

}  // namespace quorvel
