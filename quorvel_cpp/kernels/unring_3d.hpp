// unring_3d: the steps of the 3-D correction on chunks of lines of one complex work volume: the shares G_x,
// G_y, G_z that split its spectrum between the three axes, and the transforms, weighting and line correction
// of one axis pass.
#pragma once

#include "fftw_buffer.hpp"
#include "kernels/unring_1d.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorvel {

// The share of one frequency that each axis's part takes; the three add up to 1 (to rounding).
struct AxisShares {
    double x, y, z;
};

// cx, cy, cz: the cosine weights of the frequency's index along x, y and z.
inline AxisShares axis_shares(double cx, double cy, double cz) {
    const double wx = cy * cz;
    const double wy = cx * cz;
    const double wz = cx * cy;
    const double sum = wx + wy + wz;
    // All three products vanish only where two weights are exactly zero: the axes share such a frequency equally.
    if (sum == 0.0) return {1.0 / 3.0, 1.0 / 3.0, 1.0 / 3.0};
    return {wx / sum, wy / sum, wz / sum};
}

inline double axis_share(const AxisShares& shares, int axis) {
    return axis == 0 ? shares.x : axis == 1 ? shares.y : shares.z;
}

// The lines along one axis (0 x, 1 y, 2 z) of a volume of nz·ny·nx samples in C order. Line (outer, inner)
// starts at outer·outer_stride + inner·inner_stride and its samples lie sample_stride apart. The outer index
// of x and y lines is z (a plane holds them), that of z lines is y; lines that are neighbours in inner lie one
// after another in memory for x, side by side for y and z.
struct AxisLines {
    std::size_t length, sample_stride;
    std::size_t inner_count, inner_stride;
    std::size_t outer_count, outer_stride;
};

inline AxisLines axis_lines(int axis, std::size_t nx, std::size_t ny, std::size_t nz) {
    if (axis == 0) return {nx, 1, ny, nx, nz, ny * nx};
    if (axis == 1) return {ny, nx, nx, 1, nz, ny * nx};
    return {nz, ny * nx, nx, 1, ny, nx};
}

// Samples from one line of a block to the next: whole 64-byte steps, so that every line of an fftw_malloc
// block has the alignment the 1-D plans were made for, and an odd number of them, so that the samples i of
// neighbouring lines, written one after another when y or z lines are gathered, fall in different cache sets.
inline std::size_t block_pitch(std::size_t length) {
    const std::size_t steps = (length + 3) / 4;
    return (steps % 2 == 1 ? steps : steps + 1) * 4;
}

// Lines first … first + count − 1 of one outer index, moved through a block together.
struct Chunk {
    std::size_t outer, first, count;
};

// Lines per chunk: about kChunkSamples samples, so that a block stays in the cache, and at least one line.
inline constexpr std::size_t kChunkSamples = 4096;

inline std::size_t chunk_lines(const AxisLines& lines) {
    return std::max<std::size_t>(1, std::min(lines.inner_count, kChunkSamples / block_pitch(lines.length)));
}

// Calls step(chunk) for every chunk of the lines of one outer index, in order.
template <typename Step>
void for_each_chunk(const AxisLines& lines, std::size_t outer, Step&& step) {
    const std::size_t per_chunk = chunk_lines(lines);
    for (std::size_t first = 0; first < lines.inner_count; first += per_chunk)
        step(Chunk{outer, first, std::min(per_chunk, lines.inner_count - first)});
}

inline std::size_t line_start(const AxisLines& lines, const Chunk& chunk, std::size_t line) {
    return chunk.outer * lines.outer_stride + (chunk.first + line) * lines.inner_stride;
}

// Calls visit(line, sample, position in the volume) for every sample of the chunk, reading the volume in
// memory order: line by line for x, sample by sample across the chunk's neighbouring lines for y and z.
template <typename Visit>
void for_each_sample(const AxisLines& lines, const Chunk& chunk, Visit&& visit) {
    // Copies, which the stores of visit cannot be taken to change.
    const std::size_t length = lines.length, step = lines.sample_stride, count = chunk.count;
    if (lines.inner_stride != 1) {
        for (std::size_t b = 0; b < count; ++b) {
            const std::size_t start = line_start(lines, chunk, b);
            for (std::size_t i = 0; i < length; ++i) visit(b, i, start + i * step);
        }
        return;
    }
    const std::size_t start = line_start(lines, chunk, 0);
    for (std::size_t i = 0; i < length; ++i)
        for (std::size_t b = 0; b < count; ++b) visit(b, i, start + i * step + b);
}

// The chunk's lines of the input as complex samples, m = |magnitude|: (m, 0), or (m·cos φ, m·sin φ) with phase.
inline void gather_input(const double* magnitude, const double* phase, const AxisLines& lines, const Chunk& chunk,
                         fftw_complex* block, std::size_t pitch) {
    for_each_sample(lines, chunk, [=](std::size_t b, std::size_t i, std::size_t at) {
        const double m = std::fabs(magnitude[at]);
        fftw_complex& sample = block[b * pitch + i];
        if (phase == nullptr) {
            sample[0] = m;
            sample[1] = 0.0;
        } else {
            sample[0] = m * std::cos(phase[at]);
            sample[1] = m * std::sin(phase[at]);
        }
    });
}

inline void gather_lines(const fftw_complex* volume, const AxisLines& lines, const Chunk& chunk,
                         fftw_complex* block, std::size_t pitch) {
    for_each_sample(lines, chunk, [=](std::size_t b, std::size_t i, std::size_t at) {
        copy_complex(volume + at, block + b * pitch + i, 1);
    });
}

inline void scatter_lines(const fftw_complex* block, std::size_t pitch, const AxisLines& lines, const Chunk& chunk,
                          fftw_complex* volume) {
    for_each_sample(lines, chunk, [=](std::size_t b, std::size_t i, std::size_t at) {
        copy_complex(block + b * pitch + i, volume + at, 1);
    });
}

// Transforms count lines of from into to, both laid out on pitch; plan is a 1-D plan of the lines' length.
inline void transform_lines(fftw_plan plan, fftw_complex* from, fftw_complex* to, std::size_t count,
                            std::size_t pitch) {
    for (std::size_t b = 0; b < count; ++b) fftw_execute_dft(plan, from + b * pitch, to + b * pitch);
}

// Multiplies the spectra of a chunk of z lines (outer index ky, inner kx, sample kz) by the share of axis
// times nfac. cx, cy, cz hold the cosine weights of every index of x, y and z.
inline void weight_z_lines(fftw_complex* block, std::size_t pitch, const AxisLines& lines, const Chunk& chunk,
                           int axis, const double* cx, const double* cy, const double* cz, double nfac) {
    for (std::size_t b = 0; b < chunk.count; ++b) {
        fftw_complex* line = block + b * pitch;
        const double cx_b = cx[chunk.first + b];
        for (std::size_t kz = 0; kz < lines.length; ++kz) {
            const double factor = axis_share(axis_shares(cx_b, cy[chunk.outer], cz[kz]), axis) * nfac;
            line[kz][0] *= factor;
            line[kz][1] *= factor;
        }
    }
}

// What an axis pass does with its corrected lines.
enum class Accumulate {
    write,           // the first part: written over whatever the results held
    add,             // a later part: added
    add_then_polar,  // the last part: added, then with phase the sums turned into magnitude and phase
};

// Corrects the chunk's image-space lines, laid out on pitch in block, with unring_1D and accumulates them into
// the results at their places in the volume: real parts into real_out, imaginary parts into imag_out unless
// it is null (the real part alone is the result without phase).
inline void correct_and_accumulate(fftw_complex* block, std::size_t pitch, const AxisLines& lines,
                                   const Chunk& chunk, std::uint32_t nsh, std::uint32_t minW, std::uint32_t maxW,
                                   fftw_plan p, fftw_plan pinv, double* real_out, double* imag_out,
                                   Accumulate mode) {
    const std::size_t n = lines.length;
    // unring_1D takes its lines one after another: close the gaps of the pitch, front to back.
    if (pitch != n)
        for (std::size_t b = 1; b < chunk.count; ++b)
            std::memmove(block + b * n, block + b * pitch, n * sizeof(fftw_complex));
    unring_1D(block, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(chunk.count), nsh, minW, maxW, p,
              pinv);
    for_each_sample(lines, chunk, [=](std::size_t b, std::size_t i, std::size_t at) {
        const fftw_complex& sample = block[b * n + i];
        if (mode == Accumulate::write) {
            real_out[at] = sample[0];
            if (imag_out != nullptr) imag_out[at] = sample[1];
            return;
        }
        real_out[at] += sample[0];
        if (imag_out == nullptr) return;
        imag_out[at] += sample[1];
        if (mode == Accumulate::add_then_polar) {
            const double re = real_out[at];
            const double im = imag_out[at];
            real_out[at] = std::sqrt(re * re + im * im);
            imag_out[at] = std::atan2(im, re);
        }
    });
}

}  // namespace quorvel
