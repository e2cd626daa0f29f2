// UnringScale: the multi-scale pass over 4 interleaved sub-slices, and NN, the nearest-neighbour resampling.
#pragma once

#include "engine/plan_manager.hpp"
#include "kernels/unring.hpp"
#include "slice_layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace quorvel {

// Source index of output index x when n_in samples are stretched or shrunk to n_out; the written
// evaluation order decides samples that fall exactly on a cell boundary (6 to 5 maps 2 to 2, not 3).
inline std::size_t nn_source(std::size_t x, double scale) {
    const double u = (x + 1) / scale + (1 - 1 / scale) * 0.5;
    return static_cast<std::size_t>(std::floor(u - 0.5));
}

template <typename T>
void NN(const T* I, T* O, std::uint32_t ini, std::uint32_t inx, std::uint32_t iny, std::uint32_t inio,
        std::uint32_t onx, std::uint32_t ony) {
    if (onx == 0 || ony == 0) return;
    const double scale_x = static_cast<double>(onx) / inx;
    const double scale_y = static_cast<double>(ony) / iny;
    for (std::size_t x = 0; x < onx; ++x) {
        const std::size_t src_x = nn_source(x, scale_x);
        for (std::size_t y = 0; y < ony; ++y) {
            const std::size_t src_y = nn_source(y, scale_y);
            O[inio + y * onx + x] = I[ini + src_y * inx + src_x];
        }
    }
}

// Rows i, i+scale, i+2·scale, … of a working copy of height nyy form sub-slice i.
inline std::uint32_t subslice_height(std::uint32_t nyy, std::uint32_t scale, std::uint32_t i) {
    return i < nyy ? (nyy - i + scale - 1) / scale : 0;
}

template <typename T>
void UnringScale(T* I, T* Ii, std::uint32_t nx, std::uint32_t ny, std::uint32_t scale, double yfact,
                 std::uint32_t minW, std::uint32_t maxW, std::uint32_t nsh, const FFTWPlanManager& plans) {
    const bool pf7_8 = std::fabs(yfact - 1) > 1e-6;
    const bool fimag = Ii != nullptr;
    const double stretched = pf7_8 ? std::round(ny * yfact) : ny;
    // A working copy taller than 32-bit row counts allow would not fit in memory anyway.
    if (!(stretched <= std::numeric_limits<std::uint32_t>::max())) throw std::bad_alloc();
    const auto nyy = static_cast<std::uint32_t>(stretched);
    if (nx == 0 || nyy == 0 || scale == 0) return;

    const std::size_t plane = std::size_t{nx} * nyy;
    std::vector<T> O(plane);
    std::vector<T> Oi(fimag ? plane : 0);
    if (pf7_8) {
        NN(I, O.data(), 0, nx, ny, 0, nx, nyy);
        if (fimag) NN(Ii, Oi.data(), 0, nx, ny, 0, nx, nyy);
    } else {
        std::copy(I, I + plane, O.begin());
        if (fimag) std::copy(Ii, Ii + plane, Oi.begin());
    }

    const auto nys = static_cast<std::uint32_t>(std::ceil(static_cast<double>(nyy) / scale));
    const std::uint32_t row_capacity = nys * nx;
    MatrixHandle<T> Is(scale, row_capacity);
    MatrixHandle<T> Os(scale, row_capacity);
    MatrixHandle<T> Isi(fimag ? scale : 0, row_capacity);
    MatrixHandle<T> Osi(fimag ? scale : 0, row_capacity);
    const double scale_y = yfact / scale;

    for (std::uint32_t i = 0; i < scale; ++i) {
        const std::uint32_t rows = subslice_height(nyy, scale, i);
        for (std::size_t j = 0; j < rows; ++j) {
            const std::size_t y = i + j * scale;
            std::copy_n(O.data() + y * nx, nx, Is[i] + j * nx);
            if (fimag) std::copy_n(Oi.data() + y * nx, nx, Isi[i] + j * nx);
        }
        const std::uint32_t dim_sz[2] = {nx, rows};
        Unring(Is[i], fimag ? Isi[i] : nullptr, Os[i], fimag ? Osi[i] : nullptr, dim_sz, 2, 0, minW, maxW, nsh, plans,
               scale_y);
        for (std::size_t j = 0; j < rows; ++j) {
            const std::size_t y = i + j * scale;
            std::copy_n(Os[i] + j * nx, nx, O.data() + y * nx);
            if (fimag) std::copy_n(Osi[i] + j * nx, nx, Oi.data() + y * nx);
        }
    }

    if (pf7_8) {
        NN(O.data(), I, 0, nx, nyy, 0, nx, ny);
        if (fimag) NN(Oi.data(), Ii, 0, nx, nyy, 0, nx, ny);
    } else {
        std::copy(O.begin(), O.end(), I);
        if (fimag) std::copy(Oi.begin(), Oi.end(), Ii);
    }
}

}  // namespace quorvel
