/*
 * Tests nearest-neighbour resampling, the split of rows into four interleaved sub-slices, and the
 * whole UnringScale pass. The helpers fill their input with its own indices, so each output value
 * names the sample it came from. The sub-slice tests combine both steps: rows are stretched by
 * yfact, then every fourth one is taken.
 */
#include "kernels/unring_scale.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace quorvel {
namespace {

// Source index of every output sample of a one-row resampling from n_in to n_out samples.
std::vector<double> nn_row(std::uint32_t n_in, std::uint32_t n_out) {
    std::vector<double> in(n_in);
    std::iota(in.begin(), in.end(), 0.0);
    std::vector<double> out(n_out);
    NN(in.data(), out.data(), 0, n_in, 1, 0, n_out, 1);
    return out;
}

TEST(NN, StretchRepeatsAndShrinkTakesTheMiddle) {
    EXPECT_EQ(nn_row(3, 6), (std::vector<double>{0, 0, 1, 1, 2, 2}));
    EXPECT_EQ(nn_row(2, 6), (std::vector<double>{0, 0, 0, 1, 1, 1}));
    // Source positions come from sample centres: output 0 of a 6 to 3 shrink has its centre at 0.5
    // * 2 = 1, hence 1, 3, 5 and not 0, 2, 4.
    EXPECT_EQ(nn_row(6, 3), (std::vector<double>{1, 3, 5}));
    EXPECT_EQ(nn_row(9, 3), (std::vector<double>{1, 4, 7}));
}

TEST(NN, SixToFiveMapsColumnTwoToTwo) {
    // The centre of column 2 maps to 2.5 * 6 / 5 = 3, exactly on the border between source columns
    // 2 and 3. The expected choice is 2, so column 3 is skipped.
    EXPECT_EQ(nn_source(2, 5.0 / 6.0), 2u);
    EXPECT_EQ(nn_row(6, 5), (std::vector<double>{0, 1, 2, 4, 5}));
}

TEST(NN, ColumnsStayWhenOnlyRowsAreStretched) {
    std::vector<double> in(4 * 2);
    std::iota(in.begin(), in.end(), 0.0);
    std::vector<double> out(4 * 6);
    NN(in.data(), out.data(), 0, 4, 2, 0, 4, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(out[y * 4 + x], in[(y / 3) * 4 + x]);
}

// Slice rows sampled by sub-slice i: rows i, i+4, … of the working copy, traced back through the stretch.
std::vector<int> subslice_rows(std::uint32_t ny, double yfact, std::uint32_t i) {
    const auto nyy = static_cast<std::uint32_t>(ny * yfact);
    std::vector<double> rows(ny);
    std::iota(rows.begin(), rows.end(), 0.0);
    std::vector<double> stretched(nyy);
    NN(rows.data(), stretched.data(), 0, 1, ny, 0, 1, nyy);
    std::vector<int> taken;
    // The height must count just the rows i + 4j below nyy; one too many would read past the end
    // of stretched.
    for (std::uint32_t j = 0; j < subslice_height(nyy, 4, i); ++j)
        taken.push_back(static_cast<int>(stretched[i + 4 * j]));
    return taken;
}

TEST(SubSlices, FiveEighthsWithTenRows) {
    EXPECT_EQ(subslice_rows(10, 1.0, 0), (std::vector<int>{0, 4, 8}));
    EXPECT_EQ(subslice_rows(10, 1.0, 1), (std::vector<int>{1, 5, 9}));
    EXPECT_EQ(subslice_rows(10, 1.0, 2), (std::vector<int>{2, 6}));
    EXPECT_EQ(subslice_rows(10, 1.0, 3), (std::vector<int>{3, 7}));
    const FFTWPlanManager plans(5, 10, 1);
    // Ten rows do not divide by four, so sub-slices 0 and 1 have three rows and 2 and 3 have two;
    // the plans need both heights.
    EXPECT_EQ(plans.ny_pfo2, subslice_height(10, 4, 0));
    EXPECT_EQ(plans.ny_pfo1, subslice_height(10, 4, 3));
}

TEST(SubSlices, SevenEighthsWithEightRows) {
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(subslice_height(24, 4, i), 6u);
    // Working rows 0, 4, 8, 12, 16, 20 divided by the stretch of 3 give these slice rows.
    EXPECT_EQ(subslice_rows(8, 3.0, 0), (std::vector<int>{0, 1, 2, 4, 5, 6}));
    // Shrinking back, slice row y takes working row 3y+1, which belongs to sub-slice (3y+1) mod 4.
    std::vector<double> owner(24);
    for (std::size_t r = 0; r < 24; ++r) owner[r] = static_cast<double>(r % 4);
    std::vector<double> back(8);
    NN(owner.data(), back.data(), 0, 1, 24, 0, 1, 8);
    EXPECT_EQ(back, (std::vector<double>{1, 0, 3, 2, 1, 0, 3, 2}));
}

TEST(UnringScale, ConstantSlicesStayForBothStretches) {
    for (const double yfact : {1.0, 3.0}) {
        const std::uint32_t nx = 9, ny = 12;
        // The plan's last argument has to agree with yfact, since the stretch changes the working
        // height from 12 to 36 rows.
        const FFTWPlanManager plans(nx, ny, yfact == 3.0 ? 3 : 1);
        std::vector<double> re(nx * ny, 2.0);
        std::vector<double> im(nx * ny, -0.5);
        UnringScale(re.data(), im.data(), nx, ny, 4, yfact, 1, 3, 20, plans);
        for (std::size_t i = 0; i < re.size(); ++i) {
            // The tolerance leaves room for rounding in the transforms, and the different real and
            // imaginary constants would expose a mix-up of the two arrays.
            EXPECT_NEAR(re[i], 2.0, 1e-12);
            EXPECT_NEAR(im[i], -0.5, 1e-12);
        }
    }
}

}  // namespace
}  // namespace quorvel
