// unring_1D: the subvoxel-shift search over a block of lines of Complex samples, corrected in place.
#pragma once

#include "fftw_buffer.hpp"

#include <fftw3.h>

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

namespace detail {

// Offset o (|o| ≤ n+2) as a non-negative remainder modulo n, so that (l + r) wraps with one subtraction.
inline std::size_t circular_offset(std::int64_t o, std::uint32_t n) {
    const std::int64_t m = static_cast<std::int64_t>(n);
    return static_cast<std::size_t>(((o % m) + m) % m);
}

inline std::size_t wrap(std::size_t i, std::size_t n) { return i >= n ? i - n : i; }

// Blocks 1 … num_candidates-1 of sh (stride apart) from the spectrum X in block 0: DC copied, Nyquist zeroed,
// bin L multiplied by u_j^L and bin n-L by its conjugate. The power is built by repeated multiplication, not
// by evaluating cos and sin of L·phi; candidates advance together, each with its own unchanged arithmetic.
inline void shifted_spectra(fftw_complex* sh, std::size_t stride, std::uint32_t n, std::size_t maxn,
                            const std::vector<std::int64_t>& shifts, std::uint32_t nsh, double* er, double* ei,
                            double* ur, double* ui) {
    const fftw_complex* X = sh;
    const std::size_t num_candidates = shifts.size();
    for (std::size_t j = 1; j < num_candidates; ++j) {
        // 3.1416 rather than full-precision pi, divided in this order.
        const double phi = 3.1416 / n * static_cast<double>(shifts[j]) / nsh;
        sincos(phi, &ui[j], &ur[j]);
        er[j] = 1.0;
        ei[j] = 0.0;
        fftw_complex* block = sh + j * stride;
        block[0][0] = X[0][0];
        block[0][1] = X[0][1];
        if (n % 2 == 0) {
            block[n / 2][0] = 0.0;
            block[n / 2][1] = 0.0;
        }
    }
    for (std::size_t l = 0; l < maxn; ++l) {
        const std::size_t up = l + 1;
        const std::size_t down = n - 1 - l;
        const double xur = X[up][0], xui = X[up][1];
        const double xdr = X[down][0], xdi = X[down][1];
        for (std::size_t j = 1; j < num_candidates; ++j) {
            const double new_er = ur[j] * er[j] - ui[j] * ei[j];
            const double new_ei = er[j] * ui[j] + ur[j] * ei[j];
            er[j] = new_er;
            ei[j] = new_ei;
            fftw_complex* block = sh + j * stride;
            block[up][0] = new_er * xur - new_ei * xui;
            block[up][1] = new_er * xui + new_ei * xur;
            block[down][0] = new_er * xdr + new_ei * xdi;
            block[down][1] = new_er * xdi - new_ei * xdr;
        }
    }
}

// Index of the candidate with the smallest window sum, scanning TV1[0], TV2[0], TV1[1], … with strict
// comparisons from 999999999999.0: the first occurrence of the minimum wins and a NaN sum never does.
inline std::size_t smallest_window(const double* TV1arr, const double* TV2arr, std::size_t num_candidates) {
    // Four interleaved scans, each keeping its own first minimum and its position in the scan order, so that
    // the comparisons do not wait on each other; the earliest position breaks ties between them.
    constexpr double start = 999999999999.0;
    double m[4] = {start, start, start, start};
    std::size_t position[4] = {0, 0, 0, 0};
    const auto take = [&](int lane, double value, std::size_t at) {
        const bool smaller = value < m[lane];
        m[lane] = smaller ? value : m[lane];
        position[lane] = smaller ? at : position[lane];
    };
    std::size_t j = 0;
    for (; j + 1 < num_candidates; j += 2) {
        take(0, TV1arr[j], 2 * j);
        take(1, TV2arr[j], 2 * j + 1);
        take(2, TV1arr[j + 1], 2 * j + 2);
        take(3, TV2arr[j + 1], 2 * j + 3);
    }
    if (j < num_candidates) {
        take(0, TV1arr[j], 2 * j);
        take(1, TV2arr[j], 2 * j + 1);
    }
    double best = start;
    std::size_t best_position = 0;
    for (int lane = 0; lane < 4; ++lane) {
        if (!(m[lane] < start)) continue;
        if (m[lane] < best || (m[lane] == best && position[lane] < best_position)) {
            best = m[lane];
            best_position = position[lane];
        }
    }
    return best_position / 2;
}

}  // namespace detail

inline void unring_1D(fftw_complex* data, std::uint32_t n, std::uint32_t numlines, std::uint32_t nsh,
                      std::uint32_t minW, std::uint32_t maxW, const fftw_plan& p, const fftw_plan& pinv) {
    if (numlines == 0 || !line_is_searchable(n, nsh, minW, maxW)) return;

    const std::size_t num_candidates = 2 * std::size_t{nsh} + 1;
    const std::vector<std::int64_t> shifts = shift_table(nsh);
    // Every block starts on a 64-byte boundary, the alignment the 1-D plans were made for, so FFTW may use
    // its SIMD code; lines of the caller's block are copied to an aligned line first for the same reason.
    const std::size_t stride = (std::size_t{n} + 3) / 4 * 4;
    FftwBuffer aligned_line(n);
    FftwBuffer sh(checked_count(num_candidates, stride));
    FftwBuffer sh2(checked_count(num_candidates, stride));
    // Row m holds |Re(y_j[m] - y_j[m-1])| for every candidate j, then the same of the imaginary parts: every
    // window term is one of these, so each difference is taken once and the slide runs across candidates.
    const std::size_t row = 2 * num_candidates;
    std::vector<double> steps(checked_count(row, n));
    std::vector<double> TV1arr(num_candidates);
    std::vector<double> TV2arr(num_candidates);
    std::vector<double> er(num_candidates), ei(num_candidates), ur(num_candidates), ui(num_candidates);
    const double nfac = 1.0 / n;
    const std::size_t maxn = n % 2 == 1 ? (n - 1) / 2 : n / 2 - 1;

    using detail::circular_offset;
    using detail::wrap;
    const std::int64_t lo = minW;
    const std::int64_t hi = maxW;
    // Step rows entering and leaving the left (TV1) and right (TV2) windows when the sample advances.
    const std::size_t enter1 = circular_offset(1 - lo, n), leave1 = circular_offset(-hi, n);
    const std::size_t enter2 = circular_offset(hi + 2, n), leave2 = circular_offset(lo + 1, n);
    const std::size_t left = circular_offset(-1, n), right = circular_offset(1, n);

    for (std::size_t k = 0; k < numlines; ++k) {
        fftw_complex* line = data + k * n;
        copy_complex(line, aligned_line.get(), n);
        fftw_execute_dft(p, aligned_line.get(), sh.get());

        detail::shifted_spectra(sh.get(), stride, n, maxn, shifts, nsh, er.data(), ei.data(), ur.data(), ui.data());
        for (std::size_t j = 0; j < num_candidates; ++j)
            fftw_execute_dft(pinv, sh.get() + j * stride, sh2.get() + j * stride);

        for (std::size_t j = 0; j < num_candidates; ++j) {
            const fftw_complex* y = sh2.get() + j * stride;
            for (std::size_t m = 0; m < n; ++m) {
                const std::size_t previous = m == 0 ? n - 1 : m - 1;
                steps[m * row + j] = std::fabs(y[m][0] - y[previous][0]);
                steps[m * row + num_candidates + j] = std::fabs(y[m][1] - y[previous][1]);
            }
        }

        for (std::size_t j = 0; j < num_candidates; ++j) {
            double tv1 = 0.0;
            double tv2 = 0.0;
            for (std::int64_t t = lo; t <= hi; ++t) {
                const double* to_left = &steps[circular_offset(-t, n) * row];
                const double* to_right = &steps[circular_offset(t + 1, n) * row];
                tv1 += to_left[j];
                tv1 += to_left[num_candidates + j];
                tv2 += to_right[j];
                tv2 += to_right[num_candidates + j];
            }
            TV1arr[j] = tv1;
            TV2arr[j] = tv2;
        }

        for (std::size_t l = 0; l < n; ++l) {
            const std::size_t minidx = detail::smallest_window(TV1arr.data(), TV2arr.data(), num_candidates);

            // Real parts first, then imaginary parts, each adding before subtracting: the running sums keep
            // this rounding along the line.
            const double* in1 = &steps[wrap(l + enter1, n) * row];
            const double* out1 = &steps[wrap(l + leave1, n) * row];
            const double* in2 = &steps[wrap(l + enter2, n) * row];
            const double* out2 = &steps[wrap(l + leave2, n) * row];
            const std::size_t im = num_candidates;
            for (std::size_t j = 0; j < num_candidates; ++j) {
                double tv1 = TV1arr[j];
                double tv2 = TV2arr[j];
                tv1 += in1[j];
                tv1 -= out1[j];
                tv2 += in2[j];
                tv2 -= out2[j];
                tv1 += in1[im + j];
                tv1 -= out1[im + j];
                tv2 += in2[im + j];
                tv2 -= out2[im + j];
                TV1arr[j] = tv1;
                TV2arr[j] = tv2;
            }

            const fftw_complex* y = sh2.get() + minidx * stride;
            const fftw_complex& a0 = y[wrap(l + left, n)];
            const fftw_complex& a1 = y[l];
            const fftw_complex& a2 = y[wrap(l + right, n)];
            const double s = static_cast<double>(shifts[minidx]) / nsh / 2;
            if (s > 0) {
                line[l][0] = (a1[0] * (1 - s) + a0[0] * s) * nfac;
                line[l][1] = (a1[1] * (1 - s) + a0[1] * s) * nfac;
            } else {
                const double as = std::fabs(s);
                line[l][0] = (a1[0] * (1 - as) + a2[0] * as) * nfac;
                line[l][1] = (a1[1] * (1 - as) + a2[1] * as) * nfac;
            }
        }
    }
}

}  // namespace quorvel
