// unring_1D: the subvoxel-shift search over a block of lines of Complex samples, corrected in place.
#pragma once

#include "fftw_buffer.hpp"
#include "scratch_buffer.hpp"
#include "kernels/unring_1d_loop.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel {

// Candidate order 0, +1 … +nsh, −1 … −nsh; the order decides ties.
inline std::vector<std::int64_t> shift_table(std::uint32_t nsh) {
    std::vector<std::int64_t> shifts(2 * std::size_t{nsh} + 1);
    shifts[0] = 0;
    for (std::size_t j = 1; j <= nsh; ++j) {
        shifts[j] = static_cast<std::int64_t>(j);
        shifts[nsh + j] = -static_cast<std::int64_t>(j);
    }
    return shifts;
}

// A line is searched only when its windows fit inside it; otherwise it is left as it is.
inline bool line_is_searchable(std::uint32_t n, std::uint32_t nsh, std::uint32_t minW, std::uint32_t maxW) {
    return nsh >= 1 && minW <= maxW && maxW < n;
}

// Factors of the shifted candidates' bins: u_j^L for bins L = 1 … maxn and conj(u_j^L) for bin n−L, with u_j
// from one joint sine and cosine and its powers built by repeated multiplication, never from cos and sin of
// L·phi. Candidate j ≥ 1 owns 2·stride doubles of ramp from 2·(j−1)·stride; bin L sits at 2·L, real part
// first; the DC, Nyquist and padding entries are zero.
inline void phase_ramps(double* ramp, std::uint32_t n, std::size_t stride, std::size_t maxn,
                        const std::vector<std::int64_t>& shifts, std::uint32_t nsh) {
    for (std::size_t j = 1; j < shifts.size(); ++j) {
        double* row = ramp + 2 * (j - 1) * stride;
        std::fill(row, row + 2 * stride, 0.0);
        // 3.1416 rather than full-precision pi, divided in this order.
        const double phi = 3.1416 / n * static_cast<double>(shifts[j]) / nsh;
        double ur, ui;
        sincos(phi, &ui, &ur);
        double er = 1.0, ei = 0.0;
        for (std::size_t l = 0; l < maxn; ++l) {
            const double new_er = ur * er - ui * ei;
            const double new_ei = er * ui + ur * ei;
            er = new_er;
            ei = new_ei;
            const std::size_t up = l + 1, down = n - 1 - l;
            row[2 * up] = er;
            row[2 * up + 1] = ei;
            // The conjugate's products (Re e·Re X + Im e·Im X, Re e·Im X − Im e·Re X) round exactly as the
            // product with −Im e.
            row[2 * down] = er;
            row[2 * down + 1] = -ei;
        }
    }
}

// The line loop may be chosen, so that every build of it can be checked on this processor.
inline void unring_1D(fftw_complex* data, std::uint32_t n, std::uint32_t numlines, std::uint32_t nsh,
                      std::uint32_t minW, std::uint32_t maxW, const fftw_plan& p, const fftw_plan& pinv,
                      LineLoop loop = best_line_loop()) {
    if (numlines == 0 || !line_is_searchable(n, nsh, minW, maxW)) return;

    const std::size_t num_candidates = 2 * std::size_t{nsh} + 1;
    const std::size_t lanes = (num_candidates + kCandidateBlock - 1) / kCandidateBlock * kCandidateBlock;
    // Every block starts on a 64-byte boundary, the alignment the 1-D plans were made for, so FFTW may use
    // its SIMD code; lines of the caller's block are copied to an aligned line first for the same reason.
    // The largest areas come first, so that a request beyond the memory fails before anything else is made.
    const std::size_t stride = (std::size_t{n} + 3) / 4 * 4;
    const ScratchBuffer sh2(checked_count(lanes, stride));
    // One value more than the factors: the line loop reads the imaginary parts from one double further on.
    const ScratchBuffer ramp(checked_count(num_candidates - 1, stride) + 1);
    const ScratchBuffer steps(checked_count(kCandidateBlock, n + 2 * std::size_t{maxW} + 1));
    const ScratchBuffer winners(checked_count(kMaxVectorLanes, n));
    const ScratchBuffer sh(checked_count(3, stride));
    const ScratchBuffer aligned_line(n);

    // The line loop works on whole padded blocks, which the transforms never write beyond n samples: their
    // padding and the padding candidates' blocks are zeroed once here.
    for (std::size_t j = 0; j < lanes; ++j) {
        const std::size_t from = j < num_candidates ? n : 0;
        std::fill(sh2.doubles() + 2 * (j * stride + from), sh2.doubles() + 2 * (j + 1) * stride, 0.0);
    }
    std::fill(sh.doubles(), sh.doubles() + 6 * stride, 0.0);
    const std::vector<std::int64_t> shifts = shift_table(nsh);
    const std::size_t maxn = n % 2 == 1 ? (n - 1) / 2 : n / 2 - 1;
    phase_ramps(ramp.doubles(), n, stride, maxn, shifts, nsh);
    double* const ramp_end = ramp.doubles() + 2 * (num_candidates - 1) * stride;
    std::fill(ramp_end, ramp_end + 2, 0.0);
    std::vector<double> weights(num_candidates);
    for (std::size_t j = 0; j < num_candidates; ++j) weights[j] = static_cast<double>(shifts[j]) / nsh / 2;

    const LineWork work{data,     n,         numlines,       num_candidates,   stride,          minW,
                        maxW,     1.0 / n,   p,              pinv,             aligned_line.get(),
                        sh.get(), sh2.get(), ramp.doubles(), weights.data(),   steps.doubles(), winners.doubles()};
    loop(work);
}

}  // namespace quorvel
