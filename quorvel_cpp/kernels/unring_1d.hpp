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

inline void shifted_spectrum(const fftw_complex* X, fftw_complex* block, std::uint32_t n, std::size_t maxn,
                             double phi) {
    double ur;
    double ui;
    sincos(phi, &ui, &ur);
    block[0][0] = X[0][0];
    block[0][1] = X[0][1];
    if (n % 2 == 0) {
        block[n / 2][0] = 0.0;
        block[n / 2][1] = 0.0;
    }
    // The ramp u^L is built by repeated multiplication, not by evaluating cos and sin of L·phi.
    double er = 1.0;
    double ei = 0.0;
    for (std::size_t l = 0; l < maxn; ++l) {
        const double new_er = ur * er - ui * ei;
        ei = er * ui + ur * ei;
        er = new_er;
        const std::size_t up = l + 1;
        block[up][0] = er * X[up][0] - ei * X[up][1];
        block[up][1] = er * X[up][1] + ei * X[up][0];
        const std::size_t down = n - 1 - l;
        block[down][0] = er * X[down][0] + ei * X[down][1];
        block[down][1] = er * X[down][1] - ei * X[down][0];
    }
}

}  // namespace detail

inline void unring_1D(fftw_complex* data, std::uint32_t n, std::uint32_t numlines, std::uint32_t nsh,
                      std::uint32_t minW, std::uint32_t maxW, const fftw_plan& p, const fftw_plan& pinv) {
    if (numlines == 0 || !line_is_searchable(n, nsh, minW, maxW)) return;

    const std::size_t num_candidates = 2 * std::size_t{nsh} + 1;
    const std::vector<std::int64_t> shifts = shift_table(nsh);
    FftwBuffer sh(checked_count(num_candidates, n));
    FftwBuffer sh2(checked_count(num_candidates, n));
    std::vector<double> TV1arr(num_candidates);
    std::vector<double> TV2arr(num_candidates);
    const double nfac = 1.0 / n;
    const std::size_t maxn = n % 2 == 1 ? (n - 1) / 2 : n / 2 - 1;

    using detail::circular_offset;
    const std::int64_t lo = minW;
    const std::int64_t hi = maxW;
    const std::size_t add1_a = circular_offset(1 - lo, n), add1_b = circular_offset(-lo, n);
    const std::size_t sub1_a = circular_offset(-hi, n), sub1_b = circular_offset(-hi - 1, n);
    const std::size_t add2_a = circular_offset(hi + 1, n), add2_b = circular_offset(hi + 2, n);
    const std::size_t sub2_a = circular_offset(lo, n), sub2_b = circular_offset(lo + 1, n);
    const std::size_t left = circular_offset(-1, n), right = circular_offset(1, n);

    for (std::size_t k = 0; k < numlines; ++k) {
        fftw_complex* line = data + k * n;
        fftw_complex* X = sh.get();
        fftw_execute_dft(p, line, X);

        for (std::size_t j = 1; j < num_candidates; ++j) {
            // 3.1416 rather than full-precision pi, divided in this order.
            const double phi = 3.1416 / n * static_cast<double>(shifts[j]) / nsh;
            detail::shifted_spectrum(X, sh.get() + j * n, n, maxn, phi);
        }
        for (std::size_t j = 0; j < num_candidates; ++j) fftw_execute_dft(pinv, sh.get() + j * n, sh2.get() + j * n);

        for (std::size_t j = 0; j < num_candidates; ++j) {
            const fftw_complex* y = sh2.get() + j * n;
            double tv1 = 0.0;
            double tv2 = 0.0;
            for (std::int64_t t = lo; t <= hi; ++t) {
                const fftw_complex& l0 = y[circular_offset(-t, n)];
                const fftw_complex& l1 = y[circular_offset(-t - 1, n)];
                const fftw_complex& r0 = y[circular_offset(t, n)];
                const fftw_complex& r1 = y[circular_offset(t + 1, n)];
                tv1 += std::fabs(l0[0] - l1[0]);
                tv1 += std::fabs(l0[1] - l1[1]);
                tv2 += std::fabs(r0[0] - r1[0]);
                tv2 += std::fabs(r0[1] - r1[1]);
            }
            TV1arr[j] = tv1;
            TV2arr[j] = tv2;
        }

        using detail::wrap;
        for (std::size_t l = 0; l < n; ++l) {
            // Strict comparisons: ties keep the earlier candidate, and a NaN sum never wins.
            double minTV = 999999999999.0;
            std::size_t minidx = 0;
            for (std::size_t j = 0; j < num_candidates; ++j) {
                if (TV1arr[j] < minTV) {
                    minTV = TV1arr[j];
                    minidx = j;
                }
                if (TV2arr[j] < minTV) {
                    minTV = TV2arr[j];
                    minidx = j;
                }
            }

            for (std::size_t j = 0; j < num_candidates; ++j) {
                const fftw_complex* y = sh2.get() + j * n;
                for (int part = 0; part < 2; ++part) {
                    TV1arr[j] += std::fabs(y[wrap(l + add1_a, n)][part] - y[wrap(l + add1_b, n)][part]);
                    TV1arr[j] -= std::fabs(y[wrap(l + sub1_a, n)][part] - y[wrap(l + sub1_b, n)][part]);
                    TV2arr[j] += std::fabs(y[wrap(l + add2_a, n)][part] - y[wrap(l + add2_b, n)][part]);
                    TV2arr[j] -= std::fabs(y[wrap(l + sub2_a, n)][part] - y[wrap(l + sub2_b, n)][part]);
                }
            }

            const fftw_complex* y = sh2.get() + minidx * n;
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
