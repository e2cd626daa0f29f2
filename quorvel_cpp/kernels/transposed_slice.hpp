// TransposedSlice: the work areas unring_2d_directional (full Fourier, 6/8) and unring_2d_y (5/8, 7/8) start from.
#pragma once

#include "scratch_buffer.hpp"

#include <fftw3.h>

#include <cstddef>
#include <cstdint>

namespace quorvel {

// Takes tmp1 and data2, nx·ny samples each, from the thread's scratch, and fills data2 with the ny-by-nx slice
// data1 transposed, so that its columns become lines. tmp1's contents are left undefined.
class TransposedSlice {
public:
    TransposedSlice(const fftw_complex* data1, std::uint32_t nx, std::uint32_t ny)
        : tmp1_buffer_(std::size_t{nx} * ny),
          data2_buffer_(std::size_t{nx} * ny),
          nfac_(1.0 / static_cast<std::uint32_t>(nx * ny)) {
        fftw_complex* data2 = data2_buffer_.get();
        for (std::size_t y = 0; y < ny; ++y)
            for (std::size_t x = 0; x < nx; ++x) {
                data2[x * ny + y][0] = data1[y * nx + x][0];
                data2[x * ny + y][1] = data1[y * nx + x][1];
            }
    }

    fftw_complex* tmp1() const { return tmp1_buffer_.get(); }
    fftw_complex* data2() const { return data2_buffer_.get(); }
    // The normalisation of a forward and inverse 2-D transform of the slice.
    double nfac() const { return nfac_; }

private:
    // Declared in the order they are taken: scratch areas are given back in reverse.
    const ScratchBuffer tmp1_buffer_;
    const ScratchBuffer data2_buffer_;
    const double nfac_;
};

}  // namespace quorvel
