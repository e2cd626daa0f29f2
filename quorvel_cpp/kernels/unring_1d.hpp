// unring_1D: the subvoxel-shift search over a block of lines of Complex samples, corrected in place.
#pragma once

#include "fftw_buffer.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// First minimum of the window sums in the scan order TV1[0], TV2[0], TV1[1], …: strict comparisons from
// 999999999999.0, so the earliest occurrence wins and a NaN sum never does. Several partial scans keep their
// own minimum and its scan position; the earliest position breaks ties between them.
class WindowChoice {
public:
    void take(double value, std::size_t position) {
        if (value < best_ || (value == best_ && value < kStart && position < position_)) {
            best_ = value;
            position_ = position;
        }
    }
    std::size_t candidate() const { return best_ < kStart ? position_ / 2 : 0; }

    static constexpr double kStart = 999999999999.0;

private:
    double best_ = kStart;
    std::size_t position_ = 0;
};

using v2d = double __attribute__((vector_size(16)));
using v2l = long long __attribute__((vector_size(16)));

inline v2d load2(const double* p) {
    v2d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(double* p, v2d v) { std::memcpy(p, &v, sizeof v); }

// The candidate with the smallest window sum at the current position.
inline std::size_t smallest_window(const double* TV1arr, const double* TV2arr, std::size_t num_candidates) {
    WindowChoice choice;
    for (std::size_t j = 0; j < num_candidates; ++j) {
        choice.take(TV1arr[j], 2 * j);
        choice.take(TV2arr[j], 2 * j + 1);
    }
    return choice.candidate();
}

// Slides every candidate's window sums on by one sample (TV1 gains in1 and loses out1, TV2 gains in2 and loses
// out2; real parts first, then imaginary parts, num_candidates further on) and returns the candidate that wins
// at the new position. Two candidates go per vector; each sum sees exactly the scalar sequence of operations.
inline std::size_t slide_and_choose(double* TV1arr, double* TV2arr, const double* in1, const double* out1,
                                    const double* in2, const double* out2, std::size_t num_candidates) {
    const std::size_t im = num_candidates;
    const v2d start = {WindowChoice::kStart, WindowChoice::kStart};
    const v2d two_ahead = {4.0, 4.0};
    const v2d next = {1.0, 1.0};
    v2d m1 = start, m2 = start;
    v2d p1 = {0.0, 0.0}, p2 = {0.0, 0.0};
    v2d position = {0.0, 2.0};
    std::size_t j = 0;
    for (; j + 1 < num_candidates; j += 2) {
        v2d tv1 = load2(TV1arr + j);
        v2d tv2 = load2(TV2arr + j);
        tv1 += load2(in1 + j);
        tv1 -= load2(out1 + j);
        tv2 += load2(in2 + j);
        tv2 -= load2(out2 + j);
        tv1 += load2(in1 + im + j);
        tv1 -= load2(out1 + im + j);
        tv2 += load2(in2 + im + j);
        tv2 -= load2(out2 + im + j);
        store2(TV1arr + j, tv1);
        store2(TV2arr + j, tv2);
        const v2l less1 = tv1 < m1;
        m1 = less1 ? tv1 : m1;
        p1 = less1 ? position : p1;
        const v2l less2 = tv2 < m2;
        m2 = less2 ? tv2 : m2;
        p2 = less2 ? position + next : p2;
        position += two_ahead;
    }
    WindowChoice choice;
    for (; j < num_candidates; ++j) {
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
        choice.take(tv1, 2 * j);
        choice.take(tv2, 2 * j + 1);
    }
    for (int lane = 0; lane < 2; ++lane) {
        choice.take(m1[lane], static_cast<std::size_t>(p1[lane]));
        choice.take(m2[lane], static_cast<std::size_t>(p2[lane]));
    }
    return choice.candidate();
}

}  // namespace detail

inline void unring_1D(fftw_complex* data, std::uint32_t n, std::uint32_t numlines, std::uint32_t nsh,
                      std::uint32_t minW, std::uint32_t maxW, const fftw_plan& p, const fftw_plan& pinv) {
    if (numlines == 0 || !line_is_searchable(n, nsh, minW, maxW)) return;

    const std::size_t num_candidates = 2 * std::size_t{nsh} + 1;
    // Every block starts on a 64-byte boundary, the alignment the 1-D plans were made for, so FFTW may use
    // its SIMD code; lines of the caller's block are copied to an aligned line first for the same reason.
    // The largest areas come first, so that a request beyond the memory fails before anything else is made.
    const std::size_t stride = (std::size_t{n} + 3) / 4 * 4;
    FftwBuffer sh(checked_count(num_candidates, stride));
    FftwBuffer sh2(checked_count(num_candidates, stride));
    FftwBuffer aligned_line(n);
    const std::vector<std::int64_t> shifts = shift_table(nsh);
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

        // Eight rows at a time, so that both the blocks read and the rows written stay in the cache.
        for (std::size_t m0 = 0; m0 < n; m0 += 8) {
            const std::size_t m_end = std::min<std::size_t>(m0 + 8, n);
            const fftw_complex* y = sh2.get();
            for (std::size_t j = 0; j < num_candidates; ++j, y += stride) {
                for (std::size_t m = m0; m < m_end; ++m) {
                    const std::size_t previous = m == 0 ? n - 1 : m - 1;
                    steps[m * row + j] = std::fabs(y[m][0] - y[previous][0]);
                    steps[m * row + num_candidates + j] = std::fabs(y[m][1] - y[previous][1]);
                }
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

        std::size_t minidx = detail::smallest_window(TV1arr.data(), TV2arr.data(), num_candidates);
        for (std::size_t l = 0; l < n; ++l) {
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
            if (l + 1 == n) break;
            minidx = detail::slide_and_choose(TV1arr.data(), TV2arr.data(), &steps[wrap(l + enter1, n) * row],
                                              &steps[wrap(l + leave1, n) * row], &steps[wrap(l + enter2, n) * row],
                                              &steps[wrap(l + leave2, n) * row], num_candidates);
        }
    }
}

}  // namespace quorvel
