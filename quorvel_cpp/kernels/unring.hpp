// Unring: the slice dispatcher, packing real and imaginary parts and routing by partial-Fourier code.
#pragma once

#include "engine/plan_manager.hpp"
#include "scratch_buffer.hpp"
#include "kernels/unring_2d.hpp"
#include "kernels/unring_2d_y.hpp"
#include "kernels/unring_2d_y_2.hpp"

#include <fftw3.h>

#include <cstddef>
#include <cstdint>

namespace quorvel {

// data_i null means zero imaginary parts; res_i null drops the imaginary parts of the result.
inline void Unring(const double* data, const double* data_i, double* res, double* res_i, const std::uint32_t* dim_sz,
                   std::uint32_t /*numdim*/, std::uint32_t pfo, std::uint32_t minW, std::uint32_t maxW,
                   std::uint32_t nsh, const FFTWPlanManager& plans, double yfact) {
    const std::size_t count = std::size_t{dim_sz[0]} * dim_sz[1];
    if (count == 0) return;
    const ScratchBuffer data_buffer(count);
    const ScratchBuffer res_buffer(count);
    fftw_complex* data_complex = data_buffer.get();
    fftw_complex* res_complex = res_buffer.get();

    for (std::size_t i = 0; i < count; ++i) {
        data_complex[i][0] = data[i];
        data_complex[i][1] = data_i != nullptr ? data_i[i] : 0.0;
    }

    switch (pfo) {
        case 1:
        case 3:
            unring_2d_y(data_complex, res_complex, dim_sz, nsh, minW, maxW, plans);
            break;
        case 2:
            unring_2d_y_2(data_complex, res_complex, dim_sz, nsh, minW, maxW, plans);
            break;
        default:
            unring_2d(data_complex, res_complex, dim_sz, nsh, minW, maxW, plans, yfact);
            break;
    }

    for (std::size_t i = 0; i < count; ++i) {
        res[i] = res_complex[i][0];
        if (res_i != nullptr) res_i[i] = res_complex[i][1];
    }
}

}  // namespace quorvel
