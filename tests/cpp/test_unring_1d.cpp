/*
 * Tests the one-dimensional correction of unring_1D on blocks of complex lines. LineBlock holds
 * the samples, correct() plans for the line length and overwrites the block, and the tests then
 * read it back. reference_line recomputes a line by slow direct sums, which gives expected values
 * independent of the FFT and of the line loops. Other tests pin the candidate order, the ties,
 * exact equality between the loops, and the inputs for which a line must stay as it is.
 */
#include "engine/plan_manager.hpp"
#include "fftw_buffer.hpp"
#include "kernels/unring_1d.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quorvel {
namespace {

using cplx = std::complex<double>;

// Lines of n samples in one fftw_malloc block, so odd lengths put lines at 16-byte offsets.
class LineBlock {
public:
    LineBlock(const std::vector<cplx>& values) : buffer_(values.size()) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            buffer_.get()[i][0] = values[i].real();
            buffer_.get()[i][1] = values[i].imag();
        }
    }
    fftw_complex* get() { return buffer_.get(); }
    cplx operator[](std::size_t i) const { return {buffer_.get()[i][0], buffer_.get()[i][1]}; }

private:
    FftwBuffer buffer_;
};

// A manager with nx = n and ny = 1 is built just for its pair of length-n plans. The correction
// works in place, so callers keep their own copy of the input.
void correct(LineBlock& block, std::uint32_t n, std::uint32_t lines, std::uint32_t nsh, std::uint32_t minW,
             std::uint32_t maxW, LineLoop loop = best_line_loop()) {
    const FFTWPlanManager plans(n, 1, 0);
    unring_1D(block.get(), n, lines, nsh, minW, maxW, plans.p_1D_nx, plans.pinv_1D_nx, loop);
}

// Straightforward oracle: direct DFTs, the phase ramp from cos and sin of L*phi, windows summed afresh.
std::vector<cplx> reference_line(const std::vector<cplx>& x, int nsh, int minW, int maxW) {
    const int n = static_cast<int>(x.size());
    const double two_pi = 2 * std::acos(-1.0);
    std::vector<cplx> X(n);
    for (int k = 0; k < n; ++k)
        for (int l = 0; l < n; ++l) X[k] += x[l] * std::polar(1.0, -two_pi * k * l / n);
    // Highest frequency with a separate negative partner: 3 for both n = 7 and n = 8. Bin 4 of n =
    // 8 is its own partner and is handled apart.
    const int maxn = n % 2 == 1 ? (n - 1) / 2 : n / 2 - 1;
    std::vector<int> shifts = {0};
    for (int j = 1; j <= nsh; ++j) shifts.push_back(j);
    for (int j = 1; j <= nsh; ++j) shifts.push_back(-j);

    std::vector<std::vector<cplx>> y;
    for (const int shift : shifts) {
        std::vector<cplx> spectrum = X;
        if (shift != 0) {
            // A phase of L * phi moves the line by shift / (2 * nsh) samples, at most half a
            // sample each way. The rounded constant matters: full pi would change phi by about
            // 2e-6 of its value, which the 1e-10 comparison could notice.
            const double phi = 3.1416 / n * shift / nsh;
            // This bin stands for the positive and the negative frequency at once, so no single
            // ramp direction fits it; shifted copies drop it, the unshifted copy keeps it.
            if (n % 2 == 0) spectrum[n / 2] = 0.0;
            for (int L = 1; L <= maxn; ++L) {
                spectrum[L] = X[L] * std::polar(1.0, L * phi);
                spectrum[n - L] = X[n - L] * std::polar(1.0, -L * phi);
            }
        }
        std::vector<cplx> line(n);
        for (int l = 0; l < n; ++l)
            for (int k = 0; k < n; ++k) line[l] += spectrum[k] * std::polar(1.0, two_pi * k * l / n);
        y.push_back(line);
    }
    // C++ remainders keep the sign of i, so n is added once: i = -1 with n = 4 gives -1, then 3.
    const auto at = [n](const std::vector<cplx>& v, int i) { return v[((i % n) + n) % n]; };
    const auto tv = [](cplx d) { return std::fabs(d.real()) + std::fabs(d.imag()); };

    std::vector<cplx> out(n);
    for (int l = 0; l < n; ++l) {
        // Sums that never fall below this start, NaN included, leave candidate 0, the unshifted
        // copy.
        double minTV = 999999999999.0;
        int minidx = 0;
        for (std::size_t j = 0; j < shifts.size(); ++j) {
            double left = 0;
            double right = 0;
            // For l = 5 and a window of 1 to 3, left adds the jumps 4-3, 3-2 and 2-1, and right
            // adds 6-7, 7-8 and 8-9. Near an edge, the side facing away from it can thus stay
            // small.
            for (int t = minW; t <= maxW; ++t) {
                left += tv(at(y[j], l - t) - at(y[j], l - t - 1));
                right += tv(at(y[j], l + t) - at(y[j], l + t + 1));
            }
            // Strictly less, so an equal later sum does not replace an earlier candidate.
            if (left < minTV) minTV = left, minidx = static_cast<int>(j);
            if (right < minTV) minTV = right, minidx = static_cast<int>(j);
        }
        // Interpolates back to the original grid. Copy samples sit at l + s, so for s > 0 the
        // point l lies between copy samples l - 1 and l: shift 10 with nsh 20 gives s = 0.25 and
        // 0.75 * y[l] + 0.25 * y[l - 1]. Dividing by n undoes the unscaled transform pair.
        const double s = static_cast<double>(shifts[minidx]) / nsh / 2;
        const cplx neighbour = s > 0 ? at(y[minidx], l - 1) : at(y[minidx], l + 1);
        out[l] = (at(y[minidx], l) * (1 - std::fabs(s)) + neighbour * std::fabs(s)) / static_cast<double>(n);
    }
    return out;
}

TEST(ShiftTable, CandidateOrder) {
    EXPECT_EQ(shift_table(3), (std::vector<std::int64_t>{0, 1, 2, 3, -1, -2, -3}));
    EXPECT_EQ(shift_table(0), (std::vector<std::int64_t>{0}));
}

struct OracleCase {
    std::uint32_t n, nsh, minW, maxW;
};

// n31_nsh20_w1to3: line length, shifts each way and window range, for both line tables below.
template <typename Case>
std::string line_case_name(const ::testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    return "n" + std::to_string(c.n) + "_nsh" + std::to_string(c.nsh) + "_w" + std::to_string(c.minW) + "to" +
           std::to_string(c.maxW);
}

class AgainstOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(AgainstOracle, EveryLineOfTheBlockMatches) {
    const OracleCase c = GetParam();
    const std::uint32_t lines = 3;
    std::mt19937 rng(c.n * 31 + c.nsh);
    std::normal_distribution<double> noise;
    std::vector<cplx> values(std::size_t{c.n} * lines);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = {noise(rng) + (i % c.n < c.n / 2 ? 4 : 0), noise(rng)};

    for (const auto& [name, loop] : supported_line_loops()) {
        LineBlock block(values);
        correct(block, c.n, lines, c.nsh, c.minW, c.maxW, loop);
        for (std::uint32_t k = 0; k < lines; ++k) {
            const std::vector<cplx> line(values.begin() + k * c.n, values.begin() + (k + 1) * c.n);
            const std::vector<cplx> expected = reference_line(line, c.nsh, c.minW, c.maxW);
            for (std::uint32_t l = 0; l < c.n; ++l)
                EXPECT_NEAR(std::abs(block[k * c.n + l] - expected[l]), 0.0, 1e-10)
                    << name << " line " << k << " sample " << l;
        }
    }
}

// maxW stays below n in every row, since longer windows are not searched. n = 7 with 0 to 6
// reaches that limit, where l + t + 1 wraps round to l.
INSTANTIATE_TEST_SUITE_P(OddPrimeAndEvenLengths, AgainstOracle,
                         ::testing::Values(OracleCase{1, 2, 0, 0}, OracleCase{2, 1, 0, 1}, OracleCase{3, 3, 1, 2},
                                           OracleCase{4, 3, 1, 3}, OracleCase{5, 20, 1, 3}, OracleCase{7, 4, 0, 6},
                                           OracleCase{8, 20, 1, 3}, OracleCase{13, 5, 2, 4},
                                           OracleCase{16, 20, 0, 3}, OracleCase{31, 20, 1, 3},
                                           OracleCase{64, 7, 1, 3}, OracleCase{97, 20, 1, 5}),
                         line_case_name<OracleCase>);

// Every build of the line loop makes the same choices and roundings. Values on a coarse grid make equal window
// sums common, so the tie rules are exercised; 15, 17 and 41 candidates fill one block, spill into a second
// and leave the last block mostly padding.
TEST(Unring1D, EveryBuildGivesTheSameBits) {
    for (const auto& [n, nsh] : {std::pair{96u, 20u}, std::pair{31u, 7u}, std::pair{64u, 8u}, std::pair{9u, 3u}}) {
        std::mt19937 rng(n + nsh);
        std::uniform_int_distribution<int> level(0, 3);
        std::vector<cplx> values(std::size_t{n} * 4);
        for (cplx& v : values) v = {static_cast<double>(level(rng)), 0.5 * level(rng)};
        LineBlock expected(values);
        correct(expected, n, 4, nsh, 1, 3, unring_lines_generic);
        for (const auto& [name, loop] : supported_line_loops()) {
            LineBlock block(values);
            correct(block, n, 4, nsh, 1, 3, loop);
            for (std::size_t i = 0; i < values.size(); ++i) {
                ASSERT_EQ(block[i].real(), expected[i].real()) << name << " n " << n << " sample " << i;
                ASSERT_EQ(block[i].imag(), expected[i].imag()) << name << " n " << n << " sample " << i;
            }
        }
    }
}

TEST(Unring1D, AlternatingLineOfFourComesBackAsExactZeros) {
    LineBlock block({1.5, -1.5, 1.5, -1.5});
    // All energy sits in bin 2, which shifted copies drop. Their window sums are 0 against a
    // positive sum for the original, so a copy of zeros wins.
    correct(block, 4, 1, 20, 1, 3);
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(block[l].real(), 0.0);
        EXPECT_EQ(block[l].imag(), 0.0);
    }
}

TEST(Unring1D, ConstantLinesStay) {
    for (const std::uint32_t n : {7u, 8u, 96u}) {
        LineBlock block(std::vector<cplx>(2 * n, cplx(2.5, -1.0)));
        correct(block, n, 2, 20, 1, 3);
        for (std::uint32_t l = 0; l < 2 * n; ++l) EXPECT_NEAR(std::abs(block[l] - cplx(2.5, -1.0)), 0.0, 1e-13);
    }
}

// Every copy of a constant line is the same exact constant, so every window sum is 0: the tie goes to the
// unshifted copy, which returns each sample bit for bit; a shifted winner would round (1−s)·a + s·a.
TEST(Unring1D, TiesGoToTheFirstCandidate) {
    // Powers of two keep the sum of n equal values and the later division by n exact.
    for (const std::uint32_t n : {8u, 16u, 32u}) {
        const std::vector<cplx> values(2 * n, cplx(2.5, -1.0 / 3));
        for (const auto& [name, loop] : supported_line_loops()) {
            LineBlock block(values);
            correct(block, n, 2, 20, 1, 3, loop);
            for (std::uint32_t l = 0; l < 2 * n; ++l) ASSERT_EQ(block[l], values[l]) << name << " n " << n << " " << l;
        }
    }
}

TEST(Unring1D, HugeWindowSumsLeaveTheUnshiftedCopy) {
    std::vector<cplx> values(8);
    // Each window of three jumps holds at least two of size 2e13, so the unshifted sum exceeds the
    // oracle's starting minimum of about 1e12. Neighbouring doubles near 1e13 are about 0.002
    // apart, hence the tolerance of 1e-2.
    for (int l = 0; l < 8; ++l) values[l] = l % 3 == 0 ? 1e13 : -1e13;
    LineBlock block(values);
    correct(block, 8, 1, 5, 1, 3);
    for (int l = 0; l < 8; ++l) EXPECT_NEAR(block[l].real(), values[l].real(), 1e-2);
}

struct UnchangedCase {
    std::uint32_t n, nsh, minW, maxW;
};

class LinesOutsideTheSearch : public ::testing::TestWithParam<UnchangedCase> {};

TEST_P(LinesOutsideTheSearch, ComeBackBitForBit) {
    const UnchangedCase c = GetParam();
    std::vector<cplx> values(c.n);
    for (std::uint32_t l = 0; l < c.n; ++l) values[l] = {std::sin(l * 1.7), std::cos(l * 0.3)};
    LineBlock block(values);
    correct(block, c.n, 1, c.nsh, c.minW, c.maxW);
    for (std::uint32_t l = 0; l < c.n; ++l) EXPECT_EQ(block[l], values[l]);
}

// A line is searched only with at least one shift, minW <= maxW and n > maxW. The largest 32-bit
// value catches a length check based on maxW + 1, which would wrap to 0.
INSTANTIATE_TEST_SUITE_P(NoShiftsInvertedOrTooLongWindows, LinesOutsideTheSearch,
                         ::testing::Values(UnchangedCase{16, 0, 1, 3}, UnchangedCase{16, 20, 4, 3},
                                           UnchangedCase{3, 20, 1, 3}, UnchangedCase{1, 20, 1, 3},
                                           UnchangedCase{16, 20, 1, 4294967295u},
                                           UnchangedCase{16, 20, 4294967295u, 4294967295u}),
                         line_case_name<UnchangedCase>);

}  // namespace
}  // namespace quorvel
